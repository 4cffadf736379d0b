#!/usr/bin/env bash
# Start-up of the desktop program under Xvfb: time from exec to the window, and to the first
# painted page (the window's pixels read from the X server until the page shows), then the memory
# of the program with its web processes (summed RSS and PSS) 3 s after the paint, and the CPU time
# they have used by then (the figure a loaded machine disturbs least). The reference,
# measured in the same rounds when it is installed (bench/setup.sh), is CuteCom, a native Qt
# serial terminal.
# Each round runs: the program with fresh user folders (no web data, no caches: a first start),
# the program again with those folders (warm), and the reference (warm after the first round).
# Usage: bench/startup.sh [ROUNDS]   (5 by default; WREN_PORT overrides the program, default
# build-bench, else build; WREN_BENCH_OUT names a file for the medians as JSON)
set -euo pipefail
cd "$(dirname "$0")/.."
program=${WREN_PORT:-}
if [ -z "$program" ]; then
  for candidate in build-bench/app/wren_port build/app/wren_port; do
    [ -x "$candidate" ] && { program=$candidate; break; }
  done
fi
[ -n "$program" ] || { echo "startup.sh: build wren_port first (scripts/build.sh build)" >&2; exit 1; }
exec python3 - "$(realpath "$program")" "${1:-5}" "${WREN_BENCH_OUT:-}" <<'PY'
import json, os, shutil, signal, statistics, subprocess, sys, tempfile, time
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "desktop"))
import harness

program, rounds, out_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
x = harness.Xvfb()
reader = harness.XClient(x.display)
root = tempfile.mkdtemp(prefix="wren-bench-")

def environment(home):
    env = harness.base_environment(x.display)
    for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                      ("XDG_CONFIG_HOME", "config")):
        env[name] = os.path.join(home, sub)
    return env

def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

def cpu_seconds(pid):
    """User and system time of a live process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0

def measure(command, title, home):
    """(window s, painted s, RSS KiB, PSS KiB, processes, CPU s) of one start."""
    started = time.monotonic()
    process = subprocess.Popen(command, env=environment(home), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        window = harness.wait_for(lambda: harness.windows_of(x.display, process.pid, title), 30, "window")[0]
        shown = time.monotonic() - started
        width, height = harness.window_geometry(x.display, window)
        # A painted window has text and icons: many colours. Before that it is one colour.
        harness.wait_for(lambda: reader.colours(window, width, height) > 40, 30, "painted window")
        painted = time.monotonic() - started
        time.sleep(3)
        tree = harness.process_tree(process.pid)
        return (shown, painted, sum(harness.rss_kib(pid) for pid in tree),
                sum(pss_kib(pid) for pid in tree), len(tree), sum(cpu_seconds(pid) for pid in tree))
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

kinds = [("first", [program], "Wrenport"), ("warm", [program], "Wrenport")]
if shutil.which("cutecom"):
    kinds.append(("cutecom", ["cutecom"], "CuteCom.*"))
results = {kind: [] for kind, _, _ in kinds}
try:
    reference_home = os.path.join(root, "reference")
    for round in range(rounds):
        home = os.path.join(root, "round%d" % round)  # fresh folders for this round's first start
        for kind, command, title in kinds:
            figures = measure(command, title, reference_home if kind == "cutecom" else home)
            results[kind].append(figures)
            print("round %d %-7s: window %.3f s, painted %.3f s, %d processes, RSS %.0f MiB, PSS %.0f MiB, CPU %.2f s"
                  % (round + 1, kind, figures[0], figures[1], figures[4], figures[2] / 1024, figures[3] / 1024,
                     figures[5]), flush=True)
finally:
    reader.close()
    x.close()
    subprocess.run(["rm", "-rf", root])

medians = {}
for kind, figures in results.items():
    medians[kind] = {name: statistics.median(f[i] for f in figures)
                     for i, name in enumerate(("window_s", "painted_s", "rss_kib", "pss_kib", "processes", "cpu_s"))}
    m = medians[kind]
    print("median %-7s: window %.3f s, painted %.3f s, RSS %.0f MiB, PSS %.0f MiB, CPU %.2f s"
          % (kind, m["window_s"], m["painted_s"], m["rss_kib"] / 1024, m["pss_kib"] / 1024, m["cpu_s"]))
if out_path:
    with open(out_path, "w") as f:
        json.dump(medians, f, indent=1)
PY
