"""Control mode end to end: a fixture sysfs tree whose USB serial port is a real pseudo-terminal,
driven through the headless command driver."""

import fcntl
import os
import select
import struct
import sys
import tempfile
import termios
import time
import unittest

from invoke import Driver, add_usb_serial, read_recording


def build_tree(root, pts_path):
    """A single-interface USB serial converter at 1-2 with its tty ttyUSB0 on `pts_path`."""
    add_usb_serial(root, "1-2", "ttyUSB0", "A1b2")
    os.makedirs(os.path.join(root, "dev"))
    os.symlink(pts_path, os.path.join(root, "dev/ttyUSB0"))


SETTINGS = {"baud": 115200, "dataBits": 8, "parity": "none", "stopBits": 1, "flowControl": "none"}


class ControlSession(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.master, slave = os.openpty()
        self.pts_path = os.ttyname(slave)
        os.close(slave)
        root = self.folder.name
        build_tree(root, self.pts_path)
        os.makedirs(os.path.join(root, "recordings"))
        env = dict(os.environ, WRENPORT_SYSFS_ROOT=os.path.join(root, "sys"), WRENPORT_DEV_ROOT=os.path.join(root, "dev"),
                   WRENPORT_COM_DB_DIR=os.path.join(root, "com-db"))
        self.driver = Driver(env)
        self.addCleanup(self.folder.cleanup)
        self.addCleanup(self.driver.close)
        self.addCleanup(self.close_master)

    def close_master(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None

    def poll_until(self, session, predicate, limit=10.0):
        records, last = [], None
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            kind, last = self.driver.call("poll_serial", {"sessionId": session})
            if kind == "error":
                return records, (kind, last)
            records += last["records"]
            if predicate(records, last):
                return records, (kind, last)
            time.sleep(0.05)
        self.fail("poll condition not met; last answer %r" % (last,))

    def wait_until_program_read(self, limit=5.0):
        """Waits until the program has read all the peer wrote: the terminal's input queue is empty.
        Polling would drain the records that the final answer of a disconnect must still hold."""
        watcher = os.open(self.pts_path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            deadline = time.monotonic() + limit
            while True:
                # A select first moves what the peer wrote into the queue that TIOCINQ counts.
                select.select([watcher], [], [], 0)
                if struct.unpack("i", fcntl.ioctl(watcher, termios.TIOCINQ, struct.pack("i", 0)))[0] == 0:
                    return
                if time.monotonic() > deadline:
                    self.fail("the program did not read the peer's bytes")
                time.sleep(0.01)
        finally:
            os.close(watcher)

    def echo_from_peer(self, count):
        received = b""
        deadline = time.monotonic() + 5
        while len(received) < count and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.5)
            if ready:
                received += os.read(self.master, 4096)
        os.write(self.master, received)
        return received

    def test_list_connect_send_echo_record_and_hang_up(self):
        kind, ports = self.driver.call("list_serial")
        self.assertEqual(kind, "ok")
        self.assertEqual(len(ports), 1, ports)
        device = ports[0]
        self.assertRegex(device["name"], r"^COM[1-9][0-9]*$")
        self.assertEqual(device["identity"], "USB\\VID_0403&PID_6001\\A1b2")
        self.assertIn("ttyUSB0", device["label"])

        recording = {"directory": os.path.join(self.folder.name, "recordings"), "fileMib": 1, "totalMib": 4}
        kind, session = self.driver.call("connect_serial", {"device": device, "settings": SETTINGS,
                                                            "recording": recording})
        self.assertEqual(kind, "ok", session)
        self.assertEqual(self.driver.call("connect_serial", {"device": device, "settings": SETTINGS}),
                         ("error", "Disconnect the current serial session first."))

        self.assertEqual(self.driver.call("send_serial", {"sessionId": session, "bytes": list(b"ping\r\n")}),
                         ("ok", None))
        self.assertEqual(self.echo_from_peer(6), b"ping\r\n")

        records, (_, last) = self.poll_until(
            session, lambda rs, _: sum(len(r["bytes"]) for r in rs if r["direction"] == "RX") >= 6)
        self.assertEqual(records[0]["direction"], "TX")
        self.assertEqual(bytes(records[0]["bytes"]), b"ping\r\n")
        self.assertEqual(records[0]["transferred"], 6)
        self.assertEqual(b"".join(bytes(r["bytes"]) for r in records[1:]), b"ping\r\n")
        self.assertEqual([r["sequence"] for r in records], list(range(1, len(records) + 1)))
        self.assertTrue(last["active"])
        self.assertEqual(last["recording"]["state"], "recording")

        self.close_master()  # the peer hangs up
        tail, (_, last) = self.poll_until(session, lambda _, answer: not answer["active"])
        self.assertTrue(last["error"].startswith("Serial connection ended. "), last["error"])
        self.assertEqual(last["recording"]["state"], "complete")
        self.assertEqual(self.driver.call("poll_serial", {"sessionId": session}),
                         ("error", "The serial session is closed."))

        lines = read_recording(last["recording"]["directory"])
        self.assertEqual(lines[0]["type"], "header")
        traffic = [line for line in lines if line["type"] == "traffic"]
        self.assertEqual([t["sequence"] for t in traffic], [r["sequence"] for r in records + tail])
        self.assertEqual(traffic[0]["direction"], "TX")
        self.assertEqual(bytes(traffic[0]["bytes"]), b"ping\r\n")
        self.assertIn({"type": "captureIssue", "message": last["error"]}, lines)

    def test_disconnect_returns_the_final_poll(self):
        _, ports = self.driver.call("list_serial")
        _, session = self.driver.call("connect_serial", {"device": ports[0], "settings": SETTINGS})
        os.write(self.master, b"hello")
        self.wait_until_program_read()
        kind, final = self.driver.call("disconnect_serial", {"sessionId": session})
        self.assertEqual(kind, "ok")
        self.assertFalse(final["active"])
        self.assertEqual(b"".join(bytes(r["bytes"]) for r in final["records"]), b"hello")
        self.assertEqual(self.driver.call("disconnect_serial", {"sessionId": session}),
                         ("error", "The serial session is closed."))


if __name__ == "__main__":
    unittest.main()
