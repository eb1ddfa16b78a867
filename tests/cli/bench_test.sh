#!/bin/sh
# `kivotra bench` as a script runs it against the mock LLM server: the JSON lines and the table
# of four endpoints (OpenAI-compatible, Anthropic, one failing, one refusing stream_options),
# --prompts, and the refused arguments. The figures' exactness is the business of the gtests and
# of bench/cli_bench (timing is never asserted here beyond "measured at all").
# Usage: bench_test.sh KIVOTRA_BINARY MOCK_LLM_BINARY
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
  {"match": {"path": "/fast/v1/chat/completions"}, "reply": {"reasoning": ["Hm"], "texts": ["Hello", " there", " you"], "pauseMs": 5}},
  {"match": {"path": "/v1/messages"}, "reply": {"texts": ["你好", "！"], "pauseMs": 5}},
  {"match": {"path": "/bad/v1/chat/completions"}, "status": 500, "body": {"error": {"message": "boom"}}},
  {"match": {"path": "/old/v1/chat/completions", "bodyContains": "stream_options"}, "status": 400, "body": {"error": {"message": "unknown field stream_options"}}},
  {"match": {"path": "/old/v1/chat/completions"}, "reply": {"texts": ["ok"], "usage": false}}
]
JSON
start_mock "$tmp/scenario.json"

cat >"$tmp/models.json" <<JSON
[
  {"id": "fast", "name": "Fast", "provider": "openai", "baseUrl": "$base/fast/v1", "apiKey": "k", "model": "m1", "streamUsage": true},
  {"id": "an", "name": "Anthropic-like", "provider": "anthropic", "baseUrl": "$base", "apiKey": "k", "model": "claude-x"},
  {"id": "bad", "name": "Bad", "provider": "openai", "baseUrl": "$base/bad/v1", "apiKey": "k", "model": "m3"},
  {"id": "old", "name": "Old", "provider": "openai", "baseUrl": "$base/old/v1", "apiKey": "k", "model": "m4", "streamUsage": true}
]
JSON

# node reads one JSON line per model into r (by id); every check is one line of JavaScript.
check_lines() { # FILE EXPRESSION DESCRIPTION
  node -e "
    const lines = require('fs').readFileSync('$1', 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    const r = Object.fromEntries(lines.map((l) => [l.id, l]));
    if (!($2)) { console.log(JSON.stringify(lines, null, 1)); process.exit(1); }" \
    || fail "$3"
}
requests() { node -e "fetch('$base/__mock/requests').then((r) => r.text()).then((t) => process.stdout.write(t))"; }

# 1. JSON lines: one per model, in order; the failing one counted apart; exit status 1.
status=0
"$kivotra" bench --data-dir "$tmp/unused" --model-config "$tmp/models.json" --runs 3 \
  --concurrency 2 --json "Hi" >"$tmp/lines.json" 2>"$tmp/lines.err" || status=$?
[ "$status" -eq 1 ] || fail "a failing model gives exit status 1, got $status: $(cat "$tmp/lines.err")"
check_lines "$tmp/lines.json" "lines.map((l) => l.id).join() === 'fast,an,bad,old'" "one line per model, in order"
check_lines "$tmp/lines.json" "lines.every((l) => ['id','name','model','runs','ok','errors','errorTexts','usageSource','ttftMs','itlMs','outputTps','e2eMs','completionTokens'].every((k) => k in l) && ['ttftMs','itlMs','outputTps','e2eMs'].every((k) => ['p50','p90','p99'].every((p) => p in l[k])))" "every line has every member"
check_lines "$tmp/lines.json" "r.fast.runs === 3 && r.fast.ok === 3 && r.fast.errors === 0 && r.fast.usageSource === 'provider' && r.fast.ttftMs.p50 > 0 && r.fast.itlMs.p50 >= 0 && r.fast.itlMs.p99 >= r.fast.itlMs.p50 && r.fast.outputTps.p50 > 0 && r.fast.e2eMs.p90 >= r.fast.e2eMs.p50 && r.fast.completionTokens === 7" "the OpenAI-compatible model's figures"
check_lines "$tmp/lines.json" "r.an.ok === 3 && r.an.usageSource === 'provider'" "the Anthropic model's figures"
check_lines "$tmp/lines.json" "r.bad.ok === 0 && r.bad.errors === 3 && r.bad.errorTexts.every((t) => t.startsWith('HTTP 500: ')) && r.bad.ttftMs.p50 === null && r.bad.usageSource === null" "failures counted apart, no figures"
check_lines "$tmp/lines.json" "r.old.ok === 3 && r.old.errors === 0 && r.old.usageSource === 'estimate'" "an endpoint refusing stream_options is measured without it"
requests >"$tmp/requests.json"
node -e "
  const all = JSON.parse(require('fs').readFileSync('$tmp/requests.json', 'utf8'));
  const old = all.filter((q) => q.path === '/old/v1/chat/completions');
  const asked = old.filter((q) => q.body.includes('stream_options')).length;
  const fast = all.filter((q) => q.path === '/fast/v1/chat/completions');
  if (old.length > 5 || asked < 1 || asked > 2 || !fast.every((q) => q.body.includes('\"include_usage\":true'))) {
    console.log(old.length, asked); process.exit(1);
  }" || fail "stream_options: asked of every streamUsage model, refused at most once per request in flight"
[ ! -e "$tmp/unused/kivotra.db" ] || fail "bench must not store anything"

# 2. The table; --prompts used in turn.
printf 'first prompt\n\n  second prompt  \n' >"$tmp/prompts.txt"
node -e "fetch('$base/__mock/requests', {method: 'DELETE'})"
"$kivotra" bench --model-config "$tmp/models.json" --models fast --runs 4 --prompts "$tmp/prompts.txt" \
  >"$tmp/table.txt" 2>"$tmp/table.err" || fail "an all-answered run gives exit status 0: $(cat "$tmp/table.err")"
head -n 1 "$tmp/table.txt" | grep -q 'TTFT ms p50/p90/p99.*ITL ms p50/p90/p99.*OUT tok/s p50/p90/p99.*E2E ms p50/p90/p99' \
  || fail "the table's head: $(cat "$tmp/table.txt")"
grep -Eq '^Fast +4/4 +[0-9.]+/[0-9.]+/[0-9.]+ ' "$tmp/table.txt" || fail "the model's row: $(cat "$tmp/table.txt")"
requests >"$tmp/prompted.json"
node -e "
  const all = JSON.parse(require('fs').readFileSync('$tmp/prompted.json', 'utf8'));
  const sent = all.map((q) => JSON.parse(q.body).messages[0].content).sort().join('|');
  if (sent !== 'first prompt|first prompt|second prompt|second prompt') { console.log(sent); process.exit(1); }" \
  || fail "--prompts: each line in turn, trimmed, blank lines skipped"

# 3. Arguments.
for args in "" "--runs 0 Hi" "--runs x Hi" "--concurrency -1 Hi" "--prompts" "--bogus Hi" "Hi again --json more"; do
  # shellcheck disable=SC2086
  "$kivotra" bench --model-config "$tmp/models.json" $args >/dev/null 2>"$tmp/args.err"
  [ $? -eq 2 ] || fail "bench '$args' must be refused with status 2"
done
"$kivotra" bench --model-config "$tmp/models.json" --prompts "$tmp/prompts.txt" Hi >/dev/null 2>&1
[ $? -eq 2 ] || fail "a message and --prompts together are refused"
"$kivotra" bench --model-config "$tmp/models.json" --prompts "$tmp/none.txt" >/dev/null 2>"$tmp/none.err"
[ $? -eq 2 ] && grep -q 'cannot read' "$tmp/none.err" || fail "an unreadable prompts file is named"
"$kivotra" bench --model-config "$tmp/models.json" --models nope Hi >/dev/null 2>"$tmp/nope.err"
[ $? -eq 2 ] && grep -q 'no model configuration with id nope' "$tmp/nope.err" || fail "an unknown model id is named"

[ "$failures" -eq 0 ] && echo "ok: kivotra bench"
exit "$failures"
