#!/usr/bin/env bash
# One window per data folder. On a private session bus (dbus-run-session) a second start on the
# same folder brings the first window back (here: maps it again after it was unmapped) and ends
# with status 0, while another --data-dir opens a window of its own. Without a bus, the lock on
# window.lock refuses the second writer with status 1 and a message; once the first window has
# ended, the folder is free again.
#   single_instance_test.sh KIVOTRA_BINARY
set -uo pipefail
kivotra=$1
if [[ ${2:-} != --inner ]]; then
  for tool in xvfb-run:xvfb xdotool:xdotool dbus-run-session:dbus; do
    command -v "${tool%%:*}" >/dev/null || { echo "${tool%%:*} is missing (package ${tool#*:})" >&2; exit 1; }
  done
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$kivotra" --inner
fi
source "$(dirname "$0")/window_lib.sh"
export NO_AT_BRIDGE=1
work=$(mktemp -d)
trap 'stop_windows; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
windows_of() { xdotool search --onlyvisible --name '^Kivotra$' 2>/dev/null | wc -l; }

start_window "$work/first.log" --data-dir "$work/data"
first=$started_pid
id=$(wait_for_window "$first") || { cat "$work/first.log"; echo "FAIL: no first window"; exit 1; }
xdotool windowunmap --sync "$id"

# The second start on the same folder: handed over, no second window.
status=0
timeout 60 "$kivotra" --data-dir "$work/data" >"$work/second.out" 2>"$work/second.err" || status=$?
((status == 0)) || fail "second start on the same folder: status $status ($(cat "$work/second.err"))"
grep -q 'open already' "$work/second.err" || fail "second start says: $(cat "$work/second.err")"
shown=""
for _ in $(seq 1 100); do
  shown=$(xdotool search --all --onlyvisible --pid "$first" --name '^Kivotra$' 2>/dev/null | head -n 1)
  [[ -n $shown ]] && break
  sleep 0.1
done
[[ $shown == "$id" ]] || fail "the first window did not come back to the front"
(($(windows_of) == 1)) || fail "$(windows_of) windows after the second start, not 1"

# Another data folder is another application: a window of its own.
start_window "$work/other.log" --data-dir "$work/other"
other=$started_pid
wait_for_window "$other" >/dev/null || fail "no window for another data folder: $(cat "$work/other.log")"
(($(windows_of) == 2)) || fail "$(windows_of) windows with a second data folder, not 2"
stop_window "$other" || fail "the second folder's window ended with status $?"

# Without the bus only the lock keeps the second writer out.
status=0
DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus timeout 60 "$kivotra" --data-dir "$work/data" \
  >"$work/locked.out" 2>"$work/locked.err" || status=$?
((status == 1)) || fail "second start without a bus: status $status, not 1"
grep -q 'window.lock' "$work/locked.err" || fail "second start without a bus says: $(cat "$work/locked.err")"
(($(windows_of) == 1)) || fail "$(windows_of) windows after the refused start, not 1"

stop_window "$first" || fail "the first window ended with status $?"
# The lock went with it: a start without the bus is the first again.
DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus start_window "$work/again.log" --data-dir "$work/data"
again=$started_pid
wait_for_window "$again" >/dev/null ||
  fail "no window once the first had ended: $(cat "$work/again.log")"
stop_window "$again" || fail "the window ended with status $?"

((failures == 0)) || { for f in "$work"/*.log "$work"/*.err; do echo "--- $f"; cat "$f"; done; exit 1; }
echo "ok: handed over on the bus, another folder apart, locked without a bus, free after exit"
