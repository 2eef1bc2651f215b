# Runs an example and checks what it printed. Run by CTest as
#   cmake -DPROGRAM=... [-DARGS=a|b] -DLAST_LINE=<regex> [-DBOUNDS=low:high|...] [-DCOMPARE=command|args]
#         [-DFORBID=<regex> [-DALLOW=<regex>]] -P check_output.cmake
# (lists separated by "|").
# The program must exit with 0 and its last line must match LAST_LINE whole; the regex's groups are
# numbers, the n-th within the n-th bound. With COMPARE the whole output must equal that command's.
# With FORBID no line of its standard output or standard error may match that regex, but those that
# match ALLOW too.
# With SOURCE (and PKG_CONFIG, PKG_CONFIG_PATH, CXX, WORK_DIR) PROGRAM is first built from SOURCE
# by the compiler alone with pkg-config's flags for tarvo_physics.

cmake_minimum_required(VERSION 3.25)

foreach(list ARGS BOUNDS COMPARE)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()

if(SOURCE)
  set(ENV{PKG_CONFIG_PATH} "${PKG_CONFIG_PATH}")
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs tarvo_physics
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE found)
  execute_process(COMMAND "${PKG_CONFIG}" --variable=libdir tarvo_physics
    OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT found EQUAL 0)
    message(FATAL_ERROR "pkg-config finds no tarvo_physics in ${PKG_CONFIG_PATH}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  get_filename_component(PROGRAM "${SOURCE}" NAME_WE)
  set(PROGRAM "${WORK_DIR}/${PROGRAM}")
  file(REMOVE "${PROGRAM}")
  message(STATUS "${CXX} -std=c++20 ${SOURCE} ${flags} -o ${PROGRAM}")
  execute_process(COMMAND "${CXX}" -std=c++20 "${SOURCE}" ${flags} -o "${PROGRAM}" RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR "${SOURCE} does not build with pkg-config's flags")
  endif()
  set(ENV{LD_LIBRARY_PATH} "${libdir}")
endif()

execute_process(COMMAND "${PROGRAM}" ${ARGS} OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE ran)
message("${output}")
message("${errors}")
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${ran})")
endif()

string(REGEX REPLACE "\n+$" "" trimmed "${output}")
string(REGEX MATCH "[^\n]*$" last "${trimmed}")
if(NOT last MATCHES "^${LAST_LINE}$")
  message(FATAL_ERROR "The last line \"${last}\" does not match \"${LAST_LINE}\"")
endif()
set(index 0)
foreach(bound IN LISTS BOUNDS)
  math(EXPR index "${index} + 1")
  string(REPLACE ":" ";" range "${bound}")
  list(GET range 0 low)
  list(GET range 1 high)
  set(value "${CMAKE_MATCH_${index}}")
  if(value LESS low OR value GREATER high)
    message(FATAL_ERROR "Number ${index} of the last line, ${value}, is outside [${low}, ${high}]")
  endif()
endforeach()

if(FORBID)
  # Each matching line an entry of the list: the lines' own ";" would split them.
  string(REPLACE ";" "," lines "${output}\n${errors}")
  string(REGEX MATCHALL "[^\n]*(${FORBID})[^\n]*" forbidden "${lines}")
  foreach(line IN LISTS forbidden)
    if(NOT ALLOW OR NOT line MATCHES "${ALLOW}")
      message(FATAL_ERROR "A line matches \"${FORBID}\": ${line}")
    endif()
  endforeach()
endif()

if(COMPARE)
  execute_process(COMMAND ${COMPARE} OUTPUT_VARIABLE expected RESULT_VARIABLE compared)
  if(NOT compared EQUAL 0 OR NOT output STREQUAL expected)
    list(JOIN COMPARE " " command)
    message(FATAL_ERROR "The output differs from what `${command}` prints:\n${expected}")
  endif()
endif()
