# The Windows dependencies: static archives in the prefix that
# scripts/windows/build_deps.sh fills (VEL_WIN_DEPS).
set(VEL_WIN_DEPS "${PROJECT_SOURCE_DIR}/build-win-deps" CACHE PATH "Windows dependency prefix")
list(APPEND CMAKE_FIND_ROOT_PATH ${VEL_WIN_DEPS})
set(CMAKE_THREAD_PREFER_PTHREAD ON)
find_package(Threads REQUIRED)

function(vel_win_archive var name)
  set(path ${VEL_WIN_DEPS}/lib/lib${name}.a)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "missing ${path}: run scripts/windows/build_deps.sh")
  endif()
  set(${var} ${path} PARENT_SCOPE)
endfunction()
vel_win_archive(VEL_WIN_CURL curl)
vel_win_archive(VEL_WIN_SQLCIPHER sqlcipher)
vel_win_archive(VEL_WIN_JSONCPP jsoncpp)
vel_win_archive(VEL_WIN_CRYPTO crypto)
vel_win_archive(VEL_WIN_Z z)

add_library(vel_deps INTERFACE)
add_library(vel::deps ALIAS vel_deps)
target_include_directories(vel_deps INTERFACE ${VEL_WIN_DEPS}/include)
target_compile_definitions(vel_deps INTERFACE CURL_STATICLIB WIN32_LEAN_AND_MEAN NOMINMAX
                           _WIN32_WINNT=0x0601)
# Order matters for static archives: users before what they use.
target_link_libraries(vel_deps INTERFACE
  ${VEL_WIN_CURL} ${VEL_WIN_SQLCIPHER} ${VEL_WIN_JSONCPP} ${VEL_WIN_CRYPTO} ${VEL_WIN_Z}
  ws2_32 iphlpapi crypt32 bcrypt advapi32 user32 shell32 ole32 oleaut32 wbemuuid
  version)
# Every binary carries its runtimes: the DLL imports only system DLLs and
# the test programs run under Wine without the toolchain's DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)
