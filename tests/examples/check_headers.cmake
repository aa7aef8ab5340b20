# Compiles a program using both public headers under every C and C++
# standard an application may use (the interface needs C99's bool and
# int64_t; the texts header alone takes C89 too), with -Wall -Wextra
# -pedantic -Werror,
# with the build's compilers and with clang when it is installed; and checks
# that the header's version macros are the project's version.
# -DC_COMPILER=... -DCXX_COMPILER=... -DINCLUDE=<include dir> -DVERSION=x.y.z -DWORK=<dir>
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)

file(MAKE_DIRECTORY ${WORK})
set(program "
#include <vel_chatroom/vel_chatroom_result.h>
#include <vel_chatroom/vel_chatroom.h>
#include <stdio.h>
#include <string.h>
/* Each line fails to compile when its macro is wrong. */
typedef char major_ok[VEL_CHATROOM_VERSION_MAJOR == ${major} ? 1 : -1];
typedef char minor_ok[VEL_CHATROOM_VERSION_MINOR == ${minor} ? 1 : -1];
typedef char patch_ok[VEL_CHATROOM_VERSION_PATCH == ${patch} ? 1 : -1];
typedef char number_ok[VEL_CHATROOM_VERSION == ${major} * 10000 + ${minor} * 100 + ${patch} ? 1 : -1];
int main(void) {
  int bad = 0;
  if (strcmp(VEL_CHATROOM_VERSION_STRING, \"${VERSION}\") != 0) bad = 1;
  if (strcmp(vel_chatroom_result_text(200), \"success\") != 0) bad = 1;
  if (strcmp(vel_chatroom_result_text(13004), \"code from the server\") != 0) bad = 1;
  if (strcmp(vel_chatroom_enter_result_text(1, 20000), vel_chatroom_result_text(20000)) == 0) bad = 1;
  if (strcmp(vel_chatroom_enter_result_text(5, 20000), vel_chatroom_result_text(20000)) != 0) bad = 1;
  if (strcmp(vel_chatroom_link_condition_text(2), \"failed for good\") != 0) bad = 1;
  if (strcmp(vel_chatroom_exit_reason_text(5), \"in blacklist\") != 0) bad = 1;
  if (strcmp(vel_chatroom_enter_step_text(4), \"unknown step\") != 0) bad = 1;
  if (bad) printf(\"wrong text\\\\n\");
  return bad;
}
")
file(WRITE ${WORK}/headers.c "${program}")
file(WRITE ${WORK}/headers.cc "${program}")
# Alone, the texts header needs nothing else.
file(WRITE ${WORK}/result_alone.c
  "#include <vel_chatroom/vel_chatroom_result.h>\n#include <string.h>\nint main(void) { return strcmp(vel_chatroom_enter_result_text(1, 20000), vel_chatroom_result_text(20000)) == 0; }\n")

set(c_compilers ${C_COMPILER})
set(cxx_compilers ${CXX_COMPILER})
find_program(CLANG clang)
find_program(CLANGXX clang++)
if(CLANG AND CLANGXX)
  list(APPEND c_compilers ${CLANG})
  list(APPEND cxx_compilers ${CLANGXX})
endif()

set(flags -Wall -Wextra -pedantic -Werror -I${INCLUDE})
set(failures "")
set(index 0)
macro(try compiler std source)
  math(EXPR index "${index} + 1")
  set(out ${WORK}/check_${index})
  execute_process(COMMAND ${compiler} -std=${std} ${flags} ${source} -o ${out}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${compiler} -std=${std} ${source}:\n${log}")
  else()
    execute_process(COMMAND ${out} RESULT_VARIABLE run_rc OUTPUT_VARIABLE run_log)
    if(NOT run_rc EQUAL 0)
      list(APPEND failures "${compiler} -std=${std} ${source} ran: ${run_log}")
    endif()
  endif()
endmacro()
foreach(compiler IN LISTS c_compilers)
  foreach(std c99 c11 c17)
    try(${compiler} ${std} ${WORK}/headers.c)
  endforeach()
  foreach(std c89 c99 c17)
    try(${compiler} ${std} ${WORK}/result_alone.c)
  endforeach()
endforeach()
foreach(compiler IN LISTS cxx_compilers)
  foreach(std c++98 c++11 c++14 c++17 c++20)
    try(${compiler} ${std} ${WORK}/headers.cc)
  endforeach()
endforeach()
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "public headers:\n${failures}")
endif()
message(STATUS "public headers: ${index} builds clean")
