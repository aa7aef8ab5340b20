# The test programs that run on Windows (under Wine when cross-building):
# one per area folder, like the POSIX suite, with the same labels.
list(APPEND CMAKE_FIND_ROOT_PATH ${VEL_WIN_DEPS})
find_package(GTest REQUIRED CONFIG)
include(GoogleTest)
set(VEL_TESTS_DIR ${PROJECT_SOURCE_DIR}/tests)
set(VEL_WIN_COMPAT_DIR ${PROJECT_SOURCE_DIR}/cmake/windows_compat)

# vel_add_windows_tests(<name> <label> SOURCES <globs...> [EXCLUDE <regex>]
#                       [ENVIRONMENT k=v...])
function(vel_add_windows_tests name label)
  cmake_parse_arguments(ARG "SHARED_DATA" "FILTER;EXCLUDE" "SOURCES;ENVIRONMENT;LIBS" ${ARGN})
  set(sources "")
  foreach(pattern ${ARG_SOURCES})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${VEL_TESTS_DIR}/${pattern})
    list(APPEND sources ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${VEL_TESTS_DIR}/support/test_main.cc)
  target_include_directories(${name} PRIVATE ${VEL_TESTS_DIR} ${VEL_WIN_COMPAT_DIR})
  target_compile_definitions(${name} PRIVATE _POSIX_THREAD_SAFE_FUNCTIONS)
  target_compile_options(${name} PRIVATE -include ${VEL_WIN_COMPAT_DIR}/vel_test_compat.h)
  target_link_libraries(${name} PRIVATE vel_chatroom_internal GTest::gtest GTest::gmock ${ARG_LIBS})
  set(props LABELS ${label})
  if(ARG_ENVIRONMENT)
    # One variable at most: the discovery flattens the property list.
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  # Wine's first start in a fresh prefix takes a while.
  if(ARG_SHARED_DATA)
    # The per-user data folder is the shell's, the same for every process
    # (no per-test folder as on POSIX): such tests take turns.
    list(APPEND props RESOURCE_LOCK vel_user_data_folder)
  endif()
  set(filter "")
  if(ARG_FILTER)
    set(filter TEST_FILTER ${ARG_FILTER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 300 ${filter} PROPERTIES ${props})
endfunction()

# Not on Windows: two checks that read UTF-8 names back through narrow
# (ANSI code page) paths of the C++ library, and the POSIX file modes (the
# profile's access list keeps other users out there).
vel_add_windows_tests(base_tests foundation SOURCES base/*_test.cc base/*_support.cc
                      EXCLUDE "/(file_modes|scaled_loop|log_repeat_scaled|thread_reserve_scaled)_test\\.cc$"
                      FILTER -CreateDirectoryPathTest.WideTextIsUtf8OnDisk:LogTest.WideNamesBecomeUtf8Paths:LogTest.FilesAreCreatedPrivate)
# The suites on the faster clock, as their own program: the library reads
# the factor once per process.
vel_add_windows_tests(base_scaled_tests foundation SOURCES base/scaled_loop_test.cc
                      base/log_repeat_scaled_test.cc base/threading/thread_reserve_scaled_test.cc ENVIRONMENT VEL_CHATROOM_TIME_SCALE=100)
# Not on Windows: a decompression under an address-space limit (no such
# limit exists there).
vel_add_windows_tests(protocol_tests protocol SOURCES biz_chatroom/protocol/*_test.cc
                      biz_chatroom/protocol/*_support.cc
                      FILTER -FrameCompression.LargeNamedSizeCostsOnlyWhatTheStreamYields)
vel_add_windows_tests(json_tests json SOURCES chatroom/api_json_test.cc)
# Not on Windows yet: the transport, core, service and device suites. Their
# fakes (loopback peers, proxies, a device tree) are written on POSIX
# sockets, processes and file links. The Windows device facts' own rules
# (no system calls) run.
vel_add_windows_tests(device_rules_tests core SOURCES device/windows_fact_rules_test.cc)
# The Windows platform layer itself.
vel_add_windows_tests(windows_platform_tests foundation SOURCES windows/*_test.cc)
# The C interface without a server: registration, queries before entering,
# clean-up and the proxy setting.
vel_add_windows_tests(api_tests api SHARED_DATA SOURCES chatroom/c_api_test.cc
                      chatroom/enter_request_test.cc)

# The reference server and vel_enter_token are the build machine's own
# programs (a Linux build's tools/), run as Unix processes beside Wine on
# loopback; the shared test support reaches them from inside Wine.
set(VEL_WIN_TOOLS_DIR "${PROJECT_SOURCE_DIR}/build/tools" CACHE PATH
    "The build machine's vel_link_server and vel_enter_token (a Linux build's tools/)")
add_library(vel_test_support STATIC ${VEL_TESTS_DIR}/support/link_server_process_win.cc
            ${VEL_TESTS_DIR}/support/wire_log.cc)
target_include_directories(vel_test_support PUBLIC ${VEL_TESTS_DIR} ${VEL_WIN_DEPS}/include)
target_compile_definitions(vel_test_support PRIVATE VEL_WIN_TOOLS_DIR="${VEL_WIN_TOOLS_DIR}")
target_link_libraries(vel_test_support PUBLIC ${VEL_WIN_JSONCPP} ws2_32)

# The public-interface tests, as an application uses the library: the
# header and the DLL (beside the programs in the build folder), never the
# internal library.
add_library(vel_api_test_client STATIC ${VEL_TESTS_DIR}/api/api_client.cc)
target_link_libraries(vel_api_test_client PUBLIC vel_chatroom vel_test_support GTest::gtest)
target_compile_definitions(vel_api_test_client PRIVATE
  "VEL_RSA_TEST_MODULUS=\"${VEL_RSA_TEST_MODULUS}\""
  "VEL_ENTER_REQUEST_KEY=\"${VEL_ENTER_REQUEST_KEY}\"")

# vel_add_windows_public_tests(<name> <label> SOURCES <globs...> [EXCLUDE <regex>] [FILTER f]
#                              [ENVIRONMENT k=v])
function(vel_add_windows_public_tests name label)
  cmake_parse_arguments(ARG "" "FILTER;EXCLUDE" "SOURCES;ENVIRONMENT" ${ARGN})
  set(sources "")
  foreach(pattern ${ARG_SOURCES})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${VEL_TESTS_DIR}/${pattern})
    list(APPEND sources ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${VEL_TESTS_DIR}/support/test_main.cc)
  target_include_directories(${name} PRIVATE ${VEL_TESTS_DIR} ${VEL_WIN_COMPAT_DIR})
  target_compile_options(${name} PRIVATE -include ${VEL_WIN_COMPAT_DIR}/vel_test_compat.h)
  target_link_libraries(${name} PRIVATE vel_chatroom vel_api_test_client vel_test_support
                        GTest::gtest)
  target_compile_definitions(${name} PRIVATE
    "VEL_RSA_TEST_MODULUS=\"${VEL_RSA_TEST_MODULUS}\"")
  # The per-user data folder is the shell's, shared by every process.
  set(props LABELS ${label} RESOURCE_LOCK vel_user_data_folder)
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  set(filter "")
  if(ARG_FILTER)
    set(filter TEST_FILTER ${ARG_FILTER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 300 ${filter} PROPERTIES ${props})
endfunction()

if(EXISTS ${VEL_WIN_TOOLS_DIR}/vel_link_server AND EXISTS ${VEL_WIN_TOOLS_DIR}/vel_enter_token)
  # Not under Wine: tinyproxy's configuration names its log and pid files by
  # the test folder's Windows path, which the Unix proxy cannot open; nor
  # the drain, whose servers are stopped by signal as children of the test.
  vel_add_windows_public_tests(api_public_tests api SOURCES api/*_test.cc
                               EXCLUDE "/(relogin|link_server_drain)_test\\.cc$"
                               FILTER -ProxyApiTest.HttpConnectCarriesAWholeSession)
  vel_add_windows_public_tests(api_scaled_tests api SOURCES api/relogin_test.cc
                               ENVIRONMENT VEL_CHATROOM_TIME_SCALE=100)
  # Internal: reaches the login manager's network check hook.
  vel_add_windows_tests(chatroom_scaled_tests api SHARED_DATA SOURCES chatroom/network_probe_test.cc
                        chatroom/api_client_support.cc LIBS vel_test_support
                        ENVIRONMENT VEL_CHATROOM_TIME_SCALE=100)
else()
  message(STATUS "no vel_link_server and vel_enter_token in ${VEL_WIN_TOOLS_DIR}: "
                 "the tests against the reference server are left out")
endif()

# The DLL's exports and imports, read from its tables.
find_program(VEL_OBJDUMP NAMES ${VEL_MINGW_HOST}-objdump objdump)
add_test(NAME api.windows_dll_tables
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows/check_dll.sh $<TARGET_FILE:vel_chatroom>
                 ${PROJECT_SOURCE_DIR}/include/vel_chatroom/vel_chatroom.h ${VEL_OBJDUMP})
set_tests_properties(api.windows_dll_tables PROPERTIES LABELS api)

# The example application loads the DLL (found in the working folder, as
# Windows looks there) and calls it under Wine.
add_test(NAME api.windows_example_runs COMMAND vel_chatroom_hello)
set_tests_properties(api.windows_example_runs PROPERTIES LABELS api
                     WORKING_DIRECTORY $<TARGET_FILE_DIR:vel_chatroom>
                     RESOURCE_LOCK vel_user_data_folder
                     PASS_REGULAR_EXPRESSION "vel_chatroom cleaned up")
