#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format (config: .clang-format) would write.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
  'host/*.h' 'host/*.cpp' 'core/*.h' 'core/*.cpp' 'bridge/*.h' 'bridge/*.cpp' \
  'tests/*.h' 'tests/*.cpp' 'bench/*.h' 'bench/*.cpp')
existing=()
for f in "${files[@]}"; do [[ -f $f ]] && existing+=("$f"); done
((${#existing[@]})) || exit 0
clang-format --dry-run --Werror "${existing[@]}"
echo "format: ${#existing[@]} files clean"
