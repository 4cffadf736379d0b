#!/usr/bin/env bash
# Sets up, builds and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
scripts/build.sh build
# Run as root, the set-up also installs the stand-in virtual null-modem driver, once, as a user
# installs a driver, so "Create virtual COM port" works.
if [ "$(id -u)" = 0 ]; then
  tools/install-com0com-standin /
fi
exec build/app/wren_port "$@"
