#!/usr/bin/env bash
# Opens the real window under Xvfb, waits for the UI to announce that it is ready (the page
# loaded from the program's own files and answered a bridge call), and checks the snapshot the
# program wrote of it.
#   smoke_test.sh KIVOTRA_BINARY SNAPSHOT_PNG
set -euo pipefail
kivotra=$1
snapshot=$2

command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (package xvfb)" >&2; exit 1; }

data_dir=$(mktemp -d)
trap 'rm -rf "$data_dir"' EXIT
rm -f "$snapshot"

status=0
xvfb-run -a -s "-screen 0 1440x900x24" \
  "$kivotra" --data-dir "$data_dir" --smoke-test "$snapshot" || status=$?
if ((status != 0)); then
  echo "FAIL: the smoke run ended with status $status" >&2
  exit 1
fi
[[ -s $snapshot ]] || { echo "FAIL: no snapshot at $snapshot" >&2; exit 1; }

# PNG signature, then the IHDR chunk: width and height as big-endian 32-bit numbers.
signature=$(od -An -tx1 -N8 "$snapshot" | tr -d ' \n')
[[ $signature == 89504e470d0a1a0a ]] || { echo "FAIL: $snapshot is not a PNG" >&2; exit 1; }
read -r width height < <(od -An -tu1 -j16 -N8 "$snapshot" |
  awk '{ print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }')
if ((width < 900 || height < 600)); then
  echo "FAIL: snapshot is ${width}x${height}, smaller than the window's minimum 900x600" >&2
  exit 1
fi

# A view of one flat colour compresses to about 6 bytes per row (1280x800: 4.8 kB); a few
# lines of text already make it 17 bytes per row, the UI's first page 60. This catches a blank
# or unstyled view without decoding the image.
size=$(stat -c %s "$snapshot")
if ((size < height * 10)); then
  echo "FAIL: snapshot ${width}x${height} is only $size bytes: the view looks blank" >&2
  exit 1
fi
echo "ok: ${width}x${height} snapshot, $size bytes, at $snapshot"
