#!/bin/sh
# `kivotra workflow` as a script runs it, against the mock LLM server (which also plays the web
# service of HTTP nodes and tools): the default workflow in text and --json, a graph with every
# kind the executor runs, validation, a failing run, Ctrl-C during a run, import and export
# through a data folder, and arguments that are refused.
# Usage: workflow_test.sh KIVOTRA_BINARY MOCK_LLM_BINARY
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

# The agent's first turn calls both tools, its second one answers.
cat >"$tmp/scenario.json" <<'JSON'
[
  {"match": {"path": "/llm/v1/chat/completions"}, "reply": {"texts": ["Hello", " from", " mock"], "pauseMs": 5}},
  {"match": {"path": "/agent/v1/chat/completions"}, "times": 1,
   "reply": {"toolCalls": [{"id": "call_1", "name": "echo_tool", "arguments": ["{\"note\":", "\"kept\"}"]},
                           {"id": "call_2", "name": "weather", "arguments": ["{\"city\": \"paris\"}"]}]}},
  {"match": {"path": "/agent/v1/chat/completions"}, "reply": {"texts": ["Sunny", " in Paris"]}},
  {"match": {"path": "/slow/v1/chat/completions"}, "reply": {"texts": ["Slowly", " one", " word", " at", " a", " time", " until", " it", " is", " stopped", " by", " the", " user"], "pauseMs": 500}},
  {"match": {"path": "/data"}, "body": {"city": "paris", "count": 3}},
  {"match": {"path": "/weather/paris"}, "body": {"sky": "sunny"}},
  {"match": {"path": "/broken"}, "status": 500, "body": "database down"}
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
  {"id": "m1", "name": "Mock", "provider": "openai", "baseUrl": "$base/llm/v1", "apiKey": "k", "model": "m"},
  {"id": "agent", "name": "Agent", "provider": "openai", "baseUrl": "$base/agent/v1", "apiKey": "k", "model": "m"},
  {"id": "slow", "name": "Slow", "provider": "openai", "baseUrl": "$base/slow/v1", "apiKey": "k", "model": "m"}
]
JSON

# The default workflow as the editor creates it; MODEL is the llm node's model id.
default_workflow() { # MODEL
  cat <<JSON
{
  "id": "wf-default", "name": "默认工作流",
  "nodes": [
    {"id": "n-start", "type": "start", "label": "开始", "x": 80, "y": 180,
     "config": {"inputs": [{"id": "i1", "name": "input", "type": "string", "description": "用户输入", "required": true, "default": ""}]}},
    {"id": "n-llm", "type": "llm", "label": "大模型", "x": 380, "y": 180,
     "config": {"systemPrompt": "你是一个可靠、准确的助手。", "userPrompt": "{{input}}",
                "inputBindings": [{"id": "b1", "name": "input", "source": "input"}],
                "modelConfigId": "$1", "temperature": 0.7, "topP": 0.9, "maxTokens": 2048,
                "outputFormat": "text", "outputSchema": [{"id": "f1", "name": "output", "type": "string", "description": "", "required": true}],
                "outputVariable": "output"}},
    {"id": "n-end", "type": "end", "label": "结束", "x": 680, "y": 180, "config": {"value": "{{result}}"}}
  ],
  "edges": [
    {"id": "e1", "source": "n-start", "target": "n-llm"},
    {"id": "e2", "source": "n-llm", "target": "n-end"}
  ]
}
JSON
}
default_workflow m1 >"$tmp/default.json"
default_workflow "" >"$tmp/nomodel.json"

# node reads the outputs; every check is one line of JavaScript over them.
check_json() { # FILE EXPRESSION DESCRIPTION
  node -e "const r = JSON.parse(require('fs').readFileSync('$1', 'utf8')); if (!($2)) { console.log(JSON.stringify(r, null, 1)); process.exit(1); }" \
    || fail "$3"
}
# Over --json output: `l` the lines read as JSON (null for a line that is not), `r` the last one.
check_lines() { # FILE EXPRESSION DESCRIPTION
  node -e "const l = require('fs').readFileSync('$1', 'utf8').split('\n').filter(s => s !== '').map(s => { try { return JSON.parse(s); } catch { return null; } }); const r = l[l.length - 1] || {}; if (!($2)) { console.log(l.map(x => JSON.stringify(x)).join('\n')); process.exit(1); }" \
    || fail "$3"
}

# 1. The default workflow, as text and as --json.
status=0
"$kivotra" workflow run "$tmp/default.json" --input hello --model-config "$tmp/models.json" \
  --data-dir "$tmp/unused" >"$tmp/default.txt" 2>"$tmp/default.err" || status=$?
[ "$status" -eq 0 ] || fail "the default workflow must run with status 0, got $status: $(cat "$tmp/default.err")"
for label in 开始 大模型 结束; do
  grep -q "▶ $label" "$tmp/default.txt" && grep -q "✓ $label · [0-9]* ms" "$tmp/default.txt" \
    || fail "the text output shows node $label start and end: $(cat "$tmp/default.txt")"
done
grep -qx 'Hello from mock' "$tmp/default.txt" || fail "the text output shows the streamed answer"
tail -n 2 "$tmp/default.txt" | tr '\n' '|' | grep -qx 'output:|Hello from mock|' \
  || fail "the text output ends with the final output: $(cat "$tmp/default.txt")"
check_json "$tmp/requests.json" "r.some(q => q.path === '/llm/v1/chat/completions' && q.body.includes('hello'))" \
  "the run's input reaches the model"
[ ! -e "$tmp/unused/kivotra.db" ] || fail "--model-config must not store anything"

"$kivotra" workflow run "$tmp/default.json" --input hello --model-config "$tmp/models.json" --json \
  --data-dir "$tmp/unused" >"$tmp/default.jsonl" 2>"$tmp/default.err" \
  || fail "the default workflow must run with status 0 with --json: $(cat "$tmp/default.err")"
check_lines "$tmp/default.jsonl" "l.length > 1 && l.every(x => x !== null && typeof x === 'object')" "every --json line is a JSON object"
check_lines "$tmp/default.jsonl" "['n-start','n-llm','n-end'].every(id => ['node-start','node-success'].every(t => l.some(x => x.type === t && x.nodeId === id)))" \
  "node-start and node-success events for each node"
check_lines "$tmp/default.jsonl" "l.some(x => x.type === 'node-output' && x.nodeId === 'n-llm')" "the answer is streamed"
check_lines "$tmp/default.jsonl" "l.some(x => x.type === 'complete')" "a complete event"
check_lines "$tmp/default.jsonl" "r.status === 'success' && r.output === 'Hello from mock' && r.variables.output === 'Hello from mock'" \
  "the last line holds the status, the output and the variables"
check_lines "$tmp/default.jsonl" "Array.isArray(r.runs) && r.runs.map(x => x.nodeId + ':' + x.status).join() === 'n-start:success,n-llm:success,n-end:success'" \
  "the last line holds the node runs in order"

# 2. Every kind the executor runs, in an agent document that brings the tools and the memory.
cat >"$tmp/agent.json" <<JSON
{
  "schema_version": "kivotra.agent.v1", "agent_name": "t",
  "memory": {"variable_config": [{"key": "tone", "value": "brief"}]},
  "tools": [
    {"name": "echo_tool", "description": "Echoes its arguments", "schema": "{\"type\": \"object\", \"properties\": {\"text\": {\"type\": \"string\"}}}", "executor": "echo"},
    {"name": "weather", "description": "Weather of a city", "schema": "{\"type\": \"object\", \"properties\": {\"city\": {\"type\": \"string\"}}, \"required\": [\"city\"]}",
     "executor": "http", "url": "$base/weather/{{city}}", "method": "GET", "headers": {"X-Probe": "1"}}
  ],
  "workflows": [{
    "id": "wf-all", "name": "all kinds",
    "nodes": [
      {"id": "start", "type": "start", "label": "开始", "x": 0, "y": 0,
       "config": {"inputs": [{"id": "i1", "name": "question", "type": "string", "required": true, "default": ""}]}},
      {"id": "input", "type": "input", "label": "输入", "x": 0, "y": 0, "config": {}},
      {"id": "llm", "type": "llm", "label": "大模型", "x": 0, "y": 0,
       "config": {"userPrompt": "{{question}}", "modelConfigId": "m1", "outputVariable": "answer"}},
      {"id": "cond", "type": "condition", "label": "条件分支", "x": 0, "y": 0,
       "config": {"expression": "{{answer}}", "operator": "contains", "value": "mock"}},
      {"id": "var", "type": "variable", "label": "变量赋值", "x": 0, "y": 0,
       "config": {"variable": "greeting", "value": "hi {{question}}"}},
      {"id": "merge", "type": "variable-merge", "label": "变量聚合", "x": 0, "y": 0,
       "config": {"variables": "greeting, answer", "outputVariable": "merged"}},
      {"id": "text", "type": "text-editor", "label": "文本处理", "x": 0, "y": 0,
       "config": {"template": "{{merged.greeting}} / {{answer}}", "outputVariable": "text"}},
      {"id": "plugin", "type": "plugin", "label": "插件", "x": 0, "y": 0,
       "config": {"toolName": "echo_tool", "arguments": "{\"text\": \"{{text}}\"}", "outputVariable": "toolResult"}},
      {"id": "http", "type": "http-request", "label": "HTTP 请求", "x": 0, "y": 0,
       "config": {"method": "GET", "url": "$base/data", "headers": "{}", "body": "", "outputVariable": "response"}},
      {"id": "agent", "type": "react-agent", "label": "智能体", "x": 0, "y": 0,
       "config": {"userPrompt": "Weather in {{response.city}}?", "modelConfigId": "agent", "maxIterations": 3,
                  "toolNames": [], "outputVariable": "agentAnswer"}},
      {"id": "memory", "type": "memory", "label": "记忆", "x": 0, "y": 0, "config": {"action": "summary"}},
      {"id": "out", "type": "output", "label": "输出", "x": 0, "y": 0, "config": {"value": "{{agentAnswer}}"}},
      {"id": "note", "type": "comment", "label": "注释", "x": 0, "y": 0, "config": {}},
      {"id": "end", "type": "end", "label": "结束", "x": 0, "y": 0, "config": {"value": "{{text}}"}},
      {"id": "never", "type": "output", "label": "未走分支", "x": 0, "y": 0, "config": {"value": "wrong"}}
    ],
    "edges": [
      {"id": "e1", "source": "start", "target": "input"},
      {"id": "e2", "source": "input", "target": "llm"},
      {"id": "e3", "source": "llm", "target": "cond"},
      {"id": "e4", "source": "cond", "target": "var", "sourceHandle": "true", "label": "是"},
      {"id": "e5", "source": "cond", "target": "never", "sourceHandle": "false", "label": "否"},
      {"id": "e6", "source": "var", "target": "merge"},
      {"id": "e7", "source": "merge", "target": "text"},
      {"id": "e8", "source": "text", "target": "plugin"},
      {"id": "e9", "source": "plugin", "target": "http"},
      {"id": "e10", "source": "http", "target": "agent"},
      {"id": "e11", "source": "agent", "target": "memory"},
      {"id": "e12", "source": "memory", "target": "out"},
      {"id": "e13", "source": "out", "target": "note"},
      {"id": "e14", "source": "note", "target": "end"}
    ]
  }]
}
JSON
"$kivotra" workflow run "$tmp/agent.json" --input '{"question": "weather?"}' --model-config "$tmp/models.json" \
  --json --data-dir "$tmp/unused" >"$tmp/agent.jsonl" 2>"$tmp/agent.err" \
  || fail "the graph of every kind must run with status 0: $(cat "$tmp/agent.err"; tail -n 1 "$tmp/agent.jsonl")"
check_lines "$tmp/agent.jsonl" "r.status === 'success'" "the graph of every kind succeeds"
check_lines "$tmp/agent.jsonl" "r.runs.map(x => x.nodeId).join() === 'start,input,llm,cond,var,merge,text,plugin,http,agent,memory,out,note,end'" \
  "every node runs once, along the condition's true branch"
check_lines "$tmp/agent.jsonl" "r.variables.text === 'hi weather? / Hello from mock' && r.output === 'hi weather? / Hello from mock'" \
  "variable, variable-merge and text-editor values reach the end"
check_lines "$tmp/agent.jsonl" "r.variables.toolResult.ok === true && r.variables.toolResult.tool === 'echo_tool' && r.variables.toolResult.arguments.text === 'hi weather? / Hello from mock'" \
  "the plugin node calls the echo tool"
check_lines "$tmp/agent.jsonl" "r.variables.response.city === 'paris' && r.variables.response.count === 3" "the http-request node reads the JSON answer"
check_lines "$tmp/agent.jsonl" "r.variables.agentAnswer === 'Sunny in Paris' && r.runs.find(x => x.nodeId === 'out').output === 'Sunny in Paris'" \
  "the react-agent answer after its tool turn"
check_lines "$tmp/agent.jsonl" "l.some(x => x.type === 'node-output' && x.nodeId === 'agent' && /\[tool:weather\] .*sunny/.test(x.value) && /\[tool:echo_tool\] .*kept/.test(x.value))" \
  "the agent's tool results are streamed"
check_lines "$tmp/agent.jsonl" "JSON.stringify(r.runs.find(x => x.nodeId === 'memory').output) === JSON.stringify([{key: 'tone', value: 'brief'}])" \
  "the memory node gives the agent's memory variables"
check_json "$tmp/requests.json" "r.some(q => q.path === '/weather/paris' && q.headers['x-probe'] === '1')" "the http tool sends its request"

# 3. Validation.
status=0
"$kivotra" workflow validate "$tmp/nomodel.json" --model-config "$tmp/models.json" \
  --data-dir "$tmp/unused" >"$tmp/validate.out" 2>"$tmp/validate.err" || status=$?
[ "$status" -eq 1 ] || fail "a workflow with problems validates with status 1, got $status"
[ "$(cat "$tmp/validate.out")" = "大模型 未选择模型。" ] || fail "the problem is printed: $(cat "$tmp/validate.out")"
status=0
"$kivotra" workflow validate "$tmp/default.json" --model-config "$tmp/models.json" \
  --data-dir "$tmp/unused" >"$tmp/valid.out" 2>"$tmp/valid.err" || status=$?
[ "$status" -eq 0 ] && [ ! -s "$tmp/valid.out" ] || fail "a valid workflow prints nothing, status 0 (got $status): $(cat "$tmp/valid.out")"
echo 'nodes: not json' >"$tmp/notjson.json"
status=0
"$kivotra" workflow validate "$tmp/notjson.json" --data-dir "$tmp/unused" >"$tmp/notjson.out" 2>"$tmp/notjson.err" || status=$?
[ "$status" -eq 2 ] && grep -qF '无法导入：文件不是有效的工作流 JSON。' "$tmp/notjson.err" \
  || fail "a file that is not JSON is refused with status 2 (got $status): $(cat "$tmp/notjson.err")"

# 4. A failing run: its message on stderr, status 1.
cat >"$tmp/broken.json" <<JSON
{"id": "wf-broken", "name": "broken",
 "nodes": [{"id": "s", "type": "start", "label": "开始", "x": 0, "y": 0, "config": {"inputs": []}},
           {"id": "h", "type": "http-request", "label": "HTTP 请求", "x": 0, "y": 0, "config": {"url": "$base/broken"}},
           {"id": "e", "type": "end", "label": "结束", "x": 0, "y": 0, "config": {}}],
 "edges": [{"id": "e1", "source": "s", "target": "h"}, {"id": "e2", "source": "h", "target": "e"}]}
JSON
status=0
"$kivotra" workflow run "$tmp/broken.json" --model-config "$tmp/models.json" --data-dir "$tmp/unused" \
  >"$tmp/broken.out" 2>"$tmp/broken.err" || status=$?
[ "$status" -eq 1 ] || fail "a failing run gives status 1, got $status"
grep -qF 'HTTP 500: database down' "$tmp/broken.err" || fail "the failure is on stderr: $(cat "$tmp/broken.err")"
grep -q '✗ HTTP 请求' "$tmp/broken.out" || fail "the failing node is shown: $(cat "$tmp/broken.out")"

# 5. Ctrl-C while the model streams (the node has no model: --model chooses the slow one). The
# first streamed piece arrives through the event loop, so by then the run waits there and Ctrl-C
# is the command's to handle: a clean cancellation, reported on the last line.
"$kivotra" workflow run "$tmp/nomodel.json" --input hi --model slow --model-config "$tmp/models.json" \
  --json --data-dir "$tmp/unused" >"$tmp/stopped.jsonl" 2>"$tmp/stopped.err" &
run_pid=$!
for _ in $(seq 1 200); do
  grep -q '"node-output"' "$tmp/stopped.jsonl" 2>/dev/null && break
  sleep 0.05
done
grep -q '"node-output"' "$tmp/stopped.jsonl" || fail "the slow run streams: $(cat "$tmp/stopped.jsonl" "$tmp/stopped.err")"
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
check_lines "$tmp/stopped.jsonl" "r.status === 'cancelled' && !l.some(x => x && x.type === 'complete')" "the run is cancelled cleanly"

# 6. Import into a data folder, export in both formats.
status=0
id=$("$kivotra" workflow import "$tmp/default.json" --data-dir "$tmp/data" 2>"$tmp/import.err") || status=$?
[ "$status" -eq 0 ] && [ -n "$id" ] || fail "import prints an id with status 0 (got $status): $(cat "$tmp/import.err")"
"$kivotra" workflow export "$id" --data-dir "$tmp/data" -o "$tmp/out.json" 2>"$tmp/export.err" \
  || fail "export of the imported workflow: $(cat "$tmp/export.err")"
node -e "
  const fs = require('fs');
  const given = JSON.parse(fs.readFileSync('$tmp/default.json', 'utf8'));
  const out = JSON.parse(fs.readFileSync('$tmp/out.json', 'utf8'));
  const same = out && !Array.isArray(out) && typeof out === 'object' &&
    JSON.stringify(out.nodes) === JSON.stringify(given.nodes) && JSON.stringify(out.edges) === JSON.stringify(given.edges);
  if (!same) { console.log(JSON.stringify(out, null, 1)); process.exit(1); }" \
  || fail "the own format holds the imported nodes and edges"
"$kivotra" workflow export "$id" --format sorvane --data-dir "$tmp/data" -o "$tmp/sorvane.json" 2>"$tmp/sorvane.err" \
  || fail "export as Sorvane: $(cat "$tmp/sorvane.err")"
check_json "$tmp/sorvane.json" "r.schema.nodes.length === 3 && r.schema.nodes.every(n => /^[0-9]+$/.test(n.type)) && r.schema.nodes[0].type === '15' && r.schema.nodes[2].type === '16'" \
  "the Sorvane document names kinds by numbers"
"$kivotra" workflow export "$id" --data-dir "$tmp/data" >"$tmp/stdout.json" 2>"$tmp/stdout.err" \
  && [ "$(cat "$tmp/stdout.json")" = "$(cat "$tmp/out.json")" ] \
  || fail "export without -o writes the same document to stdout"
status=0
"$kivotra" workflow export no-such-id --data-dir "$tmp/data" >/dev/null 2>"$tmp/unknown.err" || status=$?
[ "$status" -eq 1 ] && grep -q 'no-such-id' "$tmp/unknown.err" || fail "export of an unknown id gives status 1 (got $status)"

# 7. Arguments.
for args in "" "run" "frobnicate x" "run $tmp/default.json --bogus" "run $tmp/default.json extra" \
  "validate $tmp/default.json --json" "export x --format xml" "import $tmp/default.json -o y.json" \
  "run $tmp/missing.json --model-config $tmp/models.json" \
  "run $tmp/default.json --model nope --model-config $tmp/models.json"; do
  # shellcheck disable=SC2086
  "$kivotra" workflow $args --data-dir "$tmp/unused" >/dev/null 2>"$tmp/args.err"
  [ $? -eq 2 ] || fail "workflow '$args' must be refused with status 2"
done

[ "$failures" -eq 0 ] && echo "ok: kivotra workflow"
exit "$failures"
