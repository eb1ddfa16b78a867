#!/usr/bin/env bash
# The window's benchmark hook, as bench/startup and bench/window use it: the script given with
# --bench-script runs in the page, its bench.report arguments come out on stdout as JSON lines,
# and "done": true closes the window with status 0. The page reports twice, so a window that
# closed at the first report, or printed nothing until it closed, shows. Other modes refuse the
# flag.
#   bench_script_test.sh KIVOTRA_BINARY
set -euo pipefail
kivotra=$1

command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (package xvfb)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/script.js" <<'JS'
(async () => {
  const report = (args) =>
    window.webkit.messageHandlers.kivotra.postMessage(
      JSON.stringify({ call: 'bench.report', args }),
    );
  await report({ step: 1, text: '第一' });
  await report({ done: true, x: 1 });
})();
JS

status=0
timeout 90 xvfb-run -a -s "-screen 0 1440x900x24" \
  "$kivotra" --data-dir "$work/data" --bench-script "$work/script.js" >"$work/out" 2>"$work/err" ||
  status=$?
if ((status != 0)); then
  echo "FAIL: the window ended with status $status" >&2
  cat "$work/err" >&2
  exit 1
fi
expected=$'{"step":1,"text":"第一"}\n{"done":true,"x":1}'
if [[ $(cat "$work/out") != "$expected" ]]; then
  echo "FAIL: stdout is not the two reports:" >&2
  cat "$work/out" >&2
  exit 1
fi

status=0
"$kivotra" serve --bench-script "$work/script.js" --data-dir "$work/data" >/dev/null 2>"$work/err" ||
  status=$?
if ((status != 2)) || ! grep -q -- '--bench-script is for the window only' "$work/err"; then
  echo "FAIL: serve took --bench-script (status $status)" >&2
  cat "$work/err" >&2
  exit 1
fi
echo "ok: two reports on stdout, then a clean close; serve refuses the flag"
