#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (idempotent), then the front end's
# npm packages from the committed lockfile.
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
  python3 util-linux pkexec libxml2-utils
)

scripts/apt-install.sh "${packages[@]}"

if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: install Node.js 20 with npm" >&2
  exit 1
fi
if [ -f ui/package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund --loglevel=error)
fi
