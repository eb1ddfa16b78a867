#!/usr/bin/env bash
# Every command explains itself: `--help` of the program and of each command prints its usage
# (GNU style) and exits 0; every option a help text names is in the manual page; a usage error
# is one line and the hint to the right --help, with exit status 2.
#   help_test.sh KIVOTRA_BINARY MAN_PAGE
set -uo pipefail
kivotra=$1
man_page=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The page's text as a reader sees it: troff's \- is a plain hyphen.
sed 's/\\-/-/g; s/\\f[BIRP]//g' "$man_page" >"$work/man.txt"

commands=(chat coach invoke serve workflow)
"$kivotra" --help >"$work/main.txt" 2>"$work/main.err" || fail "kivotra --help exits $?"
for command in "${commands[@]}"; do
  grep -q "^  $command " "$work/main.txt" || fail "kivotra --help does not list $command"
done

for command in "" "${commands[@]}"; do
  name="kivotra${command:+ $command}"
  status=0
  # shellcheck disable=SC2086
  "$kivotra" $command --help >"$work/help.txt" 2>"$work/help.err" || status=$?
  ((status == 0)) || fail "$name --help exits $status"
  [[ ! -s $work/help.err ]] || fail "$name --help writes to stderr: $(cat "$work/help.err")"
  head -n 1 "$work/help.txt" | grep -q "^Usage: $name " || fail "$name --help: first line is not 'Usage: $name …'"
  # The summary: the first line after the usage lines.
  grep -v '^ *or: ' "$work/help.txt" | sed -n 2p | grep -q '[a-z]' || fail "$name --help has no summary line"
  grep -q -- '-h, --help' "$work/help.txt" || fail "$name --help does not name --help"
  [[ -z $command ]] || grep -qF "kivotra $command" "$work/man.txt" || fail "the manual page has no kivotra $command"
  # Every option (the first word of an option line) is in the manual page.
  while read -r option; do
    grep -qF -- "$option" "$work/man.txt" || fail "$name --help names $option, the manual page does not"
  done < <(grep -oE '^ +(-[a-z], )?--[a-z][a-z-]*' "$work/help.txt" | sed 's/^ *//; s/^-[a-z], //' | sort -u)
  # Options in aligned columns: every option line's description starts in the same column.
  columns=$(grep -E '^  (-[a-z], |    )--[a-z-]+' "$work/help.txt" | grep -E '[^ ]  +[^ ]' |
    awk '{ match($0, /^ +(-[a-z], )?--[^ ]+( [^ ]+)? +/); print RLENGTH }' | sort -u | wc -l)
  ((columns == 1)) || fail "$name --help: the option descriptions start in $columns columns"
done

# Usage errors: the line saying what is wrong, then the hint.
while IFS='|' read -r args hint; do
  status=0
  # shellcheck disable=SC2086
  "$kivotra" $args >"$work/out.txt" 2>"$work/err.txt" || status=$?
  ((status == 2)) || fail "kivotra $args exits $status, not 2"
  [[ ! -s $work/out.txt ]] || fail "kivotra $args writes to stdout"
  lines=$(wc -l <"$work/err.txt")
  ((lines == 2)) || fail "kivotra $args: $lines lines on stderr, not 2: $(cat "$work/err.txt")"
  head -n 1 "$work/err.txt" | grep -q '^kivotra: ' || fail "kivotra $args: the error does not start with 'kivotra: '"
  [[ $(tail -n 1 "$work/err.txt") == "$hint" ]] || fail "kivotra $args: hint '$(tail -n 1 "$work/err.txt")', not '$hint'"
done <<'CASES'
--bogus|Try 'kivotra --help' for more information.
frobnicate|Try 'kivotra --help' for more information.
frobnicate --help|Try 'kivotra --help' for more information.
chat --bogus hello|Try 'kivotra chat --help' for more information.
chat|Try 'kivotra chat --help' for more information.
coach walk|Try 'kivotra coach --help' for more information.
invoke|Try 'kivotra invoke --help' for more information.
serve --bogus|Try 'kivotra serve --help' for more information.
workflow run|Try 'kivotra workflow --help' for more information.
--port x serve|Try 'kivotra --help' for more information.
CASES

"$kivotra" --version >"$work/version.txt" || fail "kivotra --version exits $?"
grep -qE '^Kivotra [0-9]+\.[0-9]+\.[0-9]+$' "$work/version.txt" || fail "kivotra --version: $(cat "$work/version.txt")"

((failures == 0)) || exit 1
echo "ok: help of kivotra and ${#commands[@]} commands, usage errors, version"
