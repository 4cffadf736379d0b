#!/usr/bin/env bash
# Whole calls through the headless driver (tools/wren_invoke), one process per call: its peak
# resident memory and the time from start to the answer. The calls: `save_session_file` with the
# largest valid document (6000 records, 2 MiB of payload; the dialog is cancelled), and a
# `send_serial` of 10,000,000 bytes, which is refused for its length. Beside them, an empty call
# gives the driver's own footprint and start, which bench/summary.py takes off the save's time for
# the row of a call through the driver.
# Usage: bench/invoke.sh   (WREN_INVOKE overrides the driver, default build-bench, else build;
# WREN_BENCH_OUT names a file for the figures as JSON)
set -euo pipefail
cd "$(dirname "$0")/.."
driver=${WREN_INVOKE:-}
if [ -z "$driver" ]; then
  for candidate in build-bench/tools/wren_invoke build/tools/wren_invoke; do
    [ -x "$candidate" ] && { driver=$candidate; break; }
  done
fi
[ -n "$driver" ] || { echo "invoke.sh: build wren_invoke first (scripts/build.sh build)" >&2; exit 1; }
exec python3 - "$(realpath "$driver")" "${WREN_BENCH_OUT:-}" <<'PY'
import json, os, resource, subprocess, sys, tempfile, time

driver, out_path = sys.argv[1], sys.argv[2]

def maximal_document():
    share, remainder = 2097152 // 6000, 2097152 % 6000
    records = []
    for sequence in range(1, 6001):
        size = share + (remainder if sequence == 1 else 0)
        records.append('{"sequence":%d,"elapsedMs":%r,"direction":"%s","bytes":[%s],"status":0,"transferred":%d}'
                       % (sequence, sequence * 1.25, "TX" if sequence % 2 else "RX", ",".join(["255"] * size), size))
    return ('{"version":1,"source":"monitor","port":"COM12","identity":"%s","startedAt":"%s","dropped":7,'
            '"discarded":9,"records":[%s]}' % ("I" * 2048, "T" * 40, ",".join(records)))

calls = {
    "empty": '{"id":1,"command":"none","args":{}}',
    "save_session_file": '{"id":1,"command":"save_session_file","args":{"document":%s}}' % maximal_document(),
    "refused_send_serial": '{"id":1,"command":"send_serial","args":{"sessionId":1,"bytes":[%s]}}'
                           % ",".join(str(i % 10) for i in range(10_000_000)),
}

figures = {}
with tempfile.TemporaryDirectory() as folder:
    for name, line in calls.items():
        path = os.path.join(folder, name + ".jsonl")
        with open(path, "w") as f:
            f.write(line + "\n")
        with open(path) as stdin:
            started = time.monotonic()
            # A child of its own so that its peak is not mixed with the others' (ru_maxrss of the
            # children is the largest of them).
            wrapper = ("import resource, subprocess, sys; subprocess.run([sys.argv[1]], stdin=sys.stdin,"
                       " stdout=sys.stdout, check=True);"
                       " print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)")
            done = subprocess.run([sys.executable, "-c", wrapper, driver], stdin=stdin, capture_output=True,
                                  text=True, check=True)
            seconds = time.monotonic() - started
        answer = json.loads(done.stdout.splitlines()[0])
        peak_kib = int(done.stderr.split()[-1])
        figures[name] = {"seconds": seconds, "peak_mib": peak_kib / 1024, "line_mb": len(line) / 1e6,
                         "answer": answer.get("ok", answer.get("error"))}
        print("%-20s line %6.1f MB, %.3f s, peak %.1f MiB, answer %s"
              % (name, len(line) / 1e6, seconds, peak_kib / 1024, str(figures[name]["answer"])[:60]), flush=True)
if out_path:
    with open(out_path, "w") as f:
        json.dump(figures, f, indent=1)
PY
