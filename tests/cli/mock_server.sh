# Sourced by the command-line tests: starts the mock LLM server on a scenario file and sets
# $base to its address; the server stops with the test (call stop_mock from the EXIT trap).
# Needs $mock (the server binary) and $tmp (the test's scratch folder).
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY ALL_PROXY all_proxy
export NO_PROXY='*' no_proxy='*'
mock_pid=
start_mock() { # SCENARIO-FILE
  "$mock" --scenario "$1" >"$tmp/mock.out" 2>"$tmp/mock.err" &
  mock_pid=$!
  base=
  for _ in $(seq 1 100); do
    base=$(head -n 1 "$tmp/mock.out" 2>/dev/null)
    [ -n "$base" ] && return 0
    sleep 0.1
  done
  echo "FAIL: the mock server printed no address"
  cat "$tmp/mock.err"
  exit 1
}
stop_mock() {
  if [ -n "$mock_pid" ]; then kill "$mock_pid" 2>/dev/null; wait "$mock_pid" 2>/dev/null; fi
}
