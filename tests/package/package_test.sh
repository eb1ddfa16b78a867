#!/usr/bin/env bash
# The Debian package as a user gets it: scripts/package.sh builds it from the program under
# test, `dpkg -x` unpacks it into a scratch root (no container, nothing installed), and the
# unpacked program must start: --version, --help, invoke, and the window under Xvfb with its
# title, its WM_CLASS (the desktop entry's StartupWMClass) and its icon from the package's icon
# theme. The desktop entry and the AppStream metainfo must validate; the control file must
# declare the libraries the program links, and apt must find them (a simulated install).
#   package_test.sh KIVOTRA_BINARY SOURCE_DIR
set -uo pipefail
kivotra=$1
source_dir=$2
if [[ ${3:-} != --inner ]]; then
  for tool in dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev rsvg-convert:librsvg2-bin \
    desktop-file-validate:desktop-file-utils appstreamcli:appstream xvfb-run:xvfb \
    xdotool:xdotool xprop:x11-utils; do
    command -v "${tool%%:*}" >/dev/null || { echo "${tool%%:*} is missing (package ${tool#*:})" >&2; exit 1; }
  done
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$0" "$kivotra" "$source_dir" --inner
fi
export NO_AT_BRIDGE=1
work=$(mktemp -d)
window_pid=
cleanup() {
  [[ -n $window_pid ]] && { kill -TERM "$window_pid" 2>/dev/null; wait "$window_pid" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
id=com.kivotra.app

deb=$("$source_dir/scripts/package.sh" --binary "$kivotra" --out "$work/out") ||
  { echo "FAIL: scripts/package.sh failed"; exit 1; }
[[ -f $deb ]] || { echo "FAIL: no package at '$deb'"; exit 1; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# The control file: the name, and a dependency on each library the program links.
dpkg-deb --field "$deb" Package Version Architecture Maintainer Depends >"$work/control"
depends=$(dpkg-deb --field "$deb" Depends)
for library in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libsqlite3-0 libsoup-3.0-0 libglib2.0-0; do
  [[ $depends == *"$library "* || $depends == *"$library," || $depends == *"$library" ]] ||
    fail "Depends lacks $library: $depends"
done
[[ $(dpkg-deb --field "$deb" Version) == $("$kivotra" --version | awk '{ print $2 }') ]] ||
  fail "the package's version is not the program's"

# What `apt install ./….deb` would do (simulated: nothing is installed): every dependency resolves.
apt-get install -s "$deb" >"$work/apt.txt" 2>&1 || fail "apt-get install -s: $(tail -n 5 "$work/apt.txt")"
grep -q '^Inst kivotra ' "$work/apt.txt" || fail "apt would not install the package: $(tail -n 5 "$work/apt.txt")"

root=$work/root
dpkg -x "$deb" "$root" || { echo "FAIL: dpkg -x"; exit 1; }
share=$root/usr/share
for file in usr/bin/kivotra "usr/share/applications/$id.desktop" "usr/share/metainfo/$id.metainfo.xml" \
  "usr/share/icons/hicolor/scalable/apps/$id.svg" usr/share/man/man1/kivotra.1.gz \
  usr/share/doc/kivotra/copyright; do
  [[ -s $root/$file ]] || fail "the package has no $file"
done
# The PNG icons, each of its size (the IHDR's width and height).
for size in 16 22 24 32 48 64 128 256 512; do
  png="$share/icons/hicolor/${size}x${size}/apps/$id.png"
  read -r width height < <(od -An -tu1 -j16 -N8 "$png" 2>/dev/null |
    awk '{ print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }')
  [[ "$width $height" == "$size $size" ]] || fail "icon ${size}x$size is ${width:-?}x${height:-?}"
done

desktop-file-validate "$share/applications/$id.desktop" >"$work/desktop.txt" 2>&1 ||
  fail "desktop-file-validate: $(cat "$work/desktop.txt")"
grep -E '^(error|warning)' "$work/desktop.txt" && fail "desktop-file-validate warns"
appstreamcli validate --no-net "$share/metainfo/$id.metainfo.xml" >"$work/appstream.txt" 2>&1 ||
  fail "appstreamcli validate: $(cat "$work/appstream.txt")"
grep -q '^Categories=Development;Utility;$' "$share/applications/$id.desktop" || fail "categories"
grep -q "^Icon=$id$" "$share/applications/$id.desktop" || fail "the desktop entry's icon"
wm_class=$(sed -n 's/^StartupWMClass=//p' "$share/applications/$id.desktop")
exec_line=$(sed -n 's/^Exec=//p' "$share/applications/$id.desktop")
[[ $exec_line == kivotra* ]] || fail "Exec=$exec_line does not start /usr/bin's kivotra"

# The program from the package, from the terminal.
program=$root/usr/bin/kivotra
[[ $("$program" --version) == "$("$kivotra" --version)" ]] || fail "--version: $("$program" --version)"
"$program" --help | head -n 1 | grep -q '^Usage: kivotra' || fail "--help"
"$program" --data-dir "$work/data" invoke write_log_file '{"logLine":"from the package"}' \
  >"$work/invoke.out" 2>"$work/invoke.err" || fail "invoke: $(cat "$work/invoke.err")"
grep -rq "from the package" "$work/data/logs" 2>/dev/null || fail "invoke wrote no log line"

# The window, finding its icon in the package's icon theme as it does once installed.
XDG_DATA_DIRS="$share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" \
  "$program" --data-dir "$work/data" >"$work/window.log" 2>&1 &
window_pid=$!
window=""
for _ in $(seq 1 600); do
  window=$(xdotool search --all --onlyvisible --pid "$window_pid" --name '^Kivotra$' 2>/dev/null | head -n 1)
  [[ -n $window ]] && break
  kill -0 "$window_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $window ]]; then
  fail "no window: $(cat "$work/window.log")"
else
  [[ $(xprop -id "$window" WM_NAME) == 'WM_NAME(STRING) = "Kivotra"' ]] ||
    fail "title: $(xprop -id "$window" WM_NAME)"
  class=$(xprop -id "$window" WM_CLASS)
  [[ $class == *"\"$wm_class\""* ]] || fail "WM_CLASS $class does not hold StartupWMClass $wm_class"
  # _NET_WM_ICON: the sizes GTK took from the icon theme, each with its pixels.
  icons=$(xprop -id "$window" _NET_WM_ICON | grep -ao 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')
  [[ -n $icons ]] || fail "the window has no icon: $(xprop -id "$window" _NET_WM_ICON | head -c 100)"
  echo "window icon: $icons"
  kill -TERM "$window_pid"
  status=0
  wait "$window_pid" || status=$?
  window_pid=
  ((status == 0)) || fail "the window ended with status $status"
fi

((failures == 0)) || exit 1
echo "ok: package built, unpacked, validated; the program starts from it (version, invoke, window with icon)"
