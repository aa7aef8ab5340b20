# Cross build for 32-bit Windows with Debian's mingw-w64 (posix threads).
# Test programs run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VEL_MINGW_HOST i686-w64-mingw32)

set(CMAKE_C_COMPILER ${VEL_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEL_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VEL_MINGW_HOST}-windres)
set(CMAKE_AR ${VEL_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VEL_MINGW_HOST}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VEL_MINGW_HOST})
if(DEFINED ENV{VEL_WIN_DEPS})
  list(PREPEND CMAKE_FIND_ROOT_PATH $ENV{VEL_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: the DLL must not import the dependencies.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Wine through a wrapper that gives the build its own quiet prefix.
find_program(VEL_WINE NAMES wine wine-stable)
if(VEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine_run.sh)
endif()
