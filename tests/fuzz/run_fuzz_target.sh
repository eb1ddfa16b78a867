#!/usr/bin/env bash
# Runs one fuzz target for a bounded time:
#   run_fuzz_target.sh BINARY SECONDS SEED_CORPUS WORK_DIR [DICTIONARY]
# New inputs go to WORK_DIR/corpus (read again on the next run), a crash to WORK_DIR/crash-*; the
# seed corpus in the sources is only read. Fails when the target finds a crash or a failed
# property; the input that did it is named in the output.
set -euo pipefail
binary=$1 seconds=$2 seeds=$3 work=$4 dict=${5:-}
mkdir -p "$work/corpus"
options=()
[[ -n $dict ]] && options+=("-dict=$dict")
# Leak checks stay on; a unit slower than 10 s counts as a fault (a hang to the user).
exec "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "${options[@]}" "$work/corpus" "$seeds"
