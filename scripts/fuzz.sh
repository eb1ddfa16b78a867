#!/usr/bin/env bash
# Runs the libFuzzer targets by hand, longer than the test command does:
#   scripts/fuzz.sh [SECONDS] [TARGET…]
# SECONDS per target (default 60); TARGETs by name (json, stream_decoder, utf8_decoder,
# session_records, model_config, workflow_normalize, workflow_import, agent_spec, coach_records,
# template), all of them when none is named. Builds them with clang in build/fuzz first and runs
# them through ctest, two at a time. New inputs accumulate in
# build/fuzz/tests/fuzz/work/<target>/corpus and are read again on the next run; a crash is
# saved beside it as crash-… and can be replayed with
#   build/fuzz/tests/fuzz/<target>_fuzz <file>
# A crash that is fixed belongs in tests/fuzz/corpus/<target>/ so that every run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
build=build/fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVOTRA_FUZZ=ON -DKIVOTRA_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKIVOTRA_FUZZ_SECONDS="$seconds" >/dev/null
if ((${#targets[@]} == 0)); then
  cmake --build "$build" -j"$(nproc)" --target kivotra_fuzz_targets
  ctest --test-dir "$build" --output-on-failure -j2 -L fuzz
else
  cmake --build "$build" -j"$(nproc)" --target "${targets[@]/%/_fuzz}"
  pattern=$(IFS='|'; echo "${targets[*]}")
  ctest --test-dir "$build" --output-on-failure -j2 -L fuzz -R "^fuzz\.($pattern)\$"
fi
