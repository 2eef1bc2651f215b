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
#                           [RUN_SERIAL])
function(tarvo_add_test_executable name)
  # ENVIRONMENT_MODIFICATION: one "NAME=op:value" entry (CTest's test property) for every test of the
  # program, applied over the preset's environment. RUN_SERIAL: no other test runs meanwhile (tests
  # that drive the shared X display with the pointer or the keyboard).
  cmake_parse_arguments(ARG "RUN_SERIAL" "ENVIRONMENT_MODIFICATION" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT TARVO_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock GTest::gtest_main)
  # The tests that read files of the source tree (the fuzz corpora) find it here.
  target_compile_definitions(${name} PRIVATE TARVO_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Discover at test time: building stays fast and sanitizer builds list tests lazily. Each
  # property takes a single value: the discovery writes the properties out as one flat list, so a
  # list value (two variables in ENVIRONMENT) would shift every property after it onto the wrong
  # name and lose them, RUN_SERIAL among them.
  set(properties ENVIRONMENT "${TARVO_TEST_BLAS_ENVIRONMENT}")
  if(ARG_ENVIRONMENT_MODIFICATION)
    list(APPEND properties ENVIRONMENT_MODIFICATION "${ARG_ENVIRONMENT_MODIFICATION}")
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()
