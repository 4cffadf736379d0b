"""The processes of a system root's relay service, as its process id files name them."""

import os
import signal
import time

SERVICE_FILES = ("relay.pid", "keeper.pid")


def process_alive(pid):
    """Whether any thread of the process is still running: the first thread of a killed process
    can be a zombie while the others are still ending, with the process's descriptors and locks."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return False
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                if f.read().rsplit(") ", 1)[1][0] != "Z":
                    return True
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended while it was looked at (reading its stat then answers ESRCH)
    return False


def holds(pid, path):
    """Whether process `pid` has `path` open. Looked at through each of its threads: the first
    thread of a process that is ending can be gone while the others still hold its descriptors."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return False
    for task in tasks:
        folder = "/proc/%d/task/%s/fd" % (pid, task)
        try:
            entries = os.listdir(folder)
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended while it was looked at
        for entry in entries:
            try:
                if os.readlink(os.path.join(folder, entry)) == path:
                    return True
            except (FileNotFoundError, ProcessLookupError):
                continue  # closed meanwhile
    return False


def relay_pids(root):
    """The live processes of the relay service of the system root `root`, by the name of their
    process id file: the copier's "relay.pid" and the keeper's "keeper.pid". The files of a
    service that was killed stay behind, and the ids in them go to other processes (of other tests,
    on a busy machine): a process counts only while it holds this root's service lock."""
    folder = os.path.join(os.path.realpath(root), "run/wrenport")
    lock = os.path.join(folder, "relay.lock")
    pids = {}
    for name in SERVICE_FILES:
        try:
            with open(os.path.join(folder, name)) as f:
                pid = int(f.read())
        except (FileNotFoundError, ValueError):
            continue
        if pid > 1 and holds(pid, lock):
            pids[name] = pid
    return pids


def end_relays_at_once(root):
    """Ends both processes of the relay service as a reboot does: stopped first, so that neither
    brings the other back, then killed; returns once neither runs."""
    pids = list(relay_pids(root).values())
    for sig in (signal.SIGSTOP, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass  # ended meanwhile; the other one still gets both signals
    deadline = time.monotonic() + 5
    while any(process_alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.01)
