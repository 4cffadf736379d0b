#!/usr/bin/env bash
# Installs what only the benchmarks use (idempotent): RapidJSON, the reference of the JSON rows,
# the reference programs of the start-up and capture rows (CuteCom, tio, picocom) and socat, whose
# pty pairs are the reference of the relay service's rows. Not part of the product's or the tests'
# set-up.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/apt-install.sh rapidjson-dev cutecom tio picocom socat
