# Builds the public interface program the way an application outside the project would: the
# compiler alone, the public include folders of the engine and its core, and the two shared
# libraries; then runs it. Run by CTest as
#   cmake -DCXX=... -DFLAGS=... -DSOURCE=... -DINCLUDE_DIRS=... -DLIBRARIES=... -DWORK_DIR=... -P build_and_run.cmake
# (the lists separated by "|").

cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" _flags "${FLAGS}")
string(REPLACE "|" ";" _include_dirs "${INCLUDE_DIRS}")
string(REPLACE "|" ";" _libraries "${LIBRARIES}")

set(_arguments -std=c++20 -pthread ${_flags})
foreach(_dir IN LISTS _include_dirs)
  list(APPEND _arguments "-I${_dir}")
endforeach()
set(_program "${WORK_DIR}/public_interface_program")
list(APPEND _arguments "${SOURCE}" -o "${_program}")
foreach(_library IN LISTS _libraries)
  get_filename_component(_library_dir "${_library}" DIRECTORY)
  list(APPEND _arguments "${_library}" "-Wl,-rpath,${_library_dir}")
endforeach()

file(MAKE_DIRECTORY "${WORK_DIR}")
file(REMOVE "${_program}")
execute_process(COMMAND "${CXX}" ${_arguments} RESULT_VARIABLE _built)
if(NOT _built EQUAL 0)
  message(FATAL_ERROR "The public interface program does not build against the public headers alone")
endif()
execute_process(COMMAND "${_program}" RESULT_VARIABLE _ran)
if(NOT _ran EQUAL 0)
  message(FATAL_ERROR "The public interface program failed (${_ran})")
endif()
