# vel_chatroom.dll: exactly the 19 exports of the .def file (C calling
# convention, undecorated), with the C and C++ runtimes and every
# dependency linked in, so that it imports only system DLLs.
set(VEL_WIN_DEF ${PROJECT_SOURCE_DIR}/cmake/windows_vel_chatroom.def)
target_sources(vel_chatroom PRIVATE ${VEL_WIN_DEF})
target_link_options(vel_chatroom PRIVATE
  -static -static-libgcc -static-libstdc++ -Wl,--no-undefined -Wl,--kill-at
  -Wl,--exclude-all-symbols)
set_target_properties(vel_chatroom PROPERTIES
  PREFIX "" OUTPUT_NAME vel_chatroom
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${VEL_WIN_DEF})
