#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh BUILD_DIR [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
options=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWREN_WERROR=$werror "$@")
# Configuring takes seconds even when nothing changed, and the build re-runs CMake by itself when a
# CMakeLists.txt changes: configure only a new tree, other options, or a cache changed since.
stamp=$dir/configured-options
if [ ! -f "$dir/build.ninja" ] || [ ! -f "$stamp" ] || [ "$dir/CMakeCache.txt" -nt "$stamp" ] ||
   [ "$(cat "$stamp")" != "$(printf '%s\n' "${options[@]}")" ]; then
  cmake -S . -B "$dir" "${options[@]}" >/dev/null
  printf '%s\n' "${options[@]}" >"$stamp"
fi
cmake --build "$dir"
