#!/usr/bin/env bash
# Without any display the program does not start: it ends with a non-zero status and says
# "应用启动失败" with the reason, instead of hanging or crashing.
#   no_display_test.sh KIVOTRA_BINARY
set -uo pipefail
kivotra=$1

data_dir=$(mktemp -d)
trap 'rm -rf "$data_dir"' EXIT

stderr=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$kivotra" --data-dir "$data_dir" 2>&1 >/dev/null)
status=$?
if ((status == 0 || status == 124)); then
  echo "FAIL: expected a start-up failure, got status $status" >&2
  exit 1
fi
if [[ $stderr != *应用启动失败* ]]; then
  echo "FAIL: stderr does not say 应用启动失败:" >&2
  echo "$stderr" >&2
  exit 1
fi
echo "ok: status $status, $stderr"
