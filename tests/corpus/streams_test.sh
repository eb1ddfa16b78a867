#!/usr/bin/env bash
# The hostile-stream corpus: every file in streams/ is a mock LLM scenario (100 MB lines, bytes
# that are no UTF-8, NUL bytes, JSON nested 100,000 deep, endless and silent streams, bodies cut
# mid-event, bodies past the size limit) with what the program must make of it. Each case runs
# `kivotra chat --json` (or `kivotra invoke workflow_http_request`) against the mock server and
# must give the expected outcome, without a crash, within a time limit and under a memory cap.
#
# A case file: {"about", "run": {"via": "chat" | "http", "provider": "openai" | "anthropic",
# "interruptAfterMs": N (Ctrl+C after that long)}, "expect": {"status": "done" | "error" |
# "stopped", "content" | "contentStartsWith", "error" | "errorStartsWith", "bodyBytes"},
# "scenarios": [the mock server's entries]}.
# Usage: streams_test.sh KIVOTRA_BINARY MOCK_LLM_BINARY [CASE_NAME…]
set -uo pipefail
kivotra=$1
mock=$2
shift 2
corpus=$(cd "$(dirname "$0")/streams" && pwd)
rss_cap_kb=$((300 * 1024))
time_limit_s=60
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY='*' no_proxy='*'
tmp=$(mktemp -d)
mock_pid=
stop_mock() {
  if [ -n "$mock_pid" ]; then kill "$mock_pid" 2>/dev/null; wait "$mock_pid" 2>/dev/null; fi
  mock_pid=
}
trap 'stop_mock; [ -n "${KEEP_CORPUS_OUTPUT:-}" ] || rm -rf "$tmp"' EXIT INT TERM
failures=0
fail() { echo "FAIL [$name]: $*"; failures=$((failures + 1)); }

# One value of a JSON file, read by node ("" when it is missing).
json_value() { # FILE EXPRESSION
  node -e "const c = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8')); const v = ($2); process.stdout.write(v === undefined || v === null ? '' : String(v));" "$1"
}

# Checks every member of the case's "expect" against the program's output.
check_outcome() { # CASE OUTPUT ERROR_OUTPUT VIA
  node - "$@" <<'JS'
const fs = require('fs');
const [caseFile, outFile, errFile, via] = process.argv.slice(2);
const expect = JSON.parse(fs.readFileSync(caseFile, 'utf8')).expect;
const stdout = fs.readFileSync(outFile, 'utf8');
const stderr = fs.readFileSync(errFile, 'utf8').trim();
let got;
if (via === 'chat') {
  const answer = JSON.parse(stdout).models[0];
  got = { status: answer.status, content: answer.content, error: answer.error ?? '' };
} else if (stdout.trim()) {
  const result = JSON.parse(stdout);
  got = { status: 'done', content: '', error: '', bodyBytes: Buffer.byteLength(result.body) };
} else {
  got = { status: 'error', content: '', error: stderr };
}
const short = (text) => JSON.stringify(text.length > 120 ? text.slice(0, 120) + '…' : text);
const problems = [];
if (got.status !== expect.status) problems.push(`status ${got.status}, expected ${expect.status}`);
if ('content' in expect && got.content !== expect.content)
  problems.push(`content ${short(got.content)}, expected ${short(expect.content)}`);
if ('contentStartsWith' in expect && !got.content.startsWith(expect.contentStartsWith))
  problems.push(`content ${short(got.content)} does not start with ${short(expect.contentStartsWith)}`);
if ('error' in expect && got.error !== expect.error)
  problems.push(`error ${short(got.error)}, expected ${short(expect.error)}`);
if ('errorStartsWith' in expect && !got.error.startsWith(expect.errorStartsWith))
  problems.push(`error ${short(got.error)} does not start with ${short(expect.errorStartsWith)}`);
if ('bodyBytes' in expect && got.bodyBytes !== expect.bodyBytes)
  problems.push(`body of ${got.bodyBytes} bytes, expected ${expect.bodyBytes}`);
if (problems.length) {
  console.log(problems.join('; '));
  process.exit(1);
}
JS
}

cases=()
if [ $# -gt 0 ]; then
  for wanted in "$@"; do cases+=("$corpus/$wanted.json"); done
else
  cases=("$corpus"/*.json)
fi

for case_file in "${cases[@]}"; do
  name=$(basename "$case_file" .json)
  dir="$tmp/$name"
  mkdir -p "$dir"
  "$mock" --scenario "$case_file" >"$dir/mock.out" 2>"$dir/mock.err" &
  mock_pid=$!
  base=
  for _ in $(seq 1 100); do
    base=$(head -n 1 "$dir/mock.out" 2>/dev/null)
    [ -n "$base" ] && break
    sleep 0.1
  done
  if [ -z "$base" ]; then
    fail "the mock server printed no address: $(cat "$dir/mock.err")"
    stop_mock
    continue
  fi

  via=$(json_value "$case_file" "c.run.via")
  provider=$(json_value "$case_file" "c.run.provider || 'openai'")
  interrupt_ms=$(json_value "$case_file" "c.run.interruptAfterMs")
  # Ctrl+C after a while: the inner timeout sends SIGINT; the outer one ends a program that hangs.
  interrupt=()
  if [ -n "$interrupt_ms" ]; then
    interrupt=(timeout -s INT "$(node -e "console.log($interrupt_ms / 1000)")")
  fi
  if [ "$via" = chat ]; then
    # The OpenAI-compatible path ends in /v1/chat/completions, the Anthropic one in /v1/messages.
    base_url=$base/v1
    [ "$provider" = anthropic ] && base_url=$base
    cat >"$dir/models.json" <<JSON
[{"id": "m", "name": "Hostile", "provider": "$provider", "baseUrl": "$base_url", "apiKey": "k", "model": "m"}]
JSON
    command=("$kivotra" chat --data-dir "$dir/data" --model-config "$dir/models.json" --json "Hi")
  else
    command=("$kivotra" invoke workflow_http_request --data-dir "$dir/data"
      "{\"url\": \"$base/file\", \"method\": \"GET\", \"headers\": {}, \"body\": null}")
  fi
  status=0
  /usr/bin/time -f %M -o "$dir/rss" timeout -k 5 "$time_limit_s" "${interrupt[@]}" "${command[@]}" \
    >"$dir/out" 2>"$dir/err" || status=$?
  stop_mock

  if [ -z "$interrupt_ms" ] && [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
    fail "exit status $status (a crash or the time limit of ${time_limit_s}s): $(tail -c 400 "$dir/err")"
    continue
  fi
  rss_kb=$(tail -n 1 "$dir/rss")
  if ! [ "$rss_kb" -lt "$rss_cap_kb" ] 2>/dev/null; then
    fail "peak memory ${rss_kb} kB, over the cap of ${rss_cap_kb} kB"
  fi
  if problem=$(check_outcome "$case_file" "$dir/out" "$dir/err" "$via" 2>&1); then
    echo "ok [$name]: peak memory $((rss_kb / 1024)) MB"
  else
    fail "$problem"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "corpus.streams: $failures of ${#cases[@]} cases failed"
  exit 1
fi
echo "corpus.streams: ${#cases[@]} cases ok"
