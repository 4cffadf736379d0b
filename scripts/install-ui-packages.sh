#!/usr/bin/env bash
# Installs the front end's npm packages from the committed lockfile, unless what is installed was
# installed from this same lockfile and package.json by the same node and npm: `npm ci` deletes
# node_modules and reinstalls everything, which takes longer than the rest of an up-to-date build.
set -euo pipefail
cd "$(dirname "$0")/../ui"
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is missing: install Node.js 20 with npm" >&2
  exit 1
fi
[ -f package-lock.json ] || exit 0
# Kept inside node_modules, so it goes whenever the packages go (npm ci removes the folder first).
stamp=node_modules/.wrenport-installed
wanted="$(sha256sum package-lock.json package.json)
node $(node --version)
npm $(npm --version)"
if [ -f node_modules/.package-lock.json ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
printf '%s\n' "$wanted" >"$stamp.new"
mv -f "$stamp.new" "$stamp"
