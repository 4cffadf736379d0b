#!/usr/bin/env bash
# Builds and runs every benchmark and the scripted measurements beside them, then prints one table
# of the performance rows, each beside its reference measured in the same run. Not part of CI.
# Temporary folders (and so the recordings) are on tmpfs. The raw figures stay in
# build-bench/results/. WREN_BENCH_SECONDS and WREN_BENCH_ROUNDS set the capture transfers' length
# and rounds (5 s, 3 rounds); the rounds of bench/startup.sh and of the virtual pair (5 each) follow
# WREN_BENCH_ROUNDS as well, and so do the relay service's beside socat (bench/relay_service.py,
# which tells its other settings). WREN_BENCH_LONG_SECONDS and WREN_BENCH_LONG_MBPS set the long
# recording-on transfer (60 s at 20 MB/s).
set -euo pipefail
cd "$(dirname "$0")/.."
bench/setup.sh
(cd ui && [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error)
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DWREN_BENCH=ON
results=build-bench/results
rm -rf "$results"
mkdir -p "$results"
export TMPDIR=/dev/shm
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
for bench in build-bench/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench" --benchmark_counters_tabular=true --benchmark_out="$results/$(basename "$bench").json" \
    --benchmark_out_format=json
done
echo "== startup.sh"
WREN_BENCH_OUT="$results/startup.json" bench/startup.sh "${WREN_BENCH_ROUNDS:-5}"
echo "== invoke.sh"
WREN_BENCH_OUT="$results/invoke.json" bench/invoke.sh
echo "== relay_service.py"
WREN_BENCH_OUT="$results/relay_service.json" WRENPORT_BUILD_DIR=build-bench bench/relay_service.py
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 bench/summary.py "$results"
