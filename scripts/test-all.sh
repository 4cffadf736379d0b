#!/usr/bin/env bash
# Sets up everything, builds, and runs every test: the include floors, then a bounded fuzzing run,
# then the tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the main build's.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup-deps.sh

export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
export NO_AT_BRIDGE=1

echo "== include floors"
scripts/check-floors.sh

echo "== fuzzing (bounded)"
scripts/build.sh build-fuzz -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=Debug -DWREN_FUZZ=ON -DWREN_DESKTOP=OFF -DWREN_TESTS=OFF
scripts/run-fuzzers.sh build-fuzz "${WREN_FUZZ_SECONDS:-30}"

echo "== sanitizer build"
scripts/build.sh build-asan -DWREN_SANITIZE=ON -DWREN_DESKTOP=OFF
ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE "desktop|ui"

echo "== main build"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$jobs"
