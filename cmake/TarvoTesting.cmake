# Test helpers: one GoogleTest executable per area, discovered by CTest at test time.

if(TARVO_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The engine holds OpenBLAS to one thread from its first product on, but OpenBLAS starts its own
# threads when it is loaded, and they spin for about a tenth of a second before they sleep: in a
# test process that lives about as long, fifteen of them would compete with the test's own
# threads. Every test starts OpenBLAS single-threaded instead.
set(TARVO_TEST_BLAS_ENVIRONMENT "OPENBLAS_NUM_THREADS=1")

# tarvo_add_test_executable(NAME SOURCES... LIBRARIES... [ENVIRONMENT_MODIFICATION "NAME=op:value"]
#                           [LAUNCHER command])
function(tarvo_add_test_executable name)
  # ENVIRONMENT_MODIFICATION: one "NAME=op:value" entry (CTest's test property) for every test of the
  # program, applied over the preset's environment. LAUNCHER: a program that runs each test (and
  # the listing of the tests) as its arguments, such as the studio's private X server for the tests
  # that drive the display with the pointer or the keyboard.
  cmake_parse_arguments(ARG "" "ENVIRONMENT_MODIFICATION;LAUNCHER" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT TARVO_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test sources are compiled at -O1 in optimised builds: they call the libraries' own optimised
  # objects, and at -O3 the compiler spends two to three times as long on GoogleTest's expansions,
  # which made the test programs most of a clean build.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
  # The tests that read files of the source tree (the fuzz corpora) find it here.
  target_compile_definitions(${name} PRIVATE TARVO_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # GoogleTest's discovery runs the tests through the target's emulator.
  if(ARG_LAUNCHER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  # Discover at test time: building stays fast and sanitizer builds list tests lazily. Each
  # property takes a single value: the discovery writes the properties out as one flat list, so a
  # list value (two variables in ENVIRONMENT) would shift every property after it onto the wrong
  # name and lose them.
  set(properties ENVIRONMENT "${TARVO_TEST_BLAS_ENVIRONMENT}")
  if(ARG_ENVIRONMENT_MODIFICATION)
    list(APPEND properties ENVIRONMENT_MODIFICATION "${ARG_ENVIRONMENT_MODIFICATION}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()

# tarvo_find_unlisted_tests(<out> SOURCE_DIR <dir> SOURCES <files>... TESTS <Suite.Name>...)
# Sets <out> to the tests that no TEST, TEST_F, TEST_P or TYPED_TEST macro of the sources defines.
# A test is named as CTest lists it: a typed test with its type in angle brackets after the name, a
# value-parameterised one with its prefix and parameter; only the suite and the name are looked up.
function(tarvo_find_unlisted_tests out)
  cmake_parse_arguments(ARG "" "SOURCE_DIR" "SOURCES;TESTS" ${ARGN})
  set(text "")
  foreach(source IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${ARG_SOURCE_DIR}" OUTPUT_VARIABLE path)
    if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
      file(READ "${path}" content)
      string(APPEND text "${content}\n")
    endif()
  endforeach()
  set(missing "")
  set(space "[ \t\r\n]*")
  foreach(test IN LISTS ARG_TESTS)
    string(REGEX REPLACE "<.*$" "" plain "${test}")
    # A value-parameterised test: "Prefix/Suite.Name/Param".
    string(REGEX REPLACE "^[A-Za-z0-9_]+/([^.]+\\.)" "\\1" plain "${plain}")
    string(REGEX REPLACE "/[^.]*$" "" plain "${plain}")
    string(REGEX MATCH "^([A-Za-z_][A-Za-z0-9_]*)\\.([A-Za-z_][A-Za-z0-9_]*)$" parts "${plain}")
    set(found FALSE)
    if(parts)
      set(suite "${CMAKE_MATCH_1}")
      set(name "${CMAKE_MATCH_2}")
      # The name alone first: a regular expression over every source is slow.
      string(FIND "${text}" "${name}" at)
      if(NOT at EQUAL -1 AND text MATCHES "TEST(_F|_P)?\\(${space}${suite}${space},${space}${name}${space}\\)")
        set(found TRUE)
      endif()
    endif()
    if(NOT found)
      list(APPEND missing "${test}")
    endif()
  endforeach()
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# tarvo_set_test_time_limits(PROGRAM <test program target> LIMITS <test> <seconds> [<test> <seconds>...])
# Gives single tests of a GoogleTest program their own CTest time limit in place of the preset's
# default (600 s). The tests exist only once CTest has listed the program, so the limits are set
# by a file CTest includes after the listing's. CTest would pass over a name it does not list, so
# every name is first looked up in the program's sources (tarvo_find_unlisted_tests): a renamed
# test stops the configure instead of silently losing its limit. A limit is for a loaded machine:
# the suite runs beside other work, and a test that takes minutes when the machine is quiet can
# take several times as long there.
function(tarvo_set_test_time_limits)
  cmake_parse_arguments(ARG "" "PROGRAM" "LIMITS" ${ARGN})
  if(NOT TARVO_BUILD_TESTS OR NOT TARGET ${ARG_PROGRAM})
    return()
  endif()
  list(LENGTH ARG_LIMITS count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "tarvo_set_test_time_limits: LIMITS takes pairs of a test and its seconds")
  endif()
  set(tests "")
  set(pairs ${ARG_LIMITS})
  while(pairs)
    list(POP_FRONT pairs test seconds)
    list(APPEND tests "${test}")
  endwhile()
  get_target_property(sources ${ARG_PROGRAM} SOURCES)
  get_target_property(source_dir ${ARG_PROGRAM} SOURCE_DIR)
  tarvo_find_unlisted_tests(missing SOURCE_DIR "${source_dir}" SOURCES ${sources} TESTS ${tests})
  if(missing)
    list(JOIN missing ", " missing_text)
    message(FATAL_ERROR "tarvo_set_test_time_limits: ${ARG_PROGRAM} has no test named ${missing_text}")
  endif()
  set(content "# Written by tarvo_set_test_time_limits: the long tests of ${ARG_PROGRAM}.\n")
  while(ARG_LIMITS)
    list(POP_FRONT ARG_LIMITS test seconds)
    string(APPEND content "set_tests_properties([=[${test}]=] PROPERTIES TIMEOUT ${seconds})\n")
  endwhile()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${ARG_PROGRAM}_time_limits.cmake")
  file(WRITE "${file}" "${content}")
  # After the listing's own file, which tarvo_add_test_executable's discovery added.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
