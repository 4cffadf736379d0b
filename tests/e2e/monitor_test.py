"""Monitor sessions end to end through the headless command driver: a fixture sysfs tree with a
CDC ACM device, and the capture reader back end running the tests' scripted reader program, which
lies beside a copy of the driver as the real reader would lie beside the program."""

import os
import shutil
import tempfile
import time
import unittest

from invoke import Driver, build_usb_tty, read_recording

BINARY = os.environ.get("WREN_INVOKE", "")
SCRIPTED_READER = os.environ.get("WREN_SCRIPTED_READER", "")
IDENTITY = "USB\\VID_2E8A&PID_000A\\E6605838"


def build_tree(root, pts_path):
    """A CDC ACM device at 1-3 whose tty ttyACM0 (on `pts_path`) is its first interface."""
    build_usb_tty(root, pts_path, "1-3", "ttyACM0",
                  {"idVendor": "2e8a", "idProduct": "000a", "serial": "E6605838", "product": "Pico",
                   "bNumInterfaces": " 2", "bDeviceClass": "02", "bNumConfigurations": "1"},
                  {"bInterfaceNumber": "00", "bInterfaceClass": "02"})


class CaptureReaderMonitor(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        root = self.folder.name
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        pts_path = os.ttyname(slave)
        os.close(slave)
        build_tree(root, pts_path)
        self.recordings = os.path.join(root, "recordings")
        os.makedirs(self.recordings)
        program = os.path.join(root, "bin")
        os.makedirs(program)
        driver = os.path.join(program, "wren-invoke")
        shutil.copy2(BINARY, driver)
        os.symlink(SCRIPTED_READER, os.path.join(program, "wren-capture"))
        self.script_path = os.path.join(program, "wren-capture.script")
        env = dict(os.environ, WRENPORT_SYSFS_ROOT=os.path.join(root, "sys"),
                   WRENPORT_DEV_ROOT=os.path.join(root, "dev"), WRENPORT_COM_DB_DIR=os.path.join(root, "com-db"))
        self.driver = Driver(env, driver)
        self.addCleanup(self.driver.close)
        kind, ports = self.driver.call("list_serial")
        self.assertEqual(kind, "ok")
        self.assertEqual([p["identity"] for p in ports], [IDENTITY])
        self.device = ports[0]

    def script(self, *steps):
        with open(self.script_path, "w") as f:
            f.write("\n".join(steps) + "\n")

    def recording(self, file_mib=1, total_mib=4):
        return {"directory": self.recordings, "fileMib": file_mib, "totalMib": total_mib}

    def start(self, **extra):
        return self.driver.call("start_monitor", dict({"device": self.device, "backend": "pro"}, **extra))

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
        self.script("err Capture started.",
                    "out 1 1000 RX 3/3 status=0 41 42 43",
                    "out 2 1012.5 TX 2/2 status=c0000004 0d 0A",
                    "err Capture gap: 4 records dropped so far.",
                    "wait-stop",
                    "exit 0")
        kind, session = self.start(recording=self.recording())
        self.assertEqual((kind, session), ("ok", 1))
        records, last = self.poll_until(session, lambda rs, answer: len(rs) == 2 and answer["dropped"] == 4)
        self.assertEqual(records, [
            {"sequence": 1, "elapsedMs": 0.0, "direction": "RX", "bytes": [65, 66, 67], "status": 0,
             "transferred": 3},
            {"sequence": 2, "elapsedMs": 12.5, "direction": "TX", "bytes": [13, 10], "status": 3221225476,
             "transferred": 2},
        ])
        self.assertTrue(last["active"])
        self.assertIsNone(last["error"])

        kind, final = self.driver.call("disconnect_serial", {"sessionId": session})
        self.assertEqual(kind, "ok")
        self.assertFalse(final["active"])
        self.assertIsNone(final["error"], "a requested stop with exit code 0 adds no issue")
        self.assertEqual(final["recording"]["state"], "complete")

        lines = read_recording(final["recording"]["directory"])
        self.assertEqual(lines[0]["type"], "header")
        self.assertEqual(lines[0]["source"], "monitor")
        self.assertEqual(lines[0]["identity"], IDENTITY)
        traffic = [{k: v for k, v in line.items() if k != "type"} for line in lines if line["type"] == "traffic"]
        self.assertEqual(traffic, records)
        self.assertIn({"type": "captureGap", "dropped": 4}, lines)

    def test_a_reader_that_ends_by_itself_ends_the_session(self):
        self.script("err Capture started.", "out 1 5 RX 1/1 status=0 7e", "exit 0")
        kind, session = self.start()
        self.assertEqual(kind, "ok", session)
        records, last = self.poll_until(session, lambda _, answer: not answer["active"])
        self.assertEqual([r["bytes"] for r in records], [[126]])
        self.assertEqual(last["error"], "The capture session ended.")
        self.assertEqual(self.driver.call("poll_serial", {"sessionId": session}),
                         ("error", "The serial session is closed."))

    def test_start_failures(self):
        self.script("err Could not open the hub (Windows error 5)", "wait-stop", "exit 0")
        self.assertEqual(self.start(recording=self.recording()),
                         ("error", "Capture access was denied. Run Wrenport as administrator on the lab VM."))
        self.assertEqual(os.listdir(self.recordings), [], "the empty recording folder was removed")

        self.assertEqual(self.start(recording=self.recording(file_mib=5, total_mib=4))[0], "error")
        changed = dict(self.device, identity=IDENTITY + "X")
        self.assertEqual(self.driver.call("start_monitor", {"device": changed, "backend": "pro"}),
                         ("error", "The selected device changed. Refresh the monitor port list."))

        self.script("err Capture started.", "wait-stop", "exit 0")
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


if __name__ == "__main__":
    unittest.main()
