find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)

add_library(vel_deps INTERFACE)
add_library(vel::deps ALIAS vel_deps)
target_link_libraries(vel_deps INTERFACE
  OpenSSL::Crypto ZLIB::ZLIB CURL::libcurl PkgConfig::JSONCPP PkgConfig::SQLCIPHER)
