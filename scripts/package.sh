#!/usr/bin/env bash
# Builds the Debian package of the program: build/package/kivotra_<version>_<arch>.deb, from a
# Release build in build/release (made here), or from the program given with --binary.
#   scripts/package.sh [--binary FILE] [--out DIR]
# The package holds the program (its interface is inside it), the desktop entry, the icon (SVG,
# and PNGs from 16 to 512 pixels rendered from it here), the AppStream metainfo and the manual
# page; its dependencies are those of the libraries the program links (dpkg-shlibdeps).
# Install it with: apt install ./build/package/kivotra_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

binary=""
out="$source_dir/build/package"
while (($#)); do
  case $1 in
    --binary) binary=$(realpath "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done

if [[ -z $binary ]]; then
  scripts/install-deps.sh
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKIVOTRA_TESTS=OFF -DKIVOTRA_BENCH=OFF >/dev/null
  cmake --build build/release -j"$(nproc)" --target kivotra
  binary=$source_dir/build/release/kivotra
fi
for tool in dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev rsvg-convert:librsvg2-bin strip:binutils; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "package.sh: ${tool%%:*} is missing (package ${tool#*:}; scripts/install-deps.sh installs it)" >&2; exit 1; }
done

version=$("$binary" --version | awk 'NR == 1 { print $2 }')
[[ $version =~ ^[0-9][0-9A-Za-z.+~-]*$ ]] || { echo "package.sh: no version from $binary --version" >&2; exit 1; }
arch=$(dpkg --print-architecture)
id=com.kivotra.app
packaging=$source_dir/packaging

umask 022
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
share=$root/usr/share

install -D -m 0755 "$binary" "$root/usr/bin/kivotra"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/kivotra"
install -D -m 0644 "$packaging/$id.desktop" "$share/applications/$id.desktop"
install -D -m 0644 "$packaging/$id.metainfo.xml" "$share/metainfo/$id.metainfo.xml"
install -D -m 0644 "$packaging/$id.svg" "$share/icons/hicolor/scalable/apps/$id.svg"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "$share/icons/hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" -o "$share/icons/hicolor/${size}x${size}/apps/$id.png" \
    "$packaging/$id.svg"
done
mkdir -p "$share/man/man1" "$share/doc/kivotra"
gzip -9n <"$packaging/kivotra.1" >"$share/man/man1/kivotra.1.gz"
install -m 0644 "$packaging/copyright" "$share/doc/kivotra/copyright"
chmod 0644 "$share"/icons/hicolor/*/apps/* "$share/man/man1/kivotra.1.gz"

# dpkg-shlibdeps reads the package names of the libraries from a debian/control beside it.
mkdir -p "$stage/debian"
printf 'Source: kivotra\n\nPackage: kivotra\nArchitecture: any\n' >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O -e root/usr/bin/kivotra 2>"$stage/shlibdeps.err" |
  sed -n 's/^shlibs:Depends=//p') ||
  { cat "$stage/shlibdeps.err" >&2; exit 1; }
[[ -n $depends ]] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; cat "$stage/shlibdeps.err" >&2; exit 1; }
rm -rf "$stage/debian"

mkdir -p "$root/DEBIAN"
installed_size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: kivotra
Version: $version
Architecture: $arch
Maintainer: The Kivotra project <packaging@kivotra.invalid>
Installed-Size: $installed_size
Depends: $depends
Recommends: xdg-utils
Section: devel
Priority: optional
Description: desktop workbench for large language models over HTTP APIs
 Kivotra registers model endpoints (OpenAI-compatible or Anthropic-native),
 sends one message to many models at once while their speed is measured,
 coaches a system prompt against test cases, and builds agents and workflows
 in a node-graph editor. All data stays on this machine.
 .
 The same engine runs from a terminal: kivotra chat, coach, workflow, invoke
 and serve (the interface for a web browser).
CONTROL

mkdir -p "$out"
deb=$out/kivotra_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
