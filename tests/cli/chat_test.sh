#!/bin/sh
# `kivotra chat` as a script runs it: three endpoints on the mock LLM server (an OpenAI-compatible
# one, an Anthropic one and one answering 401), with --json and --model-config; then the stored
# way: a data folder whose round is kept, and --models choosing one endpoint without changing the
# stored ones.
# Usage: chat_test.sh KIVOTRA_BINARY MOCK_LLM_BINARY
set -u
kivotra=$1
mock=$2
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY='*' no_proxy='*'
tmp=$(mktemp -d)
mock_pid=
cleanup() {
  if [ -n "$mock_pid" ]; then kill "$mock_pid" 2>/dev/null; wait "$mock_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cat >"$tmp/scenario.json" <<'JSON'
[
  {"match": {"path": "/openai/v1/chat/completions"}, "reply": {"texts": ["Hello", " from", " OpenAI"], "pauseMs": 5}},
  {"match": {"path": "/v1/messages"}, "reply": {"texts": ["你好", "，Anthropic"], "pauseMs": 5}},
  {"match": {"path": "/denied/v1/chat/completions"}, "status": 401, "body": {"error": {"message": "Incorrect API key provided"}}},
  {"match": {"path": "/medium/v1/chat/completions"}, "reply": {"texts": ["One", " word", " every", " tenth", " of", " a", " second", "."], "pauseMs": 100}},
  {"match": {"path": "/slow/v1/chat/completions"}, "reply": {"texts": ["Slowly", " one", " word", " at", " a", " time", " until", " stopped"], "pauseMs": 700}}
]
JSON
"$mock" --scenario "$tmp/scenario.json" >"$tmp/mock.out" 2>"$tmp/mock.err" &
mock_pid=$!
base=
for _ in $(seq 1 100); do
  base=$(head -n 1 "$tmp/mock.out" 2>/dev/null)
  [ -n "$base" ] && break
  sleep 0.1
done
[ -n "$base" ] || { echo "FAIL: the mock server printed no address"; cat "$tmp/mock.err"; exit 1; }

cat >"$tmp/models.json" <<JSON
[
  {"id": "oa", "name": "OpenAI-like", "provider": "openai", "baseUrl": "$base/openai/v1", "apiKey": "sk-test", "model": "gpt-x"},
  {"id": "an", "name": "Anthropic-like", "provider": "anthropic", "baseUrl": "$base", "apiKey": "sk-ant", "model": "claude-x"},
  {"id": "no", "name": "Denied", "provider": "openai", "baseUrl": "$base/denied/v1", "apiKey": "bad", "model": "m"}
]
JSON

# node reads the --json output; every check is one line of JavaScript over it.
check_json() { # FILE EXPRESSION DESCRIPTION
  node -e "const r = JSON.parse(require('fs').readFileSync('$1', 'utf8')); if (!($2)) { console.log(JSON.stringify(r, null, 1)); process.exit(1); }" \
    || fail "$3"
}

# 1. Three endpoints from a file: two answers, one failure, exit status 1.
status=0
"$kivotra" chat --data-dir "$tmp/unused" --model-config "$tmp/models.json" --json "Hi" \
  >"$tmp/three.json" 2>"$tmp/three.err" || status=$?
[ "$status" -eq 1 ] || fail "one failing model must give exit status 1, got $status"
check_json "$tmp/three.json" "r.models.map(m => m.id).join() === 'oa,an,no'" "entries in the order of the file"
check_json "$tmp/three.json" "r.models[0].status === 'done' && r.models[0].content === 'Hello from OpenAI'" "OpenAI-compatible answer"
check_json "$tmp/three.json" "r.models[1].status === 'done' && r.models[1].content === '你好，Anthropic'" "Anthropic answer"
check_json "$tmp/three.json" "r.models[2].status === 'error' && /^HTTP 401: /.test(r.models[2].error) && r.models[2].content === ''" "the 401 becomes the error text"
check_json "$tmp/three.json" "r.models.every(m => ['id','name','status','content','error','ttft','totalTokens','avgTps','totalTime','rank'].every(k => k in m))" "every entry has every member"
check_json "$tmp/three.json" "r.models[0].totalTokens > 0 && r.models[0].totalTime > 0 && r.models[0].ttft > 0" "measurements of an answer"
check_json "$tmp/three.json" "r.models.map(m => m.rank).sort().join() === '1,2,3'" "ranks 1 to 3"
check_json "$tmp/three.json" "r.models[2].rank === 3" "the failed answer ranks after the answered ones"
check_json "$tmp/three.json" "r.models.every(m => ['anyTtft','itlP50','itlP99','reasoningTokens','promptTokens','completionTokens','usageSource','shortMeasure','reasoning'].every(k => k in m))" "every entry has the answer figures"
check_json "$tmp/three.json" "r.models[0].usageSource === 'provider' && r.models[0].promptTokens === 12 && r.models[0].completionTokens === r.models[0].totalTokens && r.models[0].anyTtft === r.models[0].ttft && r.models[0].itlP99 >= r.models[0].itlP50 && r.models[0].reasoningTokens === 0" "the OpenAI answer's counts come from the provider"
check_json "$tmp/three.json" "r.models[1].usageSource === 'provider' && r.models[1].promptTokens === 12" "the Anthropic answer's counts come from the provider"
check_json "$tmp/three.json" "r.models[2].usageSource === 'estimate' && r.models[2].itlP50 === null && r.models[2].shortMeasure === false" "a failed answer has estimates only"
[ ! -e "$tmp/unused/kivotra.db" ] || fail "--model-config must not store anything"

# 2. The stored way: the data folder's models; the round is kept in the current session.
"$kivotra" chat --data-dir "$tmp/data" --model-config "$tmp/models.json" --models oa,an --json "Hi" \
  >"$tmp/two.json" 2>"$tmp/two.err" || fail "two answering models must give exit status 0: $(cat "$tmp/two.err")"
check_json "$tmp/two.json" "r.models.map(m => m.id).join() === 'oa,an'" "--models chooses the models"

mkdir -p "$tmp/data"
sqlite3 "$tmp/data/kivotra.db" \
  "create table records (name text primary key not null, value text not null, updated_at integer not null);
   insert into records values ('kivotra-config', '{\"state\":{\"configs\":$(tr -d '\n' <"$tmp/models.json")},\"version\":0}', 0);"
# The message is sent as the input bar sends it: without the white space around it.
"$kivotra" chat --data-dir "$tmp/data" --models oa "  Hi there
" >"$tmp/one.txt" 2>"$tmp/one.err" \
  || fail "one answering model must give exit status 0: $(cat "$tmp/one.err")"
grep -q 'Hello from OpenAI' "$tmp/one.txt" || fail "the text output shows the answer: $(cat "$tmp/one.txt")"
grep -q '#1' "$tmp/one.txt" || fail "the text output shows the rank"
# The sessions record is stored in parts, one row per session (docs/storage.md).
stored=$(sqlite3 "$tmp/data/kivotra.db" "select value from record_parts where name = 'kivotra-sessions'")
case "$stored" in
  *'"title":"Hi there"'*'"userMessage":"Hi there"'*'"content":"Hello from OpenAI"'*'"status":"done"'*) ;;
  *) fail "the round is stored in the session: $stored" ;;
esac
config=$(sqlite3 "$tmp/data/kivotra.db" "select value from records where name = 'kivotra-config'")
case "$config" in
  *'"enabled":false'*) fail "--models must not switch stored models off: $config" ;;
esac

# 2b. Two chats at once on one data folder (as beside the open window): both add a round to
# the current session while the other writes it; neither round is lost.
mkdir -p "$tmp/pair"
sqlite3 "$tmp/pair/kivotra.db" \
  "create table records (name text primary key not null, value text not null, updated_at integer not null);
   insert into records values ('kivotra-config', '{\"state\":{\"configs\":[{\"id\":\"md\",\"name\":\"Medium\",\"provider\":\"openai\",\"baseUrl\":\"$base/medium/v1\",\"apiKey\":\"k\",\"model\":\"m\"}]},\"version\":0}', 0);"
"$kivotra" chat --data-dir "$tmp/pair" --models md "Start" >/dev/null 2>"$tmp/pair0.err" || fail "first chat: $(cat "$tmp/pair0.err")"
"$kivotra" chat --data-dir "$tmp/pair" --models md "First of two" >/dev/null 2>"$tmp/pair1.err" &
first_pid=$!
sleep 0.3
"$kivotra" chat --data-dir "$tmp/pair" --models md "Second of two" >/dev/null 2>"$tmp/pair2.err" || fail "second chat: $(cat "$tmp/pair2.err")"
wait "$first_pid" || fail "first chat: $(cat "$tmp/pair1.err")"
rounds=$(sqlite3 "$tmp/pair/kivotra.db" "select value from record_parts where name = 'kivotra-sessions'" |
  grep -o '"userMessage":"[^"]*"' | tr '\n' ' ')
[ "$(sqlite3 "$tmp/pair/kivotra.db" "select count(*) from record_parts where name = 'kivotra-sessions'")" = 1 ] ||
  fail "the two chats should share the one session"
case "$rounds" in
  *'"Start"'*'"First of two"'*'"Second of two"'*) ;;
  *) fail "a round of the two chats is lost: $rounds" ;;
esac
sqlite3 "$tmp/pair/kivotra.db" "select value from record_parts where name = 'kivotra-sessions'" |
  grep -q '"status":"streaming"' && fail "an answer of the two chats is stored unfinished"

# 3. Arguments.
for args in "" "--models" "--json" "--bogus Hi" "Hi there again"; do
  # shellcheck disable=SC2086
  "$kivotra" chat --data-dir "$tmp/data" $args >/dev/null 2>"$tmp/args.err"
  [ $? -eq 2 ] || fail "chat '$args' must be refused with status 2"
done
"$kivotra" chat --data-dir "$tmp/data" --models nope "Hi" >/dev/null 2>"$tmp/nope.err"
[ $? -eq 2 ] && grep -q 'no model configuration with id nope' "$tmp/nope.err" || fail "an unknown model id is named"
echo '{"not": "a list"}' >"$tmp/bad.json"
"$kivotra" chat --model-config "$tmp/bad.json" "Hi" >/dev/null 2>"$tmp/bad.err"
[ $? -eq 2 ] || fail "a model file that is not a list is refused"

# 4. Model files whose ids cannot tell the answers apart are refused.
for models in '[{"id": "x", "name": "A"}, {"id": "x", "name": "B"}]' '[{"name": "no id"}]' '[{"id": "", "name": "empty"}]'; do
  echo "$models" >"$tmp/ids.json"
  "$kivotra" chat --model-config "$tmp/ids.json" "Hi" >/dev/null 2>"$tmp/ids.err"
  [ $? -eq 2 ] && grep -q 'id' "$tmp/ids.err" || fail "model file $models must be refused with status 2: $(cat "$tmp/ids.err")"
done

# 5. Durations read as the cards write them; a stopped answer is "stopped", not an error.
grep -Eq 'first token ([0-9]+ms|[0-9]+\.[0-9]s) · .* total ([0-9]+ms|[0-9]+\.[0-9]s)$' "$tmp/one.txt" \
  || fail "durations as the cards write them: $(cat "$tmp/one.txt")"
cat >"$tmp/slow.json" <<JSON
[{"id": "slow", "name": "Slow", "provider": "openai", "baseUrl": "$base/slow/v1", "apiKey": "k", "model": "m"}]
JSON
"$kivotra" chat --model-config "$tmp/slow.json" --json "Hi" >"$tmp/stopped.json" 2>"$tmp/stopped.err" &
chat_pid=$!
sleep 1.5
kill -INT "$chat_pid"
status=0
wait "$chat_pid" || status=$?
[ "$status" -eq 1 ] || fail "a stopped answer gives exit status 1, got $status"
# (Whether text had arrived by then depends on how busy the machine is; the engine's tests hold
# that a stop keeps it.)
check_json "$tmp/stopped.json" "r.models[0].status === 'stopped' && r.models[0].error === '已停止'" "a stopped answer reports status stopped"

[ "$failures" -eq 0 ] && echo "ok: kivotra chat"
exit "$failures"
