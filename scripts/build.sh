#!/usr/bin/env bash
# Configures and builds one tree: everything, or only the targets named after `--`.
# Usage: scripts/build.sh BUILD_DIR [extra cmake options...] [-- TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
extra=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = -- ]; then
    shift
    targets=("$@")
    break
  fi
  extra+=("$1")
  shift
done
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
options=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWREN_WERROR=$werror "${extra[@]}")
# Configuring takes seconds even when nothing changed, and the build re-runs CMake by itself when a
# CMakeLists.txt changes: configure only a new tree, other options, or a cache changed since.
stamp=$dir/configured-options
if [ ! -f "$dir/build.ninja" ] || [ ! -f "$stamp" ] || [ "$dir/CMakeCache.txt" -nt "$stamp" ] ||
   [ "$(cat "$stamp")" != "$(printf '%s\n' "${options[@]}")" ]; then
  cmake -S . -B "$dir" "${options[@]}" >/dev/null
  printf '%s\n' "${options[@]}" >"$stamp"
fi
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" --target "${targets[@]}"
else
  cmake --build "$dir"
fi
