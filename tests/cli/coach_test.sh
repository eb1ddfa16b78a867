#!/bin/sh
# `kivotra coach run` as a script runs it, against the mock LLM server, whose coach model answers
# as optimizer or judge by what it is asked: a task file in text and --json, a task that cannot
# start, an optimizer that loses a variable, a stored task run and then continued, Ctrl-C during
# a run, and arguments that are refused.
# Usage: coach_test.sh KIVOTRA_BINARY MOCK_LLM_BINARY
set -u
kivotra=$1
mock=$2
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY='*' no_proxy='*'
tmp=$(mktemp -d)
mock_pid=
run_pid=
cleanup() {
  if [ -n "$run_pid" ]; then kill "$run_pid" 2>/dev/null; wait "$run_pid" 2>/dev/null; fi
  if [ -n "$mock_pid" ]; then kill "$mock_pid" 2>/dev/null; wait "$mock_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The optimizer proposes P1 after the baseline; P0's answer scores 0.5, P1's scores 1. The coach
# "lossy" proposes a prompt without {{city}}.
cat >"$tmp/scenario.json" <<'JSON'
[
  {"match": {"model": "coach", "bodyContains": "提示词优化器"},
   "reply": {"texts": ["{\"analysis\": \"更具体\", \"improvedPrompt\": \"P1 {{city}} 更好\"}"]}},
  {"match": {"model": "lossy", "bodyContains": "提示词优化器"},
   "reply": {"texts": ["{\"analysis\": \"删掉变量\", \"improvedPrompt\": \"P1 没有变量\"}"]}},
  {"match": {"bodyContains": "答零"}, "reply": {"texts": ["{\"score\": 0.5, \"passed\": false, \"reason\": \"一般\"}"]}},
  {"match": {"bodyContains": "答一"}, "reply": {"texts": ["{\"score\": 1, \"passed\": true, \"reason\": \"好\"}"]}},
  {"match": {"model": "student", "bodyContains": "P0 北京"}, "reply": {"texts": ["答", "零"]}},
  {"match": {"model": "student", "bodyContains": "P1 北京"}, "reply": {"texts": ["答", "一"]}},
  {"match": {"model": "slow"}, "reply": {"texts": ["慢", "慢", "地", "答", "着", "直", "到", "被", "停", "下"], "pauseMs": 500}}
]
JSON
"$mock" --scenario "$tmp/scenario.json" --record "$tmp/requests.json" >"$tmp/mock.out" 2>"$tmp/mock.err" &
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
  {"id": "coach", "name": "Coach", "provider": "openai", "baseUrl": "$base/v1", "apiKey": "k", "model": "coach"},
  {"id": "lossy", "name": "Lossy", "provider": "openai", "baseUrl": "$base/v1", "apiKey": "k", "model": "lossy"},
  {"id": "student", "name": "Student", "provider": "openai", "baseUrl": "$base/v1", "apiKey": "k", "model": "student"},
  {"id": "slow", "name": "Slow", "provider": "openai", "baseUrl": "$base/v1", "apiKey": "k", "model": "slow"}
]
JSON

task() { # ID COACH STUDENT PROMPT
  cat <<JSON
{"id": "$1", "name": "天气", "promptTemplate": "$4", "coachModelId": "$2", "studentModelIds": ["$3"],
 "maxIterations": 2, "targetAccuracy": 0.8,
 "cases": [{"id": "c1", "name": "用例一", "enabled": true, "messages": [
   {"id": "m1", "role": "user", "content": "天气 {{city}}", "variable": {"city": "北京"}},
   {"id": "m2", "role": "assistant", "content": "晴"}]}]}
JSON
}
task t1 coach student "P0 {{city}}" >"$tmp/task.json"
task t2 coach student "  " >"$tmp/blank.json"
task t3 lossy student "P0 {{city}}" >"$tmp/lossy.json"
task t4 coach slow "P0 {{city}}" >"$tmp/slow.json"

check_lines() { # FILE EXPRESSION DESCRIPTION — `l` the lines read as JSON, `r` the last one
  node -e "const l = require('fs').readFileSync('$1', 'utf8').split('\n').filter(s => s !== '').map(s => { try { return JSON.parse(s); } catch { return null; } }); const r = l[l.length - 1] || {}; if (!($2)) { console.log(l.map(x => JSON.stringify(x)).join('\n')); process.exit(1); }" \
    || fail "$3"
}

# 1. A task file, shown as text: each round as it is scored, then the best prompt.
status=0
"$kivotra" coach run --task-file "$tmp/task.json" --model-config "$tmp/models.json" \
  --data-dir "$tmp/unused" >"$tmp/run.txt" 2>"$tmp/run.err" || status=$?
[ "$status" -eq 0 ] || fail "a run that ends done gives status 0, got $status: $(cat "$tmp/run.err")"
grep -qxF 'round 0 · mean 0.500 · 0/1 passed · best' "$tmp/run.txt" || fail "round 0 is shown: $(cat "$tmp/run.txt")"
grep -qxF 'round 1 · mean 1.000 · 1/1 passed · best' "$tmp/run.txt" || fail "round 1 is shown: $(cat "$tmp/run.txt")"
tail -n 2 "$tmp/run.txt" | tr '\n' '|' | grep -qxF 'done · best: round 1, mean 1.000|P1 {{city}} 更好|' \
  || fail "the run ends with the best prompt: $(cat "$tmp/run.txt")"
[ ! -e "$tmp/unused/kivotra.db" ] || fail "a task file run must not store anything"
grep -qF '[Coach-Student]' "$tmp/unused/logs/app.log" && grep -qF '[Coach-Self]' "$tmp/unused/logs/app.log" \
  || fail "the model calls are logged with their labels"

# 2. The same with --json: each finished round a line, then the task.
"$kivotra" coach run --task-file "$tmp/task.json" --model-config "$tmp/models.json" --json \
  --data-dir "$tmp/unused" >"$tmp/run.jsonl" 2>"$tmp/run.err" \
  || fail "the --json run gives status 0: $(cat "$tmp/run.err")"
check_lines "$tmp/run.jsonl" "l.length === 3 && l.every(x => x !== null)" "two rounds and the task, each a JSON line"
check_lines "$tmp/run.jsonl" "l[0].iterationNumber === 0 && l[0].score === 0.5 && l[0].improvedPrompt === 'P1 {{city}} 更好' && l[0].analysis === '更具体'" \
  "the baseline line holds its score and the candidate"
check_lines "$tmp/run.jsonl" "l[1].iterationNumber === 1 && l[1].isBest === true && l[1].caseEvaluations[0].output === '答一'" \
  "the second round holds its evaluation"
check_lines "$tmp/run.jsonl" "r.id === 't1' && r.status === 'done' && r.bestIteration === 1 && r.iterations.length === 2" \
  "the last line is the task"

# 3. A task that cannot start, and an optimizer that drops a variable: status 1, the message on
# stderr.
status=0
"$kivotra" coach run --task-file "$tmp/blank.json" --model-config "$tmp/models.json" \
  --data-dir "$tmp/unused" >"$tmp/blank.out" 2>"$tmp/blank.err" || status=$?
[ "$status" -eq 1 ] && grep -qF '请输入需要优化的系统提示词。' "$tmp/blank.err" \
  || fail "a task without a prompt gives status 1 and its problem (got $status): $(cat "$tmp/blank.err")"
status=0
"$kivotra" coach run --task-file "$tmp/lossy.json" --model-config "$tmp/models.json" \
  --data-dir "$tmp/unused" >"$tmp/lossy.out" 2>"$tmp/lossy.err" || status=$?
[ "$status" -eq 1 ] && grep -qF '候选提示词丢失变量：{{city}}' "$tmp/lossy.err" \
  || fail "a lost variable ends the run with status 1 (got $status): $(cat "$tmp/lossy.err")"
grep -qxF 'round 0 · mean 0.500 · 0/1 passed · best' "$tmp/lossy.out" || fail "the failed run shows its round"

# 4. A stored task: run, then continued (round 2 evaluates round 1's prompt again, as a tie).
mkdir -p "$tmp/data"
sqlite3 "$tmp/data/kivotra.db" \
  "create table records (name text primary key not null, value text not null, updated_at integer not null);
   insert into records values ('kivotra-config', '{\"state\":{\"configs\":$(tr -d '\n' <"$tmp/models.json")},\"version\":0}', 0);
   insert into records values ('kivotra-coach', '{\"state\":{\"sessions\":[$(tr -d '\n' <"$tmp/task.json")],\"currentSessionId\":\"t1\"},\"version\":3}', 0);"
"$kivotra" coach run t1 --data-dir "$tmp/data" >"$tmp/stored.txt" 2>"$tmp/stored.err" \
  || fail "the stored task runs with status 0: $(cat "$tmp/stored.err")"
stored=$(sqlite3 "$tmp/data/kivotra.db" "select value from record_parts where name = 'kivotra-coach'")
case "$stored" in
  *'"bestIteration":1,"status":"done"'*) ;;
  *) fail "the run is stored: $stored" ;;
esac
"$kivotra" coach run t1 --json --data-dir "$tmp/data" >"$tmp/continued.jsonl" 2>"$tmp/continued.err" \
  || fail "the continued run gives status 0: $(cat "$tmp/continued.err")"
check_lines "$tmp/continued.jsonl" "l.length === 2 && l[0].iterationNumber === 2 && l[0].promptTemplate === 'P1 {{city}} 更好' && l[0].isBest === false" \
  "continuing evaluates the last round's prompt again as round 2"
check_lines "$tmp/continued.jsonl" "r.iterations.length === 3 && r.status === 'done' && r.bestIteration === 1" \
  "the continued task keeps its best round"
status=0
"$kivotra" coach run no-such-task --data-dir "$tmp/data" >/dev/null 2>"$tmp/unknown.err" || status=$?
[ "$status" -eq 2 ] && grep -q 'no-such-task' "$tmp/unknown.err" || fail "an unknown task gives status 2 (got $status)"

# 5. Ctrl-C while a run model answers: the run stops as the page's stop does, status 130.
"$kivotra" coach run --task-file "$tmp/slow.json" --model-config "$tmp/models.json" --json \
  --data-dir "$tmp/unused" >"$tmp/stopped.jsonl" 2>"$tmp/stopped.err" &
run_pid=$!
for _ in $(seq 1 200); do
  grep -q '"model": "slow"' "$tmp/requests.json" 2>/dev/null && break
  sleep 0.05
done
grep -q '"model": "slow"' "$tmp/requests.json" || fail "the slow model is asked"
kill -INT "$run_pid"
for _ in $(seq 1 100); do
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$run_pid" 2>/dev/null; then
  fail "Ctrl-C must end the run within a few seconds"
  kill "$run_pid"
fi
status=0
wait "$run_pid" || status=$?
run_pid=
[ "$status" -eq 130 ] || fail "Ctrl-C gives status 130, got $status"
check_lines "$tmp/stopped.jsonl" "r.status === 'stopped' && r.iterations.length === 1" "the task is stopped in its first round"

# 6. Arguments.
for args in "" "run" "frobnicate" "run a b" "run t1 --bogus" "run --task-file $tmp/task.json" \
  "run t1 --task-file $tmp/task.json --model-config $tmp/models.json" \
  "run --task-file $tmp/missing.json --model-config $tmp/models.json" \
  "run --task-file $tmp/models.json --model-config $tmp/models.json"; do
  # shellcheck disable=SC2086
  "$kivotra" coach $args --data-dir "$tmp/data" >/dev/null 2>"$tmp/args.err"
  [ $? -eq 2 ] || fail "coach '$args' must be refused with status 2: $(cat "$tmp/args.err")"
done

[ "$failures" -eq 0 ] && echo "ok: kivotra coach"
exit "$failures"
