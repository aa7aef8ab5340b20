# What `cmake --install` puts in place for applications: the public header,
# the versioned shared library with its links, a pkg-config file and a CMake
# package giving the imported target vel_chatroom::vel_chatroom. The internal
# static library stays in the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vel_chatroom)

install(TARGETS vel_chatroom EXPORT vel_chatroomTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vel_chatroom/vel_chatroom.h
  ${PROJECT_SOURCE_DIR}/include/vel_chatroom/vel_chatroom_result.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vel_chatroom)
# The C interface in brief, pointing to API.md.
install(FILES ${PROJECT_SOURCE_DIR}/man/vel_chatroom.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
# The documents and the example programs, as sources, for application
# developers.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/API.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  FILES_MATCHING PATTERN "*.c")

install(EXPORT vel_chatroomTargets NAMESPACE vel_chatroom::
  FILE vel_chatroomTargets.cmake DESTINATION ${VEL_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vel_chatroomConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vel_chatroomConfig.cmake
  INSTALL_DESTINATION ${VEL_INSTALL_CMAKEDIR})
# The SONAME carries the major version, so only the same major is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vel_chatroomConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vel_chatroomConfig.cmake
  ${PROJECT_BINARY_DIR}/vel_chatroomConfigVersion.cmake
  DESTINATION ${VEL_INSTALL_CMAKEDIR})

# The pkg-config file finds the prefix from its own place, so that an install
# with `cmake --install --prefix DIR` is right wherever DIR is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VEL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(VEL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH VEL_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" VEL_PC_UP "${VEL_PC_UP}")
  set(VEL_PC_PREFIX "\${pcfiledir}/${VEL_PC_UP}")
  set(VEL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(VEL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vel_chatroom.pc.in
  ${PROJECT_BINARY_DIR}/vel_chatroom.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vel_chatroom.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
