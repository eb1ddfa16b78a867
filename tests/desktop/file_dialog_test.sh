#!/usr/bin/env bash
# The window's open and save dialogs, driven as a user drives them: the page asks the host to
# save a text, GTK's save dialog comes up with the suggested name, a path is typed and Enter
# pressed; then an open dialog reads the same file back; a third dialog is cancelled with
# Escape. The page's script reports what its calls answered.
#   file_dialog_test.sh KIVOTRA_BINARY
set -euo pipefail
kivotra=$1

for tool in xvfb-run xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (packages xvfb, xdotool)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/out"

cat >"$work/script.js" <<'JS'
(async () => {
  const call = async (name, args) => {
    try {
      const text = await window.webkit.messageHandlers.kivotra.postMessage(
        JSON.stringify({ call: name, args }),
      );
      return { ok: JSON.parse(text) };
    } catch (error) {
      return { failed: String(error && error.message ? error.message : error) };
    }
  };
  const report = (args) =>
    window.webkit.messageHandlers.kivotra.postMessage(
      JSON.stringify({ call: 'bench.report', args }),
    );
  const saved = await call('host.saveFile', {
    suggestedName: '../客服.agent.json',
    text: '{\n  "agent_name": "客服"\n}',
    title: '导出测试',
  });
  await report({ step: 'save', saved });
  const opened = await call('host.openFile', { title: '导入测试', extensions: ['.json'] });
  await report({ step: 'open', opened });
  const cancelled = await call('host.openFile', { title: '取消测试', extensions: [] });
  await report({ step: 'cancel', cancelled, done: true });
})();
JS

# Runs in the X server of the window: waits for a dialog by its title, then types into it.
cat >"$work/drive.sh" <<'SH'
#!/usr/bin/env bash
set -euo pipefail
target=$1
# Waits for the dialog titled $1 and gives it the focus; prints its window id. Searching while
# other windows come and go can fail (BadWindow), so it tries again rather than giving up. No
# window manager runs: the dialog gets the focus from xdotool, and keys go in through XTEST (GTK
# ignores keys sent to a window as synthetic events).
dialog() {
  local id
  for _ in $(seq 1 300); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1) || true
    if [[ -n $id ]] && xdotool windowfocus --sync "$id" 2>/dev/null; then
      sleep 1 # the dialog lays out its fields before it takes keys
      xdotool windowfocus --sync "$id" 2>/dev/null || true
      echo "$id"
      return 0
    fi
    sleep 0.2
  done
  echo "no dialog \"$1\" came up" >&2
  return 1
}

dialog 导出测试 >/dev/null
# The name field has focus with the suggested name in it: replace it with a whole path.
xdotool key ctrl+a
xdotool type --delay 20 "$target"
xdotool key Return

dialog 导入测试 >/dev/null
xdotool key ctrl+l
xdotool type --delay 20 "$target"
xdotool key Return

dialog 取消测试 >/dev/null
xdotool key Escape
SH
chmod +x "$work/drive.sh"

cat >"$work/session.sh" <<'SH'
#!/usr/bin/env bash
"$3" "$4" &
"$1" --data-dir "$2/data" --bench-script "$2/script.js" >"$2/stdout" 2>"$2/stderr"
SH
chmod +x "$work/session.sh"

status=0
# The file chooser keeps its settings in dconf; a test leaves the developer's own alone.
HOME="$work/home" GSETTINGS_BACKEND=memory timeout 90 xvfb-run -a -s "-screen 0 1440x900x24" \
  "$work/session.sh" "$kivotra" "$work" "$work/drive.sh" "$work/out/saved.json" || status=$?
if ((status != 0)); then
  echo "FAIL: the window ended with status $status" >&2
  cat "$work/stderr" "$work/stdout" >&2
  exit 1
fi

expected_text=$'{\n  "agent_name": "客服"\n}'
fail() {
  echo "FAIL: $1" >&2
  cat "$work/stdout" >&2
  exit 1
}
[[ -f "$work/out/saved.json" ]] || fail "nothing was written where the save dialog was told"
[[ $(cat "$work/out/saved.json") == "$expected_text" ]] || fail "the saved file differs"
python3 - "$work/stdout" "$work/out/saved.json" "$expected_text" <<'PY' || fail "the answers differ"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
steps = {l["step"]: l for l in lines}
assert steps["save"]["saved"] == {"ok": {"path": sys.argv[2]}}, steps["save"]
assert steps["open"]["opened"] == {"ok": {"name": "saved.json", "text": sys.argv[3]}}, steps["open"]
assert steps["cancel"]["cancelled"] == {"ok": None}, steps["cancel"]
PY
echo "ok: saved through GTK's save dialog, read back through its open dialog, a cancel answers null"
