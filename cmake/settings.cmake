# Values the library builds in. Defaults are the values the protocol fixes;
# override them with -D at configure time.
set(VEL_ENTER_REQUEST_KEY "qa_tuvok_drax_palexo_weft" CACHE STRING "AES key of the enter request")
# The largest frame (header and body after the length prefix, a compressed
# body counted as inflated) the library sends or takes in. A 4-byte prefix
# carries at most 2^28 - 1.
set(VEL_LINK_MAX_FRAME_BYTES "4194304" CACHE STRING "Largest link frame in bytes, sent or received")
if(NOT VEL_LINK_MAX_FRAME_BYTES MATCHES "^[0-9]+$" OR VEL_LINK_MAX_FRAME_BYTES LESS 4096
   OR VEL_LINK_MAX_FRAME_BYTES GREATER 268435455)
  message(FATAL_ERROR "VEL_LINK_MAX_FRAME_BYTES must be a number from 4096 to 268435455")
endif()
set(VEL_SETTING_DEFINITIONS "VEL_ENTER_REQUEST_KEY=\"${VEL_ENTER_REQUEST_KEY}\""
    "VEL_LINK_MAX_FRAME_BYTES=${VEL_LINK_MAX_FRAME_BYTES}")
