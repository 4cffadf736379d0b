#!/usr/bin/env bash
# Start-up of the desktop program under Xvfb: time from exec to the window, and to the first
# painted page (the window's pixels read from the X server until the page shows), then the memory
# of the program with its web processes (summed RSS and PSS) once the page has settled.
# The first run starts with fresh user folders (no web data, no caches); later runs reuse them.
# Usage: bench/startup.sh [RUNS]   (WREN_PORT overrides the program; default build-bench, else build)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${WREN_PORT:-}
if [ -z "$program" ]; then
  for candidate in build-bench/app/wren_port build/app/wren_port; do
    [ -x "$candidate" ] && { program=$candidate; break; }
  done
fi
[ -n "$program" ] || { echo "startup.sh: build wren_port first (scripts/build.sh build)" >&2; exit 1; }
exec python3 - "$(realpath "$program")" "${1:-5}" <<'PY'
import os, signal, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "desktop"))
import harness

program, runs = sys.argv[1], int(sys.argv[2])
x = harness.Xvfb()
reader = harness.XClient(x.display)
home = tempfile.mkdtemp(prefix="wren-bench-")
env = harness.base_environment(x.display)
for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config")):
    env[name] = os.path.join(home, sub)

def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

results = []
try:
    for run in range(runs):
        started = time.monotonic()
        process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = harness.wait_for(lambda: harness.windows_of(x.display, process.pid, "Wrenport"), 30, "window")[0]
            shown = time.monotonic() - started
            width, height = harness.window_geometry(x.display, window)
            # A painted page has text and icons: many colours. Before that the window is one colour.
            harness.wait_for(lambda: reader.colours(window, width, height) > 40, 30, "painted page")
            painted = time.monotonic() - started
            time.sleep(3)
            tree = harness.process_tree(process.pid)
            rss = sum(harness.rss_kib(pid) for pid in tree)
            pss = sum(pss_kib(pid) for pid in tree)
            results.append((shown, painted, rss, pss, len(tree)))
            print("run %d%s: window %.3f s, painted %.3f s, %d processes, RSS %.0f MiB, PSS %.0f MiB"
                  % (run + 1, " (fresh folders)" if run == 0 else "", shown, painted, len(tree),
                     rss / 1024, pss / 1024), flush=True)
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(20)
finally:
    reader.close()
    x.close()
    subprocess.run(["rm", "-rf", home])

if len(results) > 1:
    warm = results[1:]
    print("median of warm runs: window %.3f s, painted %.3f s, RSS %.0f MiB, PSS %.0f MiB" % (
        statistics.median(r[0] for r in warm), statistics.median(r[1] for r in warm),
        statistics.median(r[2] for r in warm) / 1024, statistics.median(r[3] for r in warm) / 1024))
PY
