#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each. Usage: run-fuzzers.sh DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
seconds=$2
shopt -s nullglob
for target in "$dir"/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus="$dir/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=0 "$corpus" "${seeds[@]}" 2>"$dir/$name.log" \
    || { tail -50 "$dir/$name.log"; exit 1; }
done
