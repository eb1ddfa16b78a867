#!/bin/sh
# How long `kivotra serve` takes to print its URL over a data folder with one model, without a
# session bus and with a private bus whose GNOME Keyring holds the model's key, and on that bus
# with the keyring turned off (temporary HOME and XDG folders; nothing of the user's own keyring
# is touched). Prints the median and the spread of
# RUNS starts of each. Figures to read, not pass/fail.
# Usage: bench/keyring/serve_start.sh BUILD_DIR [RUNS]
set -u
build=$1
runs=${2:-9}
kivotra=$build/kivotra
if [ "${KEYRING_BENCH_INSIDE:-}" != 1 ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT INT TERM
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" XDG_CONFIG_HOME="$tmp/home/config" \
    XDG_CACHE_HOME="$tmp/home/cache" XDG_RUNTIME_DIR="$tmp/run" KEYRING_BENCH_TMP="$tmp"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY KIVOTRA_KEYRING
fi
tmp=$KEYRING_BENCH_TMP

# Milliseconds from exec to the URL line, RUNS times; prints "label: median (min–max) ms".
measure() { # LABEL DATA_DIR
  times=""
  for _ in $(seq 1 "$runs"); do
    start=$(date +%s%N)
    "$kivotra" serve --data-dir "$2" >"$tmp/serve.out" 2>"$tmp/serve.err" &
    pid=$!
    while ! grep -q "http://" "$tmp/serve.out" 2>/dev/null; do sleep 0.005; done
    end=$(date +%s%N)
    kill "$pid"; wait "$pid" 2>/dev/null
    times="$times $(((end - start) / 1000000))"
  done
  echo "$times" | tr ' ' '\n' | grep . | sort -n | awk -v label="$1" \
    '{ t[NR] = $1 } END { printf "%s: median %d ms (%d–%d) over %d starts\n", label, t[int((NR + 1) / 2)], t[1], t[NR], NR }'
}

seed() { # DATA_DIR
  mkdir -p "$1"
  "$kivotra" chat --data-dir "$1" "create" >/dev/null 2>&1
  sqlite3 "$1/kivotra.db" "INSERT OR REPLACE INTO records (name, value, updated_at) VALUES
    ('kivotra-config', '{\"state\":{\"configs\":[{\"id\":\"m\",\"name\":\"M\",\"baseUrl\":\"http://127.0.0.1:9/v1\",
    \"apiKey\":\"sk-bench-0123456789\",\"model\":\"m\"}]},\"version\":0}', 0)"
}

if [ "${KEYRING_BENCH_INSIDE:-}" = 1 ]; then
  printf '%s' pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  seed "$tmp/with"
  measure "a keyring (the first start moves the key)" "$tmp/with"
  seed "$tmp/off"
  KIVOTRA_KEYRING=off measure "the same bus, KIVOTRA_KEYRING=off" "$tmp/off"
  measure "a keyring again" "$tmp/with"
  echo "  the record afterwards: $(sqlite3 "$tmp/with/kivotra.db" "SELECT json_extract(value, '\$.state.configs[0].apiKeyInKeyring') FROM records WHERE name = 'kivotra-config'") (1: the key is in the keyring)"
  pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}')
  [ -n "$pid" ] && kill "$pid"
  exit 0
fi
seed "$tmp/without"
measure "no session bus" "$tmp/without"
KEYRING_BENCH_INSIDE=1 dbus-run-session -- sh "$0" "$build" "$runs" 2>/dev/null
