#!/usr/bin/env bash
# Checks that no source under src/ includes a file from a higher floor. The floors, from the
# ground up: os (the platform interfaces), base (shared pieces), lib (start-up, dispatch, records),
# the modules, backend (the composition root). src/os/linux/ implements os/; only it may include
# its own headers, so the core reaches the platform through the interfaces of os/ alone.
set -euo pipefail
cd "$(dirname "$0")/.."

# The floor of a path below src/ ("os/files.hpp", "serial/control.cpp", "backend.hpp").
floor_of() {
  case $1 in
    os/*) echo 0 ;;
    base/*) echo 1 ;;
    lib/*) echo 2 ;;
    backend.*) echo 4 ;;
    *) echo 3 ;;
  esac
}

status=0
while IFS= read -r file; do
  from=$(floor_of "${file#src/}")
  while IFS= read -r included; do
    [ -e "src/$included" ] || continue  # a system or same-folder header
    if [[ $included == os/linux/* && $file != src/os/linux/* ]]; then
      echo "$file includes $included, a Linux implementation header"
      status=1
    fi
    to=$(floor_of "$included")
    if [ "$to" -gt "$from" ]; then
      echo "$file includes $included from a higher floor"
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find src -name '*.hpp' -o -name '*.cpp' | sort)
exit $status
