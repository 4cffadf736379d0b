#!/usr/bin/env python3
"""The relay service of the virtual pairs, beside socat's pty pairs (`socat -d -d pty,raw,echo=0
pty,raw,echo=0`, one process a pair) in the same run, as root in temporary system roots. Every
program on a pair is a process of its own (tests/e2e/relay_load.py), the same for both kinds.

  flood      a quiet pair's 64-byte round trips (median, p99) with an echo on its far end, alone
             and while three other pairs' endpoints are opened and closed in a loop, a process each
  scale      1, 8, 32 and 128 pairs streaming at once, one way, the same bytes each: all bytes over
             the time from the first start to the last end, and the slowest pair's rate over the
             mean rate; beside as many socat pairs
  busy       a quiet pair's 64-byte round trips while 8 other pairs stream, beside socat's
  provision  64 creates and then 64 deletes one after another through the command driver in a
             system root of their own: seconds in all, and the mean of the first and of the last 8

Rounds interleave the two kinds; figures are medians over the rounds. Settings: WREN_BENCH_ROUNDS
(5), WREN_BENCH_PAIR_MIB (the bytes of each streaming pair, 16), WREN_BENCH_FLOOD_SECONDS (9),
WREN_BENCH_PING_SECONDS (3); the build is WRENPORT_BUILD_DIR's (build-bench), its driver and
companion WREN_INVOKE and WREN_TAPLINE (that build's). Writes JSON to WREN_BENCH_OUT, else to
standard output."""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests/e2e"))
from invoke import Driver, add_usb_serial  # noqa: E402
from relay_processes import relay_pids  # noqa: E402

BUILD = os.path.abspath(os.environ.get("WRENPORT_BUILD_DIR", os.path.join(SOURCE, "build-bench")))
INVOKE = os.environ.get("WREN_INVOKE", os.path.join(BUILD, "tools/wren_invoke"))
TAPLINE = os.environ.get("WREN_TAPLINE", os.path.join(BUILD, "companion/tapline"))
LOAD = os.path.join(SOURCE, "tests/e2e/relay_load.py")
ROUNDS = int(os.environ.get("WREN_BENCH_ROUNDS", "5"))
PAIR_BYTES = int(os.environ.get("WREN_BENCH_PAIR_MIB", "16")) << 20
FLOOD_SECONDS = float(os.environ.get("WREN_BENCH_FLOOD_SECONDS", "9"))
PING_SECONDS = float(os.environ.get("WREN_BENCH_PING_SECONDS", "3"))
SCALE = (1, 8, 32, 128)
FLOODED = 3
STREAMING = 8
PROVISIONED = 64
# The first and last creates (and deletes) whose mean shows whether the cost grows with the pairs.
EDGE = 8


def load(*args):
    return subprocess.Popen([sys.executable, LOAD] + [str(arg) for arg in args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def expect(child, line):
    got = child.stdout.readline().strip()
    if got != line:
        raise RuntimeError("expected %r, got %r" % (line, got))


def result(child):
    out, _ = child.communicate(timeout=600)
    return json.loads(out.splitlines()[-1])


class SystemRoot:
    """A temporary system root with the stand-in installed and a fixture sysfs of two real ports."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="relay-bench-")
        self.root = os.path.join(self.folder, "system")
        subprocess.run([os.path.join(SOURCE, "tools/install-com0com-standin"), self.root], check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, WRENPORT_BUILD_DIR=BUILD))
        add_usb_serial(self.folder, "1-2", "ttyUSB0", "A1b2")
        self.env = dict(os.environ, WRENPORT_SYSTEM_ROOT=self.root,
                        WRENPORT_SYSFS_ROOT=os.path.join(self.folder, "sys"),
                        WRENPORT_DEV_ROOT=os.path.join(self.folder, "dev"),
                        WRENPORT_COM_DB_DIR=os.path.join(self.folder, "com-db"))

    def install(self, number):
        """Pair `number`'s two device paths, installed with the setup tool directly."""
        subprocess.run([os.path.join(self.root, "opt/com0com/setupc"), "--silent", "--wait", "10", "install",
                        str(number), "PortName=COM#", "PortName=COM#"], check=True, env=self.env)
        dev = self.env["WRENPORT_DEV_ROOT"]
        return os.path.join(dev, "ttyCNCA%d" % number), os.path.join(dev, "ttyCNCB%d" % number)

    def close(self):
        """Ends the service as a shutdown does (SIGTERM to either process ends both)."""
        pids = list(relay_pids(self.root).values())
        for pid in pids:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while any(os.path.exists("/proc/%d" % pid) for pid in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        shutil.rmtree(self.folder, ignore_errors=True)


class SocatPairs:
    """socat's pty pairs, a process each."""

    def __init__(self, count):
        self.processes, self.pairs = [], []
        for _ in range(count):
            process = subprocess.Popen(["socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            self.processes.append(process)
            ends = []
            while len(ends) < 2:
                found = re.search(r"PTY is (\S+)", process.stderr.readline())
                if found:
                    ends.append(found.group(1))
            self.pairs.append(tuple(ends))

    def close(self):
        for process in self.processes:
            process.terminate()
            process.wait(timeout=10)
            process.stderr.close()


def stream_together(pairs, count):
    """Streams `count` bytes through each pair at once."""
    streams = [load("stream", a, b, count) for a, b in pairs]
    for stream in streams:
        expect(stream, "ready")
    for stream in streams:
        stream.stdin.write("go\n")
        stream.stdin.flush()
    return streams


def scale_round(pairs):
    ends = [result(stream) for stream in stream_together(pairs, PAIR_BYTES)]
    if any(end["bytes"] < PAIR_BYTES for end in ends):
        return None
    rates = [end["bytes"] / (end["ended"] - end["started"]) / 1e6 for end in ends]
    seconds = max(end["ended"] for end in ends) - min(end["started"] for end in ends)
    return {"MB/s": len(pairs) * PAIR_BYTES / seconds / 1e6, "slowest_share": min(rates) / statistics.mean(rates)}


def round_trips(quiet, seconds, start_load=list):
    """A ping through `quiet` to an echo on its far end, while the processes that `start_load`
    starts once the echo answers go on."""
    echo = load("echo", quiet[1])
    expect(echo, "ready")
    pinger = load("ping", quiet[0], seconds)
    expect(pinger, "pinging")
    busy = start_load()
    trips = result(pinger)
    # What went on beside the round trips ends with them.
    for child in busy:
        child.kill()
        child.communicate(timeout=60)
    echo.stdin.close()
    echo.wait(timeout=10)
    echo.stdout.close()
    return trips


def flood(pairs):
    floods = [load("flood", a, FLOOD_SECONDS) for a, _ in pairs]
    for child in floods:
        expect(child, "flooding")
    return floods


def medians(rounds):
    """Each figure's median over the rounds that completed, and how many did not (a stream short of
    its bytes, a round trip lost or never answered)."""
    done = [figures for figures in rounds if figures is not None and not figures.get("lost") and "error" not in figures]
    keys = [key for key, value in (done[0].items() if done else []) if isinstance(value, (int, float))]
    figures = {key: statistics.median(entry[key] for entry in done) for key in keys}
    figures["incomplete"] = len(rounds) - len(done)
    return figures


def provision():
    system = SystemRoot()
    folder = os.path.join(system.folder, "bin")
    os.makedirs(folder)
    shutil.copy2(INVOKE, os.path.join(folder, "wren-invoke"))
    shutil.copy2(TAPLINE, os.path.join(folder, "tapline"))
    driver = Driver(system.env, os.path.join(folder, "wren-invoke"))
    try:
        created, creates, deletes = [], [], []
        for _ in range(PROVISIONED):
            started = time.monotonic()
            kind, pair = driver.call("create_virtual_pair")
            creates.append(time.monotonic() - started)
            if kind != "ok":
                raise RuntimeError(pair)
            created.append(pair)
        for pair in created:
            started = time.monotonic()
            kind, value = driver.call("delete_virtual_pair", {"identity": pair["simulator"]["identity"],
                                                              "token": pair["ownership"]})
            deletes.append(time.monotonic() - started)
            if kind != "ok":
                raise RuntimeError(value)
    finally:
        driver.close()
        system.close()
    return {"creates_s": sum(creates), "first_create_ms": 1000 * statistics.mean(creates[:EDGE]),
            "last_create_ms": 1000 * statistics.mean(creates[-EDGE:]), "deletes_s": sum(deletes),
            "first_delete_ms": 1000 * statistics.mean(deletes[:EDGE]),
            "last_delete_ms": 1000 * statistics.mean(deletes[-EDGE:])}


def main():
    system = SystemRoot()
    socat = None
    try:
        relay = [system.install(number) for number in range(max(SCALE))]
        socat = SocatPairs(max(SCALE))
        kinds = {"relay": relay, "socat": socat.pairs}
        flood_rounds = {"quiet": [], "flooded": []}
        scale_rounds = {kind: {count: [] for count in SCALE} for kind in kinds}
        busy_rounds = {kind: [] for kind in kinds}
        for _ in range(ROUNDS):
            flood_rounds["quiet"].append(round_trips(relay[0], FLOOD_SECONDS))
            flood_rounds["flooded"].append(round_trips(relay[0], FLOOD_SECONDS, lambda: flood(relay[1:1 + FLOODED])))
            for count in SCALE:
                for kind, pairs in kinds.items():
                    scale_rounds[kind][count].append(scale_round(pairs[:count]))
            for kind, pairs in kinds.items():
                busy_rounds[kind].append(round_trips(pairs[0], PING_SECONDS, lambda: stream_together(
                    pairs[1:1 + STREAMING], 1 << 40)))
    finally:
        if socat is not None:
            socat.close()
        system.close()
    figures = {"rounds": ROUNDS, "pair_MiB": PAIR_BYTES >> 20,
               "flood": {name: medians(rounds) for name, rounds in flood_rounds.items()},
               "scale": {kind: {str(count): medians(rounds) for count, rounds in counts.items()}
                         for kind, counts in scale_rounds.items()},
               "busy": {kind: medians(rounds) for kind, rounds in busy_rounds.items()},
               "provision": provision()}
    text = json.dumps(figures, indent=1)
    out = os.environ.get("WREN_BENCH_OUT")
    if not out:
        print(text)
        return
    with open(out, "w") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()
