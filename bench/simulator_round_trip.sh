#!/usr/bin/env bash
# Round trip through the serial simulator in the real window and a real virtual pair, as the
# user's test application sees it: a program on the pair's peer writes PING CR LF and waits for
# PONG CR LF (the default profile, delay 0), 200 times one after the other. Prints the median and
# the 95th percentile of request written -> reply read, and how many requests went unanswered.
# Needs root (the stand-in driver installs pairs). Usage: bench/simulator_round_trip.sh [REQUESTS]
# (WREN_PORT overrides the program)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" = 0 ] || { echo "simulator_round_trip.sh: run as root" >&2; exit 1; }
# The stand-in driver's installer builds in the same tree (WRENPORT_BUILD_DIR, default build).
program=${WREN_PORT:-${WRENPORT_BUILD_DIR:-build}/app/wren_port}
[ -x "$program" ] || { echo "simulator_round_trip.sh: build wren_port first (scripts/build.sh build)" >&2; exit 1; }
export WREN_PORT=$(realpath "$program") WREN_SOURCE_DIR=$PWD
exec python3 - "${1:-200}" <<'PY'
import os, shutil, statistics, sys, tempfile, time
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "desktop"))
from simulator_flow_test import SimulatorDesk, TestProgram

requests = int(sys.argv[1])
work = tempfile.mkdtemp(prefix="wren-bench-simulator-")
desk = SimulatorDesk(work)
try:
    desk.open_dialog()
    pair = desk.create_pair()
    desk.start(pair)
    program = TestProgram(pair["peer"]["label"])
    times, unanswered = [], 0
    try:
        for _ in range(requests):
            started = time.monotonic()
            reply = program.ask(b"PING\r\n", 6, 2.0)
            if reply != b"PONG\r\n":
                unanswered += 1
                continue
            times.append((time.monotonic() - started) * 1000)
    finally:
        program.close()
    desk.stop()
    desk.delete_pair(pair)
finally:
    code = desk.close()
    shutil.rmtree(work, ignore_errors=True)
times.sort()
p95 = times[max(0, -(-len(times) * 95 // 100) - 1)] if times else float("nan")
print("%d requests: median %.1f ms, p95 %.1f ms, max %.1f ms, unanswered %d; program exit %d"
      % (requests, statistics.median(times) if times else float("nan"), p95, times[-1] if times else float("nan"),
         unanswered, code))
PY
