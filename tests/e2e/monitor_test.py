"""Monitor sessions end to end through the headless command driver, on a fixture sysfs tree with a
CDC ACM device, for both back ends: the in-process capture reading recorded usbmon events from a
FIFO in place of the bus's usbmon node, and the capture reader back end running the tests' scripted
reader program, which lies beside a copy of the driver as the real reader would lie beside the
program. The cases that are the same for both run once per back end."""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from invoke import Driver, read_recording
from usb_capture import (BULK_IN, BULK_OUT, DEVNUM, STALL, SUBMIT_PENDING, UsbmonFifo, add_cdc_acm_pty, bulk_in,
                         bulk_out, queued_in, usbmon_event)

BINARY = os.environ.get("WREN_INVOKE", "")
SCRIPTED_READER = os.environ.get("WREN_SCRIPTED_READER", "")
IDENTITY = "USB\\VID_2E8A&PID_000A\\E6605838"

# Another ordinary user of the machine.
OTHER_USER = 64103

# Run as OTHER_USER with the driver's process id and the next session ids: makes the stop
# semaphore names those sessions would get if the names were only the process and session ids,
# openable by everyone (one signalled, one an empty file, one unsignalled), says "made", and then,
# until its standard input closes, signals and truncates every stop semaphore of that driver it can
# open, once each. At the end it prints the names it could open, as JSON.
OTHER_USERS_ATTACK = r"""
import ctypes, json, os, select, sys
pid, sessions = int(sys.argv[1]), [int(s) for s in sys.argv[2:]]
libc = ctypes.CDLL(None, use_errno=True)
libc.sem_open.restype = ctypes.c_void_p
libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
os.umask(0)
for index, session in enumerate(sessions):
    name = "Wrenport-%d-%d" % (pid, session)
    if index % 3 == 1:
        os.close(os.open("/dev/shm/sem." + name, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
    elif not libc.sem_open(("/" + name).encode(), os.O_CREAT | os.O_EXCL, 0o666, 1 if index % 3 == 0 else 0):
        sys.exit("could not make %s: errno %d" % (name, ctypes.get_errno()))
print("made", flush=True)
prefix = "sem.Wrenport-%d-" % pid
reached = []
while not select.select([sys.stdin], [], [], 0.01)[0]:
    for entry in os.listdir("/dev/shm"):
        name = entry[len("sem."):]
        if not entry.startswith(prefix) or name in reached:
            continue
        try:
            fd = os.open("/dev/shm/" + entry, os.O_RDWR)
        except OSError:
            continue
        reached.append(name)
        if os.fstat(fd).st_size > 0:
            semaphore = libc.sem_open(("/" + name).encode(), 0, 0, 0)
            if semaphore:
                libc.sem_post(ctypes.c_void_p(semaphore))
        os.ftruncate(fd, 0)
        os.close(fd)
print(json.dumps(reached), flush=True)
"""


def own_stop_semaphores(driver_pid, session):
    """The files of the stop semaphores of `session` that this test's user made (the driver)."""
    return [path for path in glob.glob("/dev/shm/sem.Wrenport-%d-%d-*" % (driver_pid, session))
            if os.stat(path).st_uid == os.geteuid()]


def remove_semaphores_of(user, driver_pid):
    for path in glob.glob("/dev/shm/sem.Wrenport-%d-*" % driver_pid):
        try:
            if os.stat(path).st_uid == user:
                os.unlink(path)
        except FileNotFoundError:
            pass


# What both back ends are made to capture, and the records it gives.
SHARED_RECORDS = [
    {"sequence": 1, "elapsedMs": 0.0, "direction": "RX", "bytes": [65, 66, 67], "status": 0, "transferred": 3},
    {"sequence": 2, "elapsedMs": 12.5, "direction": "TX", "bytes": [13, 10], "status": 0, "transferred": 2},
]


class MonitorCases:
    """The cases both back ends share. A back end's class sets BACKEND, UNAVAILABLE (the start's
    answer when its capture cannot start), ENDED (the session's issue when the capture ends by
    itself) and the hooks below."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.root = root = self.folder.name
        add_cdc_acm_pty(self, root)
        self.recordings = os.path.join(root, "recordings")
        os.makedirs(self.recordings)
        program = os.path.join(root, "bin")
        os.makedirs(program)
        driver = os.path.join(program, "wren-invoke")
        shutil.copy2(BINARY, driver)
        os.symlink(SCRIPTED_READER, os.path.join(program, "wren-capture"))
        self.script_path = os.path.join(program, "wren-capture.script")
        self.env = dict(os.environ, WRENPORT_SYSFS_ROOT=os.path.join(root, "sys"),
                        WRENPORT_DEV_ROOT=os.path.join(root, "dev"), WRENPORT_COM_DB_DIR=os.path.join(root, "com-db"))
        self.driver = Driver(self.env, driver)
        self.addCleanup(self.driver.close)
        kind, ports = self.driver.call("list_serial")
        self.assertEqual(kind, "ok")
        self.assertEqual([p["identity"] for p in ports], [IDENTITY])
        self.device = ports[0]

    def recording(self, file_mib=1, total_mib=4):
        return {"directory": self.recordings, "fileMib": file_mib, "totalMib": total_mib}

    def start(self, **extra):
        return self.driver.call("start_monitor", dict({"device": self.device, "backend": self.BACKEND}, **extra))

    def poll_until(self, session, predicate, limit=10.0):
        records, last = [], None
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            kind, last = self.driver.call("poll_serial", {"sessionId": session})
            self.assertEqual(kind, "ok", last)
            records += last["records"]
            if predicate(records, last):
                return records, last
            time.sleep(0.05)
        self.fail("poll condition not met; last answer %r" % (last,))

    def test_records_by_poll_and_in_the_recording(self):
        self.prepare_shared_traffic()
        kind, session = self.start(recording=self.recording())
        self.assertEqual((kind, session), ("ok", 1))
        self.deliver_shared_traffic()
        records, last = self.poll_until(session, lambda rs, _: len(rs) == 2)
        self.assertEqual(records, SHARED_RECORDS)
        self.assertTrue(last["active"])
        self.assertIsNone(last["error"])

        # Stopped while the capture runs.
        kind, final = self.driver.call("disconnect_serial", {"sessionId": session})
        self.assertEqual(kind, "ok")
        self.assertFalse(final["active"])
        self.assertEqual(final["records"], [])
        self.assertIsNone(final["error"], "a requested stop of a clean capture adds no issue")
        self.assertEqual(final["recording"]["state"], "complete")
        self.assertEqual(self.driver.call("poll_serial", {"sessionId": session}),
                         ("error", "The serial session is closed."))

        lines = read_recording(final["recording"]["directory"])
        self.assertEqual(lines[0]["type"], "header")
        self.assertEqual(lines[0]["source"], "monitor")
        self.assertEqual(lines[0]["identity"], IDENTITY)
        traffic = [{k: v for k, v in line.items() if k != "type"} for line in lines if line["type"] == "traffic"]
        self.assertEqual(traffic, records)

    def test_a_capture_that_ends_by_itself_ends_the_session(self):
        self.prepare_ending_capture()
        kind, session = self.start()
        self.assertEqual(kind, "ok", session)
        self.end_capture()
        records, last = self.poll_until(session, lambda _, answer: not answer["active"])
        self.assertEqual([r["bytes"] for r in records], [[126]])
        self.assertEqual(last["error"], self.ENDED)
        self.assertEqual(self.driver.call("poll_serial", {"sessionId": session}),
                         ("error", "The serial session is closed."))

    def test_start_failures(self):
        self.make_unavailable()
        self.assertEqual(self.start(recording=self.recording()), ("error", self.UNAVAILABLE))
        self.assertEqual(os.listdir(self.recordings), [], "the empty recording folder was removed")

        self.assertEqual(self.start(recording=self.recording(file_mib=5, total_mib=4)),
                         ("error", "File size must be 1 to 4,096 MiB. Total size must be at least one file and at most "
                                   "1,048,576 MiB."))
        changed = dict(self.device, identity=IDENTITY + "X")
        self.assertEqual(self.driver.call("start_monitor", {"device": changed, "backend": self.BACKEND}),
                         ("error", "The selected device changed. Refresh the monitor port list."))

        self.prepare_shared_traffic()
        kind, session = self.start()
        self.assertEqual((kind, session), ("ok", 3), "the two failed back-end and recording starts used up 1 and 2")
        self.assertEqual(self.start(), ("error", "Close the current serial session first."))
        self.assertEqual(self.driver.call("disconnect_serial", {"sessionId": session})[0], "ok")

    def test_a_control_session_blocks_a_monitor_start(self):
        settings = {"baud": 115200, "dataBits": 8, "parity": "none", "stopBits": 1, "flowControl": "none"}
        kind, session = self.driver.call("connect_serial", {"device": self.device, "settings": settings})
        self.assertEqual(kind, "ok", session)
        self.assertEqual(self.start(), ("error", "Close the current serial session first."))
        self.assertEqual(self.driver.call("disconnect_serial", {"sessionId": session})[0], "ok")


class CaptureReaderMonitor(MonitorCases, unittest.TestCase):
    BACKEND = "pro"
    UNAVAILABLE = "Capture access was denied. Run Wrenport as administrator on the lab VM."
    ENDED = "The capture session ended."

    def script(self, *steps):
        with open(self.script_path, "w") as f:
            f.write("\n".join(steps) + "\n")

    def prepare_shared_traffic(self):
        self.script("err Capture started.",
                    "out 1 1000 RX 3/3 status=0 41 42 43",
                    "out 2 1012.5 TX 2/2 status=0 0d 0A",
                    "wait-stop",
                    "exit 0")

    def deliver_shared_traffic(self):
        pass  # the script writes it

    def prepare_ending_capture(self):
        self.script("err Capture started.", "out 1 5 RX 1/1 status=0 7e", "exit 0")

    def end_capture(self):
        pass  # the script ends by itself

    def make_unavailable(self):
        self.script("err Could not open the hub (Windows error 5)", "wait-stop", "exit 0")

    def test_the_readers_statuses_and_loss_counts_reach_poll_and_recording(self):
        self.script("err Capture started.",
                    "out 1 1000 RX 3/3 status=0 41 42 43",
                    "out 2 1012.5 TX 2/2 status=c0000004 0d 0A",
                    "err Capture gap: 4 records dropped so far.",
                    "wait-stop",
                    "exit 0")
        kind, session = self.start(recording=self.recording())
        self.assertEqual((kind, session), ("ok", 1))
        records, _ = self.poll_until(session, lambda rs, answer: len(rs) == 2 and answer["dropped"] == 4)
        self.assertEqual(records, [
            SHARED_RECORDS[0],
            {"sequence": 2, "elapsedMs": 12.5, "direction": "TX", "bytes": [13, 10], "status": 3221225476,
             "transferred": 2},
        ])
        kind, final = self.driver.call("disconnect_serial", {"sessionId": session})
        self.assertEqual(kind, "ok")
        self.assertIsNone(final["error"], "a requested stop with exit code 0 adds no issue")
        self.assertIn({"type": "captureGap", "dropped": 4}, read_recording(final["recording"]["directory"]))

    def start_with_an_escaping_child(self, *tail):
        """A session whose reader has a child that leaves its process group and keeps both pipes
        open (for 60 s); the session id and the child's process id."""
        child_file = os.path.join(self.root, "child")
        self.script("err Capture started.", "escape-child " + child_file, "out 1 5 RX 1/1 status=0 41", *tail)
        kind, session = self.start()
        self.assertEqual((kind, session), ("ok", 1))
        deadline = time.monotonic() + 10
        while not os.path.exists(child_file) and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(child_file) as f:
            child = int(f.read())
        self.addCleanup(kill_if_running, child)
        return session, child

    def test_a_child_that_leaves_the_group_neither_delays_a_disconnect_nor_outlives_it(self):
        session, child = self.start_with_an_escaping_child("wait-stop", "exit 0")
        self.poll_until(session, lambda rs, _: rs)
        process = self.driver.process
        sent = time.monotonic()
        process.stdin.write(json.dumps({"id": 100, "command": "disconnect_serial", "args": {"sessionId": session}})
                            + "\n" + json.dumps({"id": 101, "command": "list_serial", "args": {}}) + "\n")
        process.stdin.flush()
        answers = {}
        for _ in range(2):
            answer = json.loads(process.stdout.readline())
            answers[answer["id"]] = (answer, time.monotonic() - sent)
        disconnected, disconnect_seconds = answers[100]
        listed, list_seconds = answers[101]
        self.assertFalse(disconnected["ok"]["active"])
        self.assertLess(disconnect_seconds, 3 + 1, "the stop's deadlines plus a second")
        self.assertEqual([p["identity"] for p in listed["ok"]], [IDENTITY])
        self.assertLess(list_seconds - disconnect_seconds, 1, "the list waited for something else")
        self.assertTrue(ends_within(child, 2), "a descendant of the reader is left")

    def test_a_killed_driver_leaves_no_descendant_and_no_stop_semaphore_and_removes_nobody_elses(self):
        driver_pid = self.driver.process.pid
        # Another user's files under names of the driver's forms, the old one and the new one.
        others = ["/dev/shm/sem.Wrenport-%d-1" % driver_pid, "/dev/shm/sem.Wrenport-%d-1-decoyDECOYdecoy00" % driver_pid]
        self.addCleanup(remove_semaphores_of, OTHER_USER, driver_pid)
        for path in others:
            os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
            os.chown(path, OTHER_USER, OTHER_USER)
        _, child = self.start_with_an_escaping_child("wait-stop", "exit 0")
        semaphores = own_stop_semaphores(driver_pid, 1)
        self.assertEqual(len(semaphores), 1, semaphores)
        self.assertRegex(semaphores[0], r"/sem\.Wrenport-%d-1-[A-Za-z0-9]{16}$" % driver_pid)
        self.driver.process.kill()
        self.driver.process.wait(timeout=10)
        self.assertTrue(ends_within(child, 5), "a descendant of the reader is left")
        deadline = time.monotonic() + 5
        while os.path.exists(semaphores[0]) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertFalse(os.path.exists(semaphores[0]), "the stop semaphore is left")
        for path in others:
            self.assertEqual(os.stat(path).st_uid, OTHER_USER, "another user's file was removed: " + path)

    def test_stop_semaphores_another_user_makes_first_or_reaches_neither_end_nor_break_sessions(self):
        driver_pid = self.driver.process.pid
        sessions = [1, 2, 3]
        self.addCleanup(remove_semaphores_of, OTHER_USER, driver_pid)
        other = subprocess.Popen(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups",
                                  sys.executable, "-c", OTHER_USERS_ATTACK, str(driver_pid)]
                                 + [str(s) for s in sessions],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(other.stdout.close)
        self.addCleanup(other.wait, 10)
        self.addCleanup(kill_if_running, other.pid)
        self.assertEqual(other.stdout.readline(), "made\n")
        self.script("err Capture started.", "out 1 5 RX 1/1 status=0 41", "wait-stop", "exit 0")
        for expected in sessions:
            kind, session = self.start()
            self.assertEqual((kind, session), ("ok", expected))
            records, _ = self.poll_until(session, lambda rs, _: rs)
            self.assertEqual([r["bytes"] for r in records], [[65]])
            time.sleep(0.3)  # the other user's rounds pass over the session's semaphore
            kind, last = self.driver.call("poll_serial", {"sessionId": session})
            self.assertEqual(kind, "ok", last)
            self.assertTrue(last["active"], "session %d was ended by another user" % session)
            self.assertIsNone(last["error"])
            kind, final = self.driver.call("disconnect_serial", {"sessionId": session})
            self.assertEqual(kind, "ok", final)
            self.assertIsNone(final["error"], "a requested stop of a clean capture adds no issue")
        self.assertEqual(self.driver.call("list_serial")[0], "ok")
        self.assertIsNone(self.driver.process.poll(), "the driver died")

        other.stdin.close()
        reached = json.loads(other.stdout.readline())
        self.assertEqual(other.wait(timeout=10), 0)
        self.assertEqual(sorted(reached), ["Wrenport-%d-%d" % (driver_pid, s) for s in sessions],
                         "the other user reached only the names they made")


def kill_if_running(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def ends_within(pid, seconds):
    """Whether the process `pid` (not a child of this one) is gone, or a zombie, within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except (FileNotFoundError, ProcessLookupError):
            return True  # gone (reaped while its stat was read: ESRCH)
        time.sleep(0.02)
    return False


class UsbPcapMonitor(MonitorCases, unittest.TestCase):
    BACKEND = "usbPcap"
    UNAVAILABLE = "USBPcap is unavailable. Install it separately and complete its Windows setup before capturing."
    ENDED = "USBPcap closed its capture stream."

    def setUp(self):
        super().setUp()
        self.fifo = None
        self.addCleanup(self.close_fifo)

    def close_fifo(self):
        if self.fifo is not None:
            self.fifo.close()

    def node(self):
        self.fifo = UsbmonFifo(os.path.join(self.root, "dev", "usbmon1"))
        return self.fifo

    def prepare_shared_traffic(self):
        self.node()

    def deliver_shared_traffic(self):
        # The port's reads 0x11 and 0x12 were queued before the start.
        self.fifo.write(queued_in(0x11, BULK_IN, DEVNUM, 1000, b"")  # nothing read: no record
                        + usbmon_event(0x50, "S", 0x82, DEVNUM, 1050, SUBMIT_PENDING, length=16, transfer=1)
                        + usbmon_event(0x50, "C", 0x82, DEVNUM, 1060, data=b"\xa1\x20", transfer=1)  # a notification
                        + queued_in(0x12, BULK_IN, DEVNUM, 5000, b"ABC")
                        + bulk_in(0x11, BULK_IN, DEVNUM, 5100, b"", 5500)
                        + bulk_out(0x20, 0x02, 9, 6000, b"other", 7000)  # another device on the bus
                        + bulk_out(0x30, BULK_OUT, DEVNUM, 8000, b"\r\n", 17500))

    def prepare_ending_capture(self):
        self.node()

    def end_capture(self):
        self.fifo.write(queued_in(0x10, BULK_IN, DEVNUM, 10, b"~"))
        self.fifo.close()  # the stream's only writer goes

    def make_unavailable(self):
        pass  # the fixture has no usbmon node

    def test_a_failed_transfer_is_an_issue_and_an_unplug_ends_the_capture(self):
        self.node()
        kind, session = self.start(recording=self.recording())
        self.assertEqual(kind, "ok", session)
        self.fifo.write(bulk_out(0x30, BULK_OUT, DEVNUM, 0, b"AT\r", 900, status=STALL)
                        + queued_in(0x10, BULK_IN, DEVNUM, 2000, b"OK"))
        records, last = self.poll_until(session, lambda rs, answer: rs and answer["error"])
        self.assertEqual([(r["direction"], r["bytes"]) for r in records], [("RX", [79, 75])],
                         "the stalled write is no record")
        self.assertEqual(last["error"], "USB transfer ended with status 0xC0000004.")
        self.assertTrue(last["active"])

        shutil.rmtree(os.path.join(self.root, "sys/devices/pci0000:00/0000:00:14.0/usb1/1-3"))
        _, last = self.poll_until(session, lambda _, answer: not answer["active"])
        self.assertEqual(last["error"], "The monitored USB device disconnected. Refresh the port list before restarting.")
        lines = read_recording(last["recording"]["directory"])
        self.assertEqual([line["message"] for line in lines if line["type"] == "captureIssue"],
                         ["USB transfer ended with status 0xC0000004.",
                          "The monitored USB device disconnected. Refresh the port list before restarting."])

    def test_a_stop_with_a_write_unanswered_is_reported(self):
        self.node()
        kind, session = self.start()
        self.assertEqual(kind, "ok", session)
        self.fifo.write(queued_in(0x10, BULK_IN, DEVNUM, 10, b"x")
                        + usbmon_event(0x30, "S", BULK_OUT, DEVNUM, 20, SUBMIT_PENDING, data=b"lost"))
        self.poll_until(session, lambda rs, _: rs)
        kind, final = self.driver.call("disconnect_serial", {"sessionId": session})
        self.assertEqual(kind, "ok")
        self.assertEqual(final["error"], "Capture stopped with an incomplete USBPcap record or an outstanding write.")

    def test_another_capture_of_the_bus_is_refused(self):
        self.node()
        kind, session = self.start()
        self.assertEqual(kind, "ok", session)
        second = Driver(self.env, BINARY)
        self.addCleanup(second.close)
        answer = second.call("start_monitor", {"device": self.device, "backend": self.BACKEND})
        self.assertEqual(answer[0], "error")
        self.assertTrue(answer[1].startswith("Could not open USBPcap. Close any capture on this USB controller and retry. "),
                        answer)
        self.assertEqual(self.driver.call("disconnect_serial", {"sessionId": session})[0], "ok")


if __name__ == "__main__":
    unittest.main()
