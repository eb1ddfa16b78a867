#!/usr/bin/env bash
# `kivotra invoke` as a user runs it: stream chunks as JSON lines, the result, exit codes.
set -uo pipefail
kivotra=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$("$kivotra" invoke write_log_file '{"logLine":"eins\nzwei"}' --data-dir "$tmp/data" 2>"$tmp/err") \
  || fail "write_log_file exited $?: $(cat "$tmp/err")"
[[ $out == null ]] || fail "write_log_file printed '$out'"
printf 'eins\nzwei\n' | cmp -s - "$tmp/data/logs/app.log" || fail "log file: $(cat -A "$tmp/data/logs/app.log")"

"$kivotra" invoke Write_log_file '{}' >"$tmp/out" 2>"$tmp/err"
[[ $? -eq 1 ]] || fail "unknown command must exit 1"
[[ $(cat "$tmp/err") == "Command Write_log_file not found" ]] || fail "stderr: $(cat "$tmp/err")"
[[ ! -s $tmp/out ]] || fail "nothing on stdout for a failure"

"$kivotra" invoke write_log_file '{"logLine":' >/dev/null 2>"$tmp/err"
[[ $? -eq 2 ]] || fail "unreadable JSON arguments must exit 2"

# A refused connection: the error chunk is printed as a JSON line, then the failure on stderr.
"$kivotra" invoke stream_llm \
  '{"url":"http://127.0.0.1:1/v1/chat/completions","headers":{},"body":"{}","roundId":"r1","llmId":"m1"}' \
  >"$tmp/out" 2>"$tmp/err"
[[ $? -eq 1 ]] || fail "failed stream must exit 1"
line=$(cat "$tmp/out")
[[ $line == '{"roundId":"r1","llmId":"m1","data":"","done":false,"error":"请求失败: '*'"}' ]] \
  || fail "chunk line: $line"
[[ $(cat "$tmp/err") == "请求失败: "* ]] || fail "stderr: $(cat "$tmp/err")"

out=$("$kivotra" invoke cancel_stream '{"key":"r1-m1"}') || fail "cancel_stream failed"
[[ $out == null ]] || fail "cancel_stream printed '$out'"
echo "invoke: ok"
