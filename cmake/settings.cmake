# Values the library builds in. Defaults are the values the protocol fixes;
# override them with -D at configure time.
set(VEL_ENTER_REQUEST_KEY "qa_tuvok_drax_palexo_weft" CACHE STRING "AES key of the enter request")
set(VEL_SETTING_DEFINITIONS "VEL_ENTER_REQUEST_KEY=\"${VEL_ENTER_REQUEST_KEY}\"")
