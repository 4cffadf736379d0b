"""Monitor's USB capture through the elevated companion, end to end: the headless driver runs as the
ordinary user nobody, bus 1's usbmon node is a FIFO of recorded events that only root may read, and
the real companion program is started through the tests' elevation program, installed on PATH
set-user-id root as pkexec is. The same stream captured in-process (the node readable by nobody)
gives the records to compare with."""

import os
import shutil
import signal
import tempfile
import time
import unittest

from invoke import Driver
from usb_capture import BULK_IN, BULK_OUT, DEVNUM, SUBMIT_PENDING, UsbmonFifo, add_cdc_acm_pty, usbmon_event

BINARY = os.environ.get("WREN_INVOKE", "")
TAPLINE = os.environ.get("WREN_TAPLINE", "")
ELEVATION = os.environ.get("WREN_FAKE_PKEXEC", "")
IDENTITY = "USB\\VID_2E8A&PID_000A\\E6605838"
NOBODY = 65534
DECLINED = "USBPcap permission was declined. Select Start monitoring to try again."


def recorded_stream(transfers):
    """Each transfer a write of its own bytes answered by a read of them reversed, 1.5 ms apart.
    The reads are two URBs, both queued before the capture started, which the driver resubmits as
    each completes. The payloads as the records must carry them, in order, as (direction, bytes)."""
    events, payloads = [], []
    for i in range(transfers):
        sent = ("AT+%d\r" % i).encode()
        got = sent[::-1]
        at = i * 3000
        read = 0x100 + i % 2
        events += [usbmon_event(0x900 + i, "S", BULK_OUT, DEVNUM, at, SUBMIT_PENDING, data=sent),
                   usbmon_event(0x900 + i, "C", BULK_OUT, DEVNUM, at + 250, length=len(sent)),
                   usbmon_event(read, "C", BULK_IN, DEVNUM, at + 1500, data=got),
                   usbmon_event(read, "S", BULK_IN, DEVNUM, at + 1500, SUBMIT_PENDING, length=512)]
        payloads += [("TX", list(sent)), ("RX", list(got))]
    return b"".join(events), payloads


@unittest.skipUnless(os.geteuid() == 0, "becoming an ordinary user and installing the elevation program need root")
class MonitorFallback(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        root = self.folder.name
        if os.statvfs(root).f_flag & os.ST_NOSUID:
            self.skipTest("the temporary folder's file system ignores set-user-id programs")
        os.chmod(root, 0o755)
        programs = os.path.join(root, "bin")
        os.makedirs(programs)
        self.driver_path = os.path.join(programs, "wren-invoke")
        shutil.copy2(BINARY, self.driver_path)
        shutil.copy2(TAPLINE, os.path.join(programs, "tapline"))
        # Whoever may run the set-user-id copy can run anything as root: only nobody's group may.
        elevation = os.path.join(root, "elevation")
        os.makedirs(elevation, mode=0o750)
        os.chown(elevation, 0, NOBODY)
        pkexec = os.path.join(elevation, "pkexec")
        shutil.copy2(ELEVATION, pkexec)
        os.chown(pkexec, 0, NOBODY)
        os.chmod(pkexec, 0o4750)

        add_cdc_acm_pty(self, root)
        self.runtime = os.path.join(root, "run")
        com_db = os.path.join(root, "com-db")
        for folder in (self.runtime, com_db):
            os.makedirs(folder, mode=0o700)
            os.chown(folder, NOBODY, NOBODY)
        self.node = os.path.join(root, "dev", "usbmon1")
        self.fifo = UsbmonFifo(self.node)
        self.addCleanup(self.fifo.close)
        self.env = dict(os.environ, PATH=elevation + ":/usr/bin:/bin", WRENPORT_SYSFS_ROOT=os.path.join(root, "sys"),
                        WRENPORT_DEV_ROOT=os.path.join(root, "dev"), WRENPORT_COM_DB_DIR=com_db,
                        WRENPORT_RUNTIME_DIR=self.runtime)

    def start_driver(self, **settings):
        driver = Driver(dict(self.env, **settings), self.driver_path, user=NOBODY)
        self.addCleanup(driver.close)
        kind, ports = driver.call("list_serial")
        self.assertEqual(kind, "ok", ports)
        self.assertEqual([p["identity"] for p in ports], [IDENTITY])
        return driver, ports[0]

    def capture(self, driver, device, stream, count):
        """Starts a usbPcap session, feeds `stream`, polls until `count` records have arrived and
        stops the session; every record it gave and the final answer."""
        kind, session = driver.call("start_monitor", {"device": device, "backend": "usbPcap"})
        self.assertEqual(kind, "ok", session)
        for at in range(0, len(stream), 4096):
            self.fifo.write(stream[at:at + 4096])
        records = []
        deadline = time.monotonic() + 30
        while len(records) < count and time.monotonic() < deadline:
            kind, answer = driver.call("poll_serial", {"sessionId": session})
            self.assertEqual(kind, "ok", answer)
            self.assertTrue(answer["active"], answer)
            records += answer["records"]
            time.sleep(0.02)
        kind, final = driver.call("disconnect_serial", {"sessionId": session})
        self.assertEqual(kind, "ok", final)
        return records + final["records"], final

    def test_the_companion_delivers_the_records_the_in_process_capture_delivers(self):
        stream, payloads = recorded_stream(150)

        os.chown(self.node, NOBODY, NOBODY)
        driver, device = self.start_driver()
        in_process, final = self.capture(driver, device, stream, len(payloads))
        self.assertEqual([(r["direction"], r["bytes"]) for r in in_process], payloads)
        self.assertEqual([r["sequence"] for r in in_process], list(range(1, len(payloads) + 1)))
        self.assertEqual(in_process[1]["elapsedMs"], 1.25)
        self.assertIsNone(final["error"])
        self.assertFalse(final["active"])

        os.chown(self.node, 0, 0)
        driver, device = self.start_driver()
        through_companion, final = self.capture(driver, device, stream, len(payloads))
        self.assertEqual(through_companion, in_process)
        self.assertIsNone(final["error"], "a requested stop after the companion's End adds no issue")
        self.assertFalse(final["active"])
        self.assertEqual(os.listdir(self.runtime), [], "the pipe went with the session")

    def test_a_declined_prompt_answers_its_text_and_leaves_no_pipe(self):
        driver, device = self.start_driver(FAKE_PKEXEC_ANSWER="dismiss")
        self.assertEqual(driver.call("start_monitor", {"device": device, "backend": "usbPcap"}), ("error", DECLINED))
        self.assertEqual(os.listdir(self.runtime), [])
        # Declining again is answered the same way: nothing of the first start is left in the way.
        self.assertEqual(driver.call("start_monitor", {"device": device, "backend": "usbPcap"}), ("error", DECLINED))

    def test_a_launcher_that_leaks_its_descriptors_leaves_the_start_within_its_limit(self):
        """A launcher other than pkexec runs the companion as the calling user and leaves a process
        behind that holds every descriptor it was given: the start is answered within its own 10 s,
        not once that process lets go."""
        root = self.folder.name
        launcher = os.path.join(root, "leaky")
        left = os.path.join(root, "left")
        os.makedirs(launcher)
        os.makedirs(left, mode=0o700)
        os.chown(left, NOBODY, NOBODY)
        holder = os.path.join(left, "holder.pid")
        with open(os.path.join(launcher, "pkexec"), "w") as f:
            f.write('#!/bin/sh\n[ "$1" = --keep-cwd ] && shift\n'
                    'sleep 60 </dev/null >/dev/null 2>&1 &\necho $! > %s\nexec "$@"\n' % holder)
        os.chmod(os.path.join(launcher, "pkexec"), 0o755)
        self.addCleanup(self.end_holder, holder)

        driver, device = self.start_driver(PATH=launcher + ":/usr/bin:/bin")
        started = time.monotonic()
        kind, answer = driver.call("start_monitor", {"device": device, "backend": "usbPcap"})
        self.assertLess(time.monotonic() - started, 10, (kind, answer))
        # The companion ran as nobody, who may not read the capture node.
        self.assertEqual(kind, "error", answer)
        self.assertTrue(os.path.exists(holder), "the launcher left nothing running")

    @staticmethod
    def end_holder(path):
        try:
            with open(path) as f:
                pid = int(f.read())
        except (FileNotFoundError, ValueError):
            return
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                ours = f.read() == b"sleep\x0060\x00"
        except FileNotFoundError:
            return
        if pid > 1 and ours:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


if __name__ == "__main__":
    unittest.main()
