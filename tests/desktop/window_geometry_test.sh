#!/usr/bin/env bash
# The window comes back with the size and position it had (window.json in the data folder), but
# only when they fit the screens: a position off every screen or a broken file gives the
# defaults, a maximised window comes back maximised. Runs itself on a 1440x900 Xvfb screen
# without a window manager, so the X server places windows where they ask.
#   window_geometry_test.sh KIVOTRA_BINARY
set -uo pipefail
kivotra=$1
if [[ ${2:-} != --inner ]]; then
  command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (package xvfb)" >&2; exit 1; }
  command -v xdotool >/dev/null || { echo "xdotool is missing (package xdotool)" >&2; exit 1; }
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$kivotra" --inner
fi
source "$(dirname "$0")/window_lib.sh"
export NO_AT_BRIDGE=1
work=$(mktemp -d)
trap 'stop_windows; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
data=$work/data
saved=$data/window.json

# 1. A first start: the default size. Moved and resized, the window writes where it is.
start_window "$work/1.log" --data-dir "$data"
pid=$started_pid
id=$(wait_for_window "$pid") || { cat "$work/1.log"; echo "FAIL: no window"; exit 1; }
read -r _ _ width height < <(geometry "$id")
[[ "$width $height" == "1280 800" ]] || fail "first start: ${width}x$height, not the default 1280x800"
xdotool windowmove "$id" 100 60 windowsize "$id" 1000 700
for _ in $(seq 1 200); do
  grep -q '"width":1000' "$saved" 2>/dev/null && grep -q '"x":100' "$saved" && break
  sleep 0.1
done
grep -q '"x":100,"y":60,"width":1000,"height":700,"maximized":false' "$saved" ||
  fail "window.json after a move and a resize: $(cat "$saved" 2>/dev/null)"
stop_window "$pid" || fail "SIGTERM: the window ended with status $?, not 0"

# start_and_look LOG: starts the window on $data; prints "X Y WIDTH HEIGHT" and stops it (run it
# in $(…), which waits for the stop: the window writes window.json as it ends).
start_and_look() {
  start_window "$1" --data-dir "$data"
  local pid=$started_pid id
  id=$(wait_for_window "$pid") || { cat "$1" >&2; echo "none"; return; }
  geometry "$id"
  if [[ ${2:-} == state ]]; then xprop -id "$id" _NET_WM_STATE; fi
  stop_window "$pid" >/dev/null
}

# 2. The next start comes back there.
[[ $(start_and_look "$work/2.log") == "100 60 1000 700" ]] ||
  fail "second start: not at 100,60 1000x700: $(start_and_look "$work/2b.log")"

# 3.-5. What does not fit, or cannot be read, is left to the defaults.
printf '{"x":5000,"y":60,"width":1000,"height":700,"maximized":false}' >"$saved"
seen=$(start_and_look "$work/3.log")
read -r x _ width height <<<"$seen"
[[ "$width $height" == "1000 700" ]] || fail "off screen: the size should come back, got ${width}x$height"
((x < 1440)) || fail "off screen: the window was placed at x=$x, off the 1440-pixel screen"
printf '{"x":0,"y":0,"width":3000,"height":2000,"maximized":false}' >"$saved"
seen=$(start_and_look "$work/4.log")
read -r _ _ width height <<<"$seen"
[[ "$width $height" == "1280 800" ]] || fail "larger than the screen: ${width}x$height, not the default"
printf '{"x":100,"y":60,"wid' >"$saved"
seen=$(start_and_look "$work/5.log")
read -r _ _ width height <<<"$seen"
[[ "$width $height" == "1280 800" ]] || fail "broken window.json: ${width}x$height, not the default"

# 6. Maximised comes back maximised (the X state a window manager acts on).
printf '{"x":100,"y":60,"width":1000,"height":700,"maximized":true}' >"$saved"
state=$(start_and_look "$work/6.log" state)
[[ $state == *_NET_WM_STATE_MAXIMIZED_VERT* && $state == *_NET_WM_STATE_MAXIMIZED_HORZ* ]] ||
  fail "maximized: $state"

((failures == 0)) || { for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done; exit 1; }
echo "ok: geometry remembered, restored, refused off screen, too large and broken; maximised restored"
