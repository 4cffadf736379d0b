#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each, side by side: as many at once as
# there are processors. A target that fails shows the end of its log; the others run to their end,
# and the run then fails. Usage: run-fuzzers.sh DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
seconds=$2
shopt -s nullglob

fuzz_one() {
  local target=$1 name corpus
  name=$(basename "$target")
  corpus="$dir/fuzz-corpus/$name"
  mkdir -p "$corpus"
  local seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  "$target" -max_total_time="$seconds" -max_len=65536 -print_final_stats=0 "$corpus" "${seeds[@]}" 2>"$dir/$name.log"
}

declare -A running=()  # process id -> target name
failed=()

# Waits for one running target to end and notes a failure.
reap_one() {
  local pid status=0
  wait -n -p pid || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  if [ "$status" -ne 0 ]; then
    echo "== $name failed (exit $status)"
    tail -50 "$dir/$name.log"
    failed+=("$name")
  fi
}

slots=$(nproc)
for target in "$dir"/fuzz/*_fuzz; do
  [ "${#running[@]}" -lt "$slots" ] || reap_one
  echo "fuzzing $(basename "$target") for ${seconds}s"
  fuzz_one "$target" &
  running[$!]=$(basename "$target")
done
while [ "${#running[@]}" -gt 0 ]; do reap_one; done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
