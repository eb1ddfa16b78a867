#!/bin/sh
# `kivotra chat list` and `kivotra chat export`: a round stored by `kivotra chat` (one answer, one
# failure) comes out as Markdown and as the stored JSON, to stdout or to a file.
# Usage: chat_export_test.sh KIVOTRA_BINARY MOCK_LLM_BINARY
set -u
kivotra=$1
mock=$2
tmp=$(mktemp -d)
. "$(dirname "$0")/mock_server.sh"
trap 'stop_mock; rm -rf "$tmp"' EXIT INT TERM
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cat >"$tmp/scenario.json" <<'JSON'
[
  {"match": {"path": "/ok/v1/chat/completions"}, "reply": {"texts": ["Slow start", " doubles", " the window."], "pauseMs": 5}},
  {"match": {"path": "/denied/v1/chat/completions"}, "status": 401, "body": {"error": {"message": "Incorrect API key provided"}}}
]
JSON
start_mock "$tmp/scenario.json"
mkdir -p "$tmp/data"
models="[{\"id\":\"ok\",\"name\":\"Good Model\",\"provider\":\"openai\",\"baseUrl\":\"$base/ok/v1\",\"apiKey\":\"sk-secret-key\",\"model\":\"m\"},
 {\"id\":\"no\",\"name\":\"Denied\",\"provider\":\"openai\",\"baseUrl\":\"$base/denied/v1\",\"apiKey\":\"bad\",\"model\":\"m\"}]"
sqlite3 "$tmp/data/kivotra.db" \
  "create table records (name text primary key not null, value text not null, updated_at integer not null);
   insert into records values ('kivotra-config', '{\"state\":{\"configs\":$(echo "$models" | tr -d '\n')},\"version\":0}', 0);"
"$kivotra" chat --data-dir "$tmp/data" "What is TCP slow start?" >/dev/null 2>"$tmp/chat.err"
[ $? -eq 1 ] || fail "the round with one failing model ends with status 1: $(cat "$tmp/chat.err")"

"$kivotra" chat list --data-dir "$tmp/data" >"$tmp/list.txt" || fail "chat list fails"
[ "$(wc -l <"$tmp/list.txt")" -eq 1 ] || fail "one stored chat is listed: $(cat "$tmp/list.txt")"
id=$(cut -f1 "$tmp/list.txt")
case "$(cut -f3- "$tmp/list.txt")" in
  "1	What is TCP slow start?") ;;
  *) fail "the list shows rounds and title: $(cat "$tmp/list.txt")" ;;
esac

"$kivotra" chat export "$id" --data-dir "$tmp/data" >"$tmp/chat.md" || fail "export as Markdown fails"
for line in '# What is TCP slow start?' '### Good Model' 'Slow start doubles the window.' \
  '### Denied'; do
  grep -qxF -- "$line" "$tmp/chat.md" || fail "the Markdown holds the line '$line': $(cat "$tmp/chat.md")"
done
grep -q '^> 错误：HTTP 401: .*Incorrect API key provided' "$tmp/chat.md" \
  || fail "the failure is told under its model: $(cat "$tmp/chat.md")"
grep -Eq '^> 首token [0-9.]+m?s · [0-9]+ tokens · .* · 🥇 #1$' "$tmp/chat.md" \
  || fail "the answer's measurements follow it: $(cat "$tmp/chat.md")"
grep -q 'sk-secret-key' "$tmp/chat.md" && fail "an export never holds an API key"

"$kivotra" chat export "$id" --format json -o "$tmp/chat.json" --data-dir "$tmp/data" \
  || fail "export as JSON fails"
node -e "
const s = JSON.parse(require('fs').readFileSync('$tmp/chat.json', 'utf8'));
const r = s.rounds[0];
if (s.id !== '$id' || r.userMessage !== 'What is TCP slow start?' || r.responses.length !== 2
    || r.responses[0].content !== 'Slow start doubles the window.' || r.responses[1].status !== 'error')
  { console.log(JSON.stringify(s, null, 1)); process.exit(1); }" || fail "the JSON is the stored session"

# Wrong arguments are refused with status 2, an unknown chat with status 1.
for args in "export" "export a b" "export $id --format html" "export $id -o" "list extra" "export $id --bogus"; do
  # shellcheck disable=SC2086
  "$kivotra" chat $args --data-dir "$tmp/data" >/dev/null 2>&1
  [ $? -eq 2 ] || fail "chat $args must be refused with status 2"
done
"$kivotra" chat export nope --data-dir "$tmp/data" >/dev/null 2>"$tmp/nope.err"
[ $? -eq 1 ] && grep -q 'no chat with id nope' "$tmp/nope.err" || fail "an unknown chat is named: $(cat "$tmp/nope.err")"

[ "$failures" -eq 0 ] && echo "ok: kivotra chat export"
exit "$failures"
