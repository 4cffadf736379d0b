#!/usr/bin/env python3
"""What a program does to a virtual pair's endpoints, run as a process of its own (so that it can
run as the user who owns the pair, and so that no other work of the caller's slows it down). Used
by the relay service's tests and benchmarks. Each prints one line of JSON when it has done:

  relay_load.py flood PATH SECONDS           opens and closes PATH in a loop, no pause, for
                                             SECONDS and until its standard input closes; prints
                                             "flooding" after the first open
  relay_load.py echo PATH                    writes back whatever it reads on PATH until its
                                             standard input closes; prints "ready" once open
  relay_load.py ping PATH SECONDS [SIZE]     round trips of SIZE bytes (64) through PATH to an echo
                                             on the far end: their count, median, p99, slowest;
                                             prints "pinging" once the echo answers
  relay_load.py exclusive PATH ROUNDS LIMIT  ROUNDS times: opens PATH, takes it exclusively,
                                             closes it and opens it again at once: how many rounds
                                             reopened within LIMIT seconds, how many only within a
                                             second, how many not even then
  relay_load.py stream FROM TO BYTES         writes BYTES bytes to FROM and reads them from TO,
                                             once it reads "go" on its standard input; prints
                                             "ready" before; when they were sent and received"""

import errno
import fcntl
import json
import os
import select
import sys
import termios
import threading
import time
import tty

# A round trip that has not come back within this is taken as lost: far beyond any stall a pair
# may have, short enough that a lost byte ends the run.
ROUND_TRIP_LOST = 2.0
# The echo's far end needs a moment to be seen open (bytes written to an endpoint nobody has open
# are dropped): the first answered round trip within this says the pair is ready.
READY_LIMIT = 10.0
# A stream that brought nothing for this long has stopped: it ends, short of its bytes.
STALLED = 10.0


def open_raw(path, flags=0):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | flags)
    tty.setraw(fd)
    return fd


def say(value):
    print(json.dumps(value) if not isinstance(value, str) else value, flush=True)


def flood(path, seconds):
    end = time.monotonic() + float(seconds)
    told = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), told.set()), daemon=True).start()
    opened = refused = 0
    while time.monotonic() < end or not told.is_set():
        try:
            os.close(os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
            opened += 1
        except OSError:
            refused += 1
        if opened + refused == 1:
            say("flooding")
    say({"opened": opened, "refused": refused})


def echo(path):
    fd = open_raw(path)
    say("ready")
    while True:
        ready, _, _ = select.select([fd, sys.stdin], [], [])
        if sys.stdin in ready:
            return
        data = os.read(fd, 65536)
        if not data:
            return
        os.write(fd, data)


def read_exactly(fd, count, limit):
    """`count` bytes from `fd`, or fewer when they did not come within `limit` seconds."""
    got = bytearray()
    deadline = time.monotonic() + limit
    while len(got) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        data = os.read(fd, count - len(got))
        if not data:
            break
        got += data
    return bytes(got)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else None


def ping(path, seconds, size=64):
    size = int(size)
    fd = open_raw(path)
    deadline = time.monotonic() + READY_LIMIT
    while True:
        os.write(fd, b"?")
        if read_exactly(fd, 1, 0.1) == b"?":
            break
        if time.monotonic() > deadline:
            say({"error": "no echo on the far end"})
            return
    # Whatever the first tries brought back late is not a round trip's.
    while read_exactly(fd, 65536, 0.2):
        pass
    say("pinging")
    times = []
    lost = wrong = 0
    end = time.monotonic() + float(seconds)
    while time.monotonic() < end:
        payload = (b"%08d" % len(times)).ljust(size, b".")
        started = time.monotonic()
        os.write(fd, payload)
        back = read_exactly(fd, size, ROUND_TRIP_LOST)
        if len(back) < size:
            lost += 1
            break
        wrong += back != payload
        times.append(time.monotonic() - started)
    say({"count": len(times), "lost": lost, "wrong": wrong, "median_ms": 1000 * percentile(times, 0.5),
         "p99_ms": 1000 * percentile(times, 0.99), "max_ms": 1000 * max(times)})


def reopen(path, limit):
    """Seconds until PATH opened again (retried at once while it is busy), or None after `limit`."""
    closed = time.monotonic()
    while True:
        try:
            os.close(os.open(path, os.O_RDWR | os.O_NOCTTY))
            return time.monotonic() - closed
        except OSError as error:
            if error.errno != errno.EBUSY:
                raise
        if time.monotonic() - closed > limit:
            return None


def exclusive(path, rounds, limit):
    """Rounds of an exclusive use closed and opened again at once: how many reopened within `limit`
    seconds, how many only within a second (a scheduler's delay on a loaded machine), how many not
    even then (the flag outlived its last user), and the longest wait."""
    prompt = late = stuck = 0
    longest = 0.0
    for _ in range(int(rounds)):
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        fcntl.ioctl(fd, termios.TIOCEXCL)
        os.close(fd)
        wait = reopen(path, 1.0)
        if wait is None:
            stuck += 1
            # The next round starts from an endpoint open to its owner again, if it ever is.
            if reopen(path, 5.0) is None:
                break
            continue
        longest = max(longest, wait)
        if wait <= float(limit):
            prompt += 1
        else:
            late += 1
    say({"rounds": int(rounds), "prompt": prompt, "late": late, "stuck": stuck, "longest_ms": 1000 * longest})


def stream(source, sink, count):
    count = int(count)
    into, out = open_raw(source), open_raw(sink)
    # Whatever an earlier program left on its way (a pair may keep it) is not this stream's.
    while read_exactly(out, 65536, 0.1):
        pass
    say("ready")
    if sys.stdin.readline().strip() != "go":
        return
    started = time.monotonic()

    def write():
        chunk = b"x" * 65536
        for sent in range(0, count, len(chunk)):
            os.write(into, chunk[:count - sent])

    threading.Thread(target=write, daemon=True).start()
    received = 0
    while received < count and select.select([out], [], [], STALLED)[0]:
        received += len(os.read(out, 65536))
    say({"bytes": received, "started": started, "ended": time.monotonic()})


if __name__ == "__main__":
    {"flood": flood, "echo": echo, "ping": ping, "exclusive": exclusive, "stream": stream}[sys.argv[1]](*sys.argv[2:])
