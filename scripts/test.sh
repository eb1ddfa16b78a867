#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs every test:
# formatting, C++ unit and integration tests, the command line, the desktop window under Xvfb,
# the UI's own tests, and each fuzz target for a few seconds (clang, build/fuzz).
#
#   scripts/test.sh [CTEST ARGS…]   the whole test command
#   scripts/test.sh --sanitize      the C++ suites built with AddressSanitizer and
#                                   UndefinedBehaviorSanitizer (build/asan), without the UI
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# The loopback servers of the tests must be reached directly, whatever the shell's proxy.
no_proxy_env=(env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u ALL_PROXY -u all_proxy
  -u NO_PROXY -u no_proxy)

if [[ ${1:-} == --sanitize ]]; then
  shift
  # -O1 and the sanitizers come from cmake/sanitize.cmake. No UI (its suites test the web view's
  # code, not C++) and no benchmarks; warnings are not errors here, because the sanitizers make
  # the compiler warn about code it otherwise proves fine.
  cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVOTRA_SANITIZE=ON \
    -DKIVOTRA_BUILD_UI=OFF -DKIVOTRA_BENCH=OFF >/dev/null
  cmake --build build/asan -j"$(nproc)"
  # Leaks of the system libraries (GLib, GTK, WebKit) are suppressed by name, each with its
  # reason, in tests/sanitize/lsan.supp; everything of our own is reported. The stream corpus
  # is left out: it holds the program to memory caps that a sanitized build, with its shadow
  # memory and quarantine, cannot keep.
  ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/sanitize/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "${no_proxy_env[@]}" ctest --test-dir build/asan --output-on-failure -j2 -E '^corpus\.streams$' "$@"
  exit
fi

scripts/check-format.sh
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVOTRA_WERROR=ON >/dev/null
cmake --build build/test -j"$(nproc)"
(cd ui && npx vitest run)
"${no_proxy_env[@]}" ctest --test-dir build/test --output-on-failure -j2 "$@"

# The fuzz targets, a few seconds each from their seed corpora: only core is built for them.
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVOTRA_FUZZ=ON -DKIVOTRA_WERROR=ON \
  -DKIVOTRA_FUZZ_SECONDS=5 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target kivotra_fuzz_targets
ctest --test-dir build/fuzz --output-on-failure -j2 -L fuzz
