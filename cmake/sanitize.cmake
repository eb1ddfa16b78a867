# Sanitized builds. Included by the top-level CMakeLists.txt before any target is made, so that
# every object of the build (core, host, tests) is instrumented alike: mixing instrumented and
# plain objects hides the faults that cross between them.
#
# KIVOTRA_SANITIZE: the whole build with AddressSanitizer and UndefinedBehaviorSanitizer, for the
#   C++ test suites (scripts/test.sh --sanitize, build folder build/asan). Undefined behaviour
#   stops the program, so a test that runs into it fails instead of printing a line nobody reads.
# KIVOTRA_FUZZ: the libFuzzer targets of tests/fuzz (clang only, build folder build/fuzz). The
#   code under test gets coverage instrumentation and both sanitizers; only the core areas the
#   targets use are built.
option(KIVOTRA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KIVOTRA_FUZZ "Build the libFuzzer targets (clang) instead of the program and its tests" OFF)

if(KIVOTRA_SANITIZE OR KIVOTRA_FUZZ)
  # -O1 keeps the sanitized code fast enough to run the suites while keeping stack traces
  # readable; it comes after the build type's -O2 and so wins.
  add_compile_options(-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KIVOTRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIVOTRA_FUZZ needs clang (libFuzzer): configure with "
                        "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Coverage feedback for every object; the fuzzer's main() is linked into the targets alone.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
