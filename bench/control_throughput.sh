#!/usr/bin/env bash
# Control session throughput over a pseudo-terminal, side by side with a bare `cat` of the same kind
# of pty (the machine's limit). A peer writes as fast as the pty takes for WREN_BENCH_SECONDS
# (default 10) seconds while the session captures, polls every 100 ms and records to disk.
#
# Columns: session_MB/s (bytes the session read), cat_MB/s (bytes cat read), polled_MB/s (bytes
# that reached the front end's polls), records (chunks the session made), ring_lost (records the
# 1024-record ring dropped before a poll took them), rec_lost (records missing from the recording
# files), rec_MB (bytes the recording wrote); the label gives the recording's final state.
#
# Usage: bench/control_throughput.sh [BUILD_DIR]   (default build-bench, built in Release)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-bench}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWREN_BENCH=ON >/dev/null
cmake --build "$dir" --target control_throughput_bench >/dev/null
"$dir/bench/control_throughput_bench" --benchmark_counters_tabular=true
