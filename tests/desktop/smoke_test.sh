#!/usr/bin/env bash
# Opens the real window under Xvfb, waits for the UI to announce that it is ready (the page
# loaded from the program's own files, took the stores' snapshot and drew the frame), and checks
# the snapshot the program wrote of it. Two runs: a fresh data folder (the light theme, the
# default) and one whose stored settings choose the dark theme.
#   smoke_test.sh KIVOTRA_BINARY SNAPSHOT_PNG   (the dark run writes SNAPSHOT-dark.png beside it)
set -euo pipefail
kivotra=$1
snapshot=$2
dark_snapshot=${snapshot%.png}-dark.png

command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (package xvfb)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is missing (package sqlite3)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# smoke_run DATA_DIR PNG: one run of the window, and checks of the PNG it leaves.
smoke_run() {
  local data_dir=$1 png=$2 status=0
  rm -f "$png"
  xvfb-run -a -s "-screen 0 1440x900x24" \
    "$kivotra" --data-dir "$data_dir" --smoke-test "$png" || status=$?
  if ((status != 0)); then
    echo "FAIL: the smoke run ended with status $status" >&2
    exit 1
  fi
  [[ -s $png ]] || { echo "FAIL: no snapshot at $png" >&2; exit 1; }

  # PNG signature, then the IHDR chunk: width and height as big-endian 32-bit numbers.
  local signature width height size
  signature=$(od -An -tx1 -N8 "$png" | tr -d ' \n')
  [[ $signature == 89504e470d0a1a0a ]] || { echo "FAIL: $png is not a PNG" >&2; exit 1; }
  read -r width height < <(od -An -tu1 -j16 -N8 "$png" |
    awk '{ print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }')
  if ((width < 900 || height < 600)); then
    echo "FAIL: snapshot is ${width}x${height}, smaller than the window's minimum 900x600" >&2
    exit 1
  fi

  # A view of one flat colour compresses to about 6 bytes per row (1280x800: 4.8 kB); a few
  # lines of text already make it 17 bytes per row, the frame with its sidebar more. This
  # catches a blank or unstyled view without decoding the image.
  size=$(stat -c %s "$png")
  if ((size < height * 10)); then
    echo "FAIL: snapshot ${width}x${height} is only $size bytes: the view looks blank" >&2
    exit 1
  fi
  echo "ok: ${width}x${height} snapshot, $size bytes, at $png"
}

mkdir -p "$work/light" "$work/dark"
smoke_run "$work/light" "$snapshot"
# The first start made the one chat session, and wrote it.
# The sessions record is stored in parts, one row per session (docs/storage.md).
sessions=$(sqlite3 "$work/light/kivotra.db" "select value from record_parts where name = 'kivotra-sessions'")
[[ $sessions == *'"title":"新对话"'* ]] || { echo "FAIL: no first session stored: $sessions" >&2; exit 1; }

# The stored settings as docs/storage.md lays them out; every other setting takes its default.
sqlite3 "$work/dark/kivotra.db" \
  "create table records (name text primary key not null, value text not null, updated_at integer not null);
   insert into records values ('kivotra-config', '{\"state\":{\"settings\":{\"theme\":\"dark\"}},\"version\":0}', 0);"
smoke_run "$work/dark" "$dark_snapshot"
