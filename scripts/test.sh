#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs every test:
# formatting, C++ unit and integration tests, the command line, the desktop window under Xvfb,
# and the UI's own tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVOTRA_WERROR=ON >/dev/null
cmake --build build/test -j"$(nproc)"
(cd ui && npx vitest run)
# The loopback servers of the tests must be reached directly, whatever the shell's proxy.
env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u ALL_PROXY -u all_proxy \
  -u NO_PROXY -u no_proxy ctest --test-dir build/test --output-on-failure -j2 "$@"
