#!/bin/sh
# API keys and the desktop keyring, as `kivotra chat` meets them: a private session bus with its
# own GNOME Keyring (temporary HOME and XDG folders, unlocked with a known password: nothing of
# the developer's own keyring or bus is touched), checked with secret-tool and the mock server's
# record of what reached the endpoint.
#   1. no bus: the key stays in the record and is sent;
#   2. a keyring: the record's key moves there (the record keeps "" and the marker), is read back
#      at the next start, and a copied data folder does not share it;
#   3. a deleted item and a killed daemon: the answer fails with the reason, and no request
#      without a key reaches the endpoint;
#   4. no bus again, for a key the keyring keeps: the same clear failure.
# Exit 77 (skipped) only when no keyring daemon can be started here.
# Usage: keyring_test.sh KIVOTRA_BINARY MOCK_LLM_BINARY
set -u
kivotra=$1
mock=$2
inside=${3:-}
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY='*' no_proxy='*'
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
app=com.kivotra.app
key1=sk-record-key-0001-abcd
key2=sk-record-key-0002-efgh
fails_text='无法从系统密钥环读取此模型的 API 密钥：'

# What the record of data folder $1 holds for configuration "m": "apiKey|marker".
stored() {
  sqlite3 "$1/kivotra.db" "SELECT json_extract(value, '\$.state.configs[0].apiKey') || '|' ||
    ifnull(json_extract(value, '\$.state.configs[0].apiKeyInKeyring'), 0)
    FROM records WHERE name = 'kivotra-config'"
}
# Puts configuration "m" with key $2 (in the record, no marker) into data folder $1.
seed() {
  mkdir -p "$1"
  "$kivotra" chat --data-dir "$1" "create the database" >/dev/null 2>&1
  sqlite3 "$1/kivotra.db" "INSERT OR REPLACE INTO records (name, value, updated_at) VALUES
    ('kivotra-config', '{\"state\":{\"configs\":[{\"id\":\"m\",\"name\":\"Mock\",\"provider\":\"openai\",
    \"baseUrl\":\"$base/v1\",\"apiKey\":\"$2\",\"model\":\"m\"}]},\"version\":0}', 0)"
}
requests() { node -e "console.log(JSON.parse(require('fs').readFileSync('$tmp/requests.json','utf8')).length)" 2>/dev/null || echo 0; }
last_auth() { node -e "const r = JSON.parse(require('fs').readFileSync('$tmp/requests.json','utf8')); console.log(r[r.length - 1].headers.authorization)"; }
# Runs `kivotra chat --json` on data folder $1; $2: "done" or "keyring-error"; $3: what it is.
chat_expect() {
  failed_before=$failures
  before=$(requests)
  "$kivotra" chat --data-dir "$1" --json "hi" >"$tmp/out.json" 2>"$tmp/out.err"
  after=$(requests)
  if grep -q -e "$key1" -e "$key2" "$tmp/out.json" "$tmp/out.err"; then fail "$3: a key was printed"; fi
  if [ "$2" = done ]; then
    node -e "const r = JSON.parse(require('fs').readFileSync('$tmp/out.json','utf8')); process.exit(r.models[0].status === 'done' ? 0 : 1)" \
      || { fail "$3: the answer did not come"; cat "$tmp/out.json" "$tmp/out.err"; }
    [ "$after" -eq $((before + 1)) ] || fail "$3: expected one request, got $((after - before))"
  else
    node -e "const r = JSON.parse(require('fs').readFileSync('$tmp/out.json','utf8')); const e = r.models[0].error || ''; process.exit(r.models[0].status === 'error' && e.startsWith('$fails_text') ? 0 : 1)" \
      || { fail "$3: no keyring failure on the card"; cat "$tmp/out.json" "$tmp/out.err"; }
    [ "$after" -eq "$before" ] || fail "$3: a request was sent without its key"
  fi
  [ "$failures" -eq "$failed_before" ] && echo "ok: $3"
  if [ "$2" != done ]; then
    node -e "console.log('  card: ' + JSON.parse(require('fs').readFileSync('$tmp/out.json','utf8')).models[0].error)"
  fi
  return 0
}

if [ "$inside" = "--inside" ]; then
  # In the private session: the mock server's address and the folders come from the outer run.
  tmp=$4
  base=$5
  if ! printf '%s' pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>"$tmp/daemon.err"; then
    echo "SKIP: gnome-keyring-daemon does not start: $(cat "$tmp/daemon.err")"
    exit 77
  fi
  d1=$tmp/d1
  # 2. The key moves to the keyring, keyed by the data folder.
  chat_expect "$d1" done "migration run"
  [ "$(last_auth)" = "Bearer $key1" ] || fail "migration run sent $(last_auth)"
  [ "$(stored "$d1")" = "|1" ] || fail "after the move the record holds $(stored "$d1")"
  [ "$(secret-tool lookup application $app config-id m data-dir "$d1")" = "$key1" ] \
    || fail "the keyring holds no item for the key"
  chat_expect "$d1" done "a start that reads the keyring"
  [ "$(last_auth)" = "Bearer $key1" ] || fail "the keyring's key was not sent: $(last_auth)"
  cp -r "$d1" "$tmp/copy"
  chat_expect "$tmp/copy" keyring-error "a copied data folder"
  # 3. The item deleted: the key reads as missing. A key put back into the record (a program
  # without a keyring) moves again.
  secret-tool clear application $app config-id m data-dir "$d1"
  chat_expect "$d1" keyring-error "a deleted item"
  grep -q "holds no key for this model" "$tmp/out.json" || fail "the deleted item is not named"
  sqlite3 "$d1/kivotra.db" "UPDATE records SET value = json_set(json_remove(value,
    '\$.state.configs[0].apiKeyInKeyring'), '\$.state.configs[0].apiKey', '$key2') WHERE name = 'kivotra-config'"
  chat_expect "$d1" done "a key back in the record"
  [ "$(last_auth)" = "Bearer $key2" ] || fail "the record's newer key was not sent: $(last_auth)"
  [ "$(stored "$d1")" = "|1" ] || fail "the newer key did not move: $(stored "$d1")"
  # The daemon killed: the bus starts another one, whose keyring is locked (nobody types its
  # password here). It answers the search with no item, so the card says the key is missing.
  pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}')
  if [ -n "$pid" ]; then kill -9 "$pid"; else fail "no keyring daemon to kill"; fi
  chat_expect "$d1" keyring-error "a killed daemon"
  [ "$(stored "$d1")" = "|1" ] || fail "the record changed after the daemon died: $(stored "$d1")"
  # The daemon the bus started is ours to stop.
  pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | awk '/uint32/ {print $2}')
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  exit $((failures > 0))
fi

for tool in dbus-run-session gnome-keyring-daemon secret-tool sqlite3 node; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
tmp=$(mktemp -d)
mock_pid=
cleanup() {
  if [ -n "$mock_pid" ]; then kill "$mock_pid" 2>/dev/null; wait "$mock_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
# A private home for everything a keyring or a bus could write.
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" XDG_CONFIG_HOME="$tmp/home/config" \
  XDG_CACHE_HOME="$tmp/home/cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL KIVOTRA_KEYRING

cat >"$tmp/scenario.json" <<'JSON'
[{"match": {"path": "/v1/chat/completions"}, "reply": {"texts": ["ok"]}}]
JSON
"$mock" --scenario "$tmp/scenario.json" --record "$tmp/requests.json" >"$tmp/mock.out" 2>"$tmp/mock.err" &
mock_pid=$!
base=
for _ in $(seq 1 100); do
  base=$(head -n 1 "$tmp/mock.out" 2>/dev/null)
  [ -n "$base" ] && break
  sleep 0.1
done
[ -n "$base" ] || { echo "FAIL: the mock server printed no address"; exit 1; }

# 1. No bus: the key stays where it is and is sent.
seed "$tmp/d1" "$key1"
chat_expect "$tmp/d1" done "no bus"
[ "$(last_auth)" = "Bearer $key1" ] || fail "no bus: sent $(last_auth)"
[ "$(stored "$tmp/d1")" = "$key1|0" ] || fail "no bus: the record holds $(stored "$tmp/d1")"

# 2 and 3, in a private session bus.
status=0
timeout 60 dbus-run-session -- sh "$0" "$kivotra" "$mock" --inside "$tmp" "$base" 2>"$tmp/session.err" || status=$?
if [ "$status" -eq 77 ]; then exit 77; fi
if [ "$status" -ne 0 ]; then
  fail "inside the session bus (status $status)"
  grep -v "fd limit" "$tmp/session.err" | tail -n 20
fi

# 4. No bus again: the key the keyring keeps cannot be read, and nothing is sent.
chat_expect "$tmp/d1" keyring-error "no bus for a keyring key"
grep -q "no D-Bus session bus" "$tmp/out.json" || fail "the missing bus is not named"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "keyring: all checks passed"
