#!/usr/bin/env bash
# Installs the given Debian packages that are not installed yet (idempotent).
# Usage: scripts/apt-install.sh PACKAGE...
set -euo pipefail
# One query for all of them: a package dpkg does not know at all prints no line.
declare -A installed=()
while read -r package status; do
  if [ "$status" = "install ok installed" ]; then installed[$package]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "$@" 2>/dev/null || true)
missing=()
for package in "$@"; do
  [ -n "${installed[$package]:-}" ] || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
