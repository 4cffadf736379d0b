"""How the headless driver ends with a Control session open, on a fixture sysfs tree whose USB
serial port is a real pseudo-terminal: each way it can end releases the port (a pseudo-terminal
keeps the exclusive flag while its other end is open), finishes the recording with the last record
in it, and a new driver connects at once."""

import os
import shutil
import signal
import tempfile
import time
import unittest

from control_test import SETTINGS, build_tree
from invoke import Driver, read_recording


def close_input(driver):
    driver.process.stdin.close()


def send(number):
    return lambda driver: driver.process.send_signal(number)


# (how the driver is ended, the exit status it then has)
ENDINGS = [
    ("SIGTERM", send(signal.SIGTERM), -signal.SIGTERM),
    ("SIGINT", send(signal.SIGINT), -signal.SIGINT),
    ("SIGHUP", send(signal.SIGHUP), -signal.SIGHUP),
    ("end of input", close_input, 0),
]


class EndingWithASessionOpen(unittest.TestCase):
    def fixture(self, name):
        """A port of its own on a new pseudo-terminal, and a recording folder; the driver's settings."""
        root = tempfile.mkdtemp(prefix="wren-lifecycle-")
        self.addCleanup(shutil.rmtree, root, True)
        self.master, slave = os.openpty()
        self.addCleanup(os.close, self.master)
        pts_path = os.ttyname(slave)
        os.close(slave)
        build_tree(root, pts_path)
        self.recording = os.path.join(root, "recordings")
        os.makedirs(self.recording)
        return dict(os.environ, WRENPORT_SYSFS_ROOT=os.path.join(root, "sys"),
                    WRENPORT_DEV_ROOT=os.path.join(root, "dev"), WRENPORT_COM_DB_DIR=os.path.join(root, "com-db"))

    def connect(self, driver, recording=None):
        kind, ports = driver.call("list_serial")
        self.assertEqual(kind, "ok", ports)
        args = {"device": ports[0], "settings": SETTINGS}
        if recording:
            args["recording"] = {"directory": recording, "fileMib": 1, "totalMib": 4}
        return driver.call("connect_serial", args)

    def received(self, driver, session, payload):
        """Polls until the session has received `payload` from the peer."""
        got = b""
        deadline = time.monotonic() + 10
        while got != payload and time.monotonic() < deadline:
            kind, answer = driver.call("poll_serial", {"sessionId": session})
            self.assertEqual(kind, "ok", answer)
            got += b"".join(bytes(r["bytes"]) for r in answer["records"] if r["direction"] == "RX")
            time.sleep(0.02)
        self.assertEqual(got, payload)

    def test_each_ending_releases_the_port_and_finishes_the_recording(self):
        for name, end, status in ENDINGS:
            with self.subTest(name):
                env = self.fixture(name)
                first = Driver(env)
                self.addCleanup(first.process.kill)
                kind, session = self.connect(first, self.recording)
                self.assertEqual(kind, "ok", session)
                payload = ("last words before " + name).encode()
                os.write(self.master, payload)
                self.received(first, session, payload)

                end(first)
                self.assertEqual(first.process.wait(timeout=10), status)
                first.process.stdout.close()

                second = Driver(env)
                self.addCleanup(second.process.kill)
                started = time.monotonic()
                kind, answer = self.connect(second)
                self.assertEqual(kind, "ok", "the port stayed taken: %s" % answer)
                self.assertLess(time.monotonic() - started, 5)
                self.assertEqual(second.call("disconnect_serial", {"sessionId": answer})[0], "ok")
                second.close()

                [folder] = os.listdir(self.recording)
                lines = read_recording(os.path.join(self.recording, folder))
                traffic = [bytes(line["bytes"]) for line in lines if line["type"] == "traffic"]
                self.assertEqual(traffic, [payload], "the last record is on disk")


if __name__ == "__main__":
    unittest.main()
