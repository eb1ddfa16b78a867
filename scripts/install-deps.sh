#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine, by package name only.
# Safe to run again: apt-get and npm ci skip what is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libcurl4-openssl-dev
  nlohmann-json3-dev libsqlite3-dev sqlite3 libglib2.0-dev libglib2.0-bin libsecret-1-dev
  gnome-keyring libsecret-tools dbus-daemon dbus-bin
  libgtest-dev libgmock-dev libbenchmark-dev clang-format
  # The fuzz targets: clang, and its runtimes for libFuzzer and the sanitizers (the sanitized
  # test build uses gcc's own, which come with build-essential).
  clang libclang-rt-dev
  ca-certificates curl time xvfb xauth xdotool xdg-utils fonts-noto-cjk fonts-noto-color-emoji
  chromium nodejs npm
  dpkg-dev binutils librsvg2-bin appstream desktop-file-utils dbus x11-utils
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (a newer build already on the PATH): keep it.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "install-deps: apt-get install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ ! -d ui/node_modules ]] || [[ ui/package-lock.json -nt ui/node_modules/.package-lock.json ]]; then
  (cd ui && npm ci --no-audit --no-fund)
fi

# The stream decoder benchmark runs the official `openai` package's event-stream parser beside
# ours: a bench-only npm folder, installed from its lock when it is missing or out of date.
if [[ ! -d bench/node/node_modules ]] || [[ bench/node/package-lock.json -nt bench/node/node_modules/.package-lock.json ]]; then
  (cd bench/node && npm ci --no-audit --no-fund)
fi
