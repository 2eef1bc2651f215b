# Project-wide compiler, linker and sanitizer settings.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Every library hides its symbols; each exports its interface through its own API macro.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# Shared libraries and executables land side by side so tests and tools find them.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")

set(TARVO_ARCH "x86-64-v3" CACHE STRING
    "Instruction-set baseline passed to -march on x86-64 (for example x86-64-v2 or x86-64 for older machines; empty for the compiler default)")
set(TARVO_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, 'address;undefined' or 'thread'")
# The dense-product kernel instances (hundreds of unrolled SIMD loops in three files) take over half
# an hour each, and gigabytes of memory, to compile under a sanitizer, which made sanitizer builds
# impractical. By default sanitizer builds compile those files uninstrumented; their callers stay
# instrumented, and the release suite checks every kernel against a reference product.
option(TARVO_SANITIZE_KERNELS "Instrument the dense-product kernel instances in sanitizer builds" OFF)
option(TARVO_BUILD_TESTS "Build the test suite" ON)
# Reduced-order soft actors (linear and polynomial bases). Off, their creation is refused.
option(TARVO_ENABLE_ROM_ACTORS "Build reduced-order soft actors" ON)
option(TARVO_BUILD_BENCHMARKS "Build the benchmarks under bench/" ON)
# libFuzzer harnesses (clang only; see the "fuzz" preset). Every target is then built with
# coverage instrumentation, so the engine's own code guides the fuzzer.
option(TARVO_BUILD_FUZZERS "Build the libFuzzer harnesses (needs clang)" OFF)

find_program(TARVO_CCACHE ccache)
if(TARVO_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${TARVO_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${TARVO_CCACHE}")
endif()

find_program(TARVO_MOLD mold)
find_program(TARVO_LLD ld.lld)
if(TARVO_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(TARVO_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Single precision results must not depend on whether the compiler contracted a*b+c:
# kernels that want a fused multiply-add call std::fma.
add_compile_options(-ffp-contract=off)

# picojson's 64-bit integer values are part of the reflected JSON form; every target must see the
# same picojson::value layout.
add_compile_definitions(PICOJSON_USE_INT64)

if(TARVO_ARCH AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  add_compile_options(-march=${TARVO_ARCH})
endif()

# Messages carry the repository-relative source path (see utils/source_location.h).
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(TARVO_SANITIZE)
  string(REPLACE ";" "," _tarvo_sanitizers "${TARVO_SANITIZE}")
  add_compile_options(-fsanitize=${_tarvo_sanitizers} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_tarvo_sanitizers})
  if("undefined" IN_LIST TARVO_SANITIZE)
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  if("thread" IN_LIST TARVO_SANITIZE)
    # Filament's headers need a mutex header under ThreadSanitizer that its package lacks.
    include_directories(BEFORE SYSTEM "${CMAKE_SOURCE_DIR}/cmake/tsan-include")
  endif()
endif()

include(GNUInstallDirs)
# Installed binaries find the project's libraries beside them.
set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

if(TARVO_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARVO_BUILD_FUZZERS needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # clang 14 leaves sized deallocation off by default; the core's allocator uses it.
  add_compile_options(-fsanitize=fuzzer-no-link -fsized-deallocation)
endif()
