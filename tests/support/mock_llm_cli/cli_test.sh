#!/usr/bin/env bash
# kivotra_mock_llm as end-to-end tests start it: prints its URL, answers from the scenario file,
# records requests to the record file and over /__mock/requests, and stops on SIGTERM.
set -euo pipefail
program=$1
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

cat >"$work/scenario.json" <<'JSON'
[{"match": {"path": "/v1/chat/completions"}, "reply": {"texts": ["Hel", "lo"], "usage": false}},
 {"status": 401, "body": {"error": {"message": "bad key"}}}]
JSON
"$program" --scenario "$work/scenario.json" --record "$work/requests.json" >"$work/out" &
pid=$!
for _ in $(seq 100); do [[ -s $work/out ]] && break; sleep 0.1; done
url=$(head -1 "$work/out")
[[ $url =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || { echo "no URL printed: '$url'"; exit 1; }

stream=$(curl -s --noproxy '*' "$url/v1/chat/completions" -H 'Authorization: Bearer k' -d '{"model":"m"}')
grep -q '"delta":{"content":"Hel"}' <<<"$stream" || { echo "stream: $stream"; exit 1; }
grep -q '^data: \[DONE\]$' <<<"$stream" || { echo "no [DONE]: $stream"; exit 1; }
status=$(curl -s --noproxy '*' -o /dev/null -w '%{http_code}' "$url/other")
[[ $status == 401 ]] || { echo "status $status"; exit 1; }

grep -q '"authorization": "Bearer k"' "$work/requests.json" || { cat "$work/requests.json"; exit 1; }
recorded=$(curl -s --noproxy '*' "$url/__mock/requests")
[[ $(grep -o '"method"' <<<"$recorded" | wc -l) == 2 ]] || { echo "recorded: $recorded"; exit 1; }

"$program" --scenario "$work/missing.json" 2>"$work/err" && { echo "a missing scenario was accepted"; exit 1; }
grep -q 'cannot read scenario file' "$work/err" || { cat "$work/err"; exit 1; }

kill -TERM "$pid"
wait "$pid"
