#!/usr/bin/env bash
# Installs what is missing, builds the program and opens its window.
# Extra arguments go to the program (for example: --data-dir DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKIVOTRA_TESTS=OFF -DKIVOTRA_BENCH=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && "${1:-}" != invoke ]]; then
  cat >&2 <<'TXT'
No display here. To try the window anyway, run it on a virtual display:
  xvfb-run -a build/release/kivotra
and to run one host command without a window:
  build/release/kivotra invoke write_log_file '{"logLine":"hello"}'
TXT
  exit 1
fi
exec build/release/kivotra "$@"
