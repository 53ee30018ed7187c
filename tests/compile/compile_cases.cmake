# Compiles host_object_families.cpp once per case and checks the outcome of
# each: case 0 must compile, the others must be refused for a call of a
# deleted function with the host class named in the diagnostic.
#
# Run by CTest as `cmake -D... -P compile_cases.cmake` with:
#   TB_CXX_COMPILER   the compiler of the build
#   TB_INCLUDE_DIR    the folder that holds tbjava/tbjava.h
#   TB_SOURCE         host_object_families.cpp

cmake_minimum_required(VERSION 3.25)

# "CASE|WHAT": the case number, then what the diagnostic must name (a
# regular expression; empty for the case that compiles).
set(cases
  "0|"
  "1|TbsRender\\(TbServiceCommand\\*"
  "2|TbsRender\\(TbServiceCommand\\*"
  "3|TbsRender\\(TbServiceInterface\\*"
  "4|TbRunMethod\\(const char\\*, TbServiceCommand\\*"
  "5|TbRunMethod\\(const char\\*, TbRendererInt\\*")
set(failures "")
foreach(entry IN LISTS cases)
  string(FIND "${entry}" "|" split)
  string(SUBSTRING "${entry}" 0 ${split} number)
  math(EXPR after "${split} + 1")
  string(SUBSTRING "${entry}" ${after} -1 named)
  execute_process(
    COMMAND "${TB_CXX_COMPILER}" -std=c++17 -fsyntax-only -Wall -Wextra -Werror
            "-I${TB_INCLUDE_DIR}" "-DTB_CASE=${number}" "${TB_SOURCE}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(named STREQUAL "")
    if(NOT status EQUAL 0)
      string(APPEND failures "case ${number} does not compile:\n${output}\n")
    endif()
  elseif(status EQUAL 0)
    string(APPEND failures "case ${number} compiles; it must be refused (${named})\n")
  elseif(NOT output MATCHES "(use of|call to) deleted function")
    string(APPEND failures "case ${number} is refused, but not as a deleted function:\n${output}\n")
  elseif(NOT output MATCHES "${named}")
    string(APPEND failures "case ${number}: the diagnostic does not name ${named}:\n${output}\n")
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "every case compiled or was refused as expected")
