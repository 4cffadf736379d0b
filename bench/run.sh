#!/usr/bin/env bash
# Builds and runs every benchmark, and the scripted measurements beside them. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DWREN_BENCH=ON
for bench in build-bench/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" --benchmark_counters_tabular=true
done
shopt -s nullglob
for script in bench/*.sh; do
  [ "$(basename "$script")" = run.sh ] && continue
  echo "== $(basename "$script")"
  "$script"
done
