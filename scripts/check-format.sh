#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format (config: .clang-format) would write, when
# the UI's TypeScript breaks a lint rule (config: ui/eslint.config.js, warnings included), or when
# a UI source differs from what Prettier (config: ui/.prettierrc.json) would write.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
  'host/*.h' 'host/*.cpp' 'core/*.h' 'core/*.cpp' 'bridge/*.h' 'bridge/*.cpp' \
  'tests/*.h' 'tests/*.cpp' 'bench/*.h' 'bench/*.cpp')
existing=()
for f in "${files[@]}"; do [[ -f $f ]] && existing+=("$f"); done
if ((${#existing[@]})); then
  clang-format --dry-run --Werror "${existing[@]}"
  echo "format: ${#existing[@]} files clean"
fi
(cd ui && npx --no-install eslint . --max-warnings 0)
echo "lint: ui clean"
(cd ui && npx --no-install prettier --check --log-level warn src vite.config.ts eslint.config.js)
echo "format: ui clean"
