"""The desktop program under Xvfb ending with a Control session open on a pseudo-terminal port:
closed as a user closes its window, or ended by SIGTERM. Either way the port is released (a
pseudo-terminal keeps the exclusive flag while its other end is open), the recording holds the last
record, and another program connects at once.

Usage: lifecycle_test.py [unittest arguments]   (WREN_PORT = the program, WREN_INVOKE = the headless
driver, WREN_ARTIFACTS = a folder for the driver's log)."""

import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import harness  # noqa: E402
from control_test import SETTINGS, build_tree  # noqa: E402
from desktop_test import PROGRAM, ProgramRun, isolated_environment  # noqa: E402
from invoke import Driver, read_recording  # noqa: E402


def close_window(run):
    return run.close()


def terminate(run):
    try:
        os.kill(run.pid, signal.SIGTERM)
        return harness.read_exit_code(run.code_file)
    finally:
        run.driver.quit()


# (how the program is ended, the exit status its launcher sees)
ENDINGS = [("window closed", close_window, 0), ("SIGTERM", terminate, 128 + signal.SIGTERM)]


class EndingWithASessionOpen(unittest.TestCase):
    def setUp(self):
        self.x = harness.Xvfb()
        self.addCleanup(self.x.close)

    def fixture(self):
        work = tempfile.mkdtemp(prefix="wren-lifecycle-")
        self.addCleanup(shutil.rmtree, work, True)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        tree = os.path.join(work, "fixture")
        build_tree(tree, os.ttyname(slave))
        recordings = os.path.join(work, "recordings")
        os.makedirs(recordings)
        env = isolated_environment(self.x.display, os.path.join(work, "home"))
        env.update(WRENPORT_SYSFS_ROOT=os.path.join(tree, "sys"), WRENPORT_DEV_ROOT=os.path.join(tree, "dev"),
                   WRENPORT_COM_DB_DIR=os.path.join(tree, "com-db"))
        return work, master, recordings, env

    def test_each_ending_releases_the_port(self):
        for name, end, status in ENDINGS:
            with self.subTest(name):
                work, master, recordings, env = self.fixture()
                run = ProgramRun(self.x.display, env, PROGRAM, work)
                ports = run.driver.invoke("list_serial")["ok"]
                recording = {"directory": recordings, "fileMib": 1, "totalMib": 4}
                session = run.driver.invoke("connect_serial", {"device": ports[0], "settings": SETTINGS,
                                                               "recording": recording})
                self.assertIn("ok", session)
                payload = ("last words before " + name).encode()
                os.write(master, payload)
                got = b""
                deadline = time.monotonic() + 20
                while got != payload and time.monotonic() < deadline:
                    polled = run.driver.invoke("poll_serial", {"sessionId": session["ok"]})["ok"]
                    got += b"".join(bytes(r["bytes"]) for r in polled["records"])
                self.assertEqual(got, payload)

                self.assertEqual(end(run), status)

                other = Driver(env)
                self.addCleanup(other.process.kill)
                kind, ports = other.call("list_serial")
                self.assertEqual(kind, "ok", ports)
                kind, answer = other.call("connect_serial", {"device": ports[0], "settings": SETTINGS})
                self.assertEqual(kind, "ok", "the port stayed taken: %s" % answer)
                self.assertEqual(other.call("disconnect_serial", {"sessionId": answer})[0], "ok")
                other.close()

                [folder] = os.listdir(recordings)
                traffic = [bytes(line["bytes"]) for line in read_recording(os.path.join(recordings, folder))
                           if line["type"] == "traffic"]
                self.assertEqual(traffic, [payload], "the last record is on disk")


if __name__ == "__main__":
    unittest.main(verbosity=2)
