#!/usr/bin/env bash
# Sets up, builds and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
# Only what the window and the set-up below need, so the window opens before any test is built
# (scripts/test-all.sh builds the rest): the program with its page, the companion it starts from
# beside it, and the stand-in's setup tool.
scripts/build.sh build -- wren_port tapline setupc
# Run as root, the set-up also installs the stand-in virtual null-modem driver, once, as a user
# installs a driver, so "Create virtual COM port" works; and the program with its companion in
# /opt/wrenport, with pkexec's action for the companion, so a normal user's prompt names Wrenport.
if [ "$(id -u)" = 0 ]; then
  tools/install-com0com-standin /
  tools/install-wrenport /
fi
exec build/app/wren_port "$@"
