#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need that are missing, then the front end's
# npm packages from the committed lockfile when they are missing or the lockfile has changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  xvfb xauth x11-utils xdotool imagemagick
  fonts-liberation
  chromium
  nodejs
  python3 util-linux pkexec libxml2-utils strace
)

scripts/apt-install.sh "${packages[@]}"

scripts/install-ui-packages.sh
