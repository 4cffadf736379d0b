"""The elevation prompt's answers as the two elevated jobs report them, end to end: the headless
driver runs as the ordinary user nobody, so both the creation of a virtual pair (the stand-in
driver installed in a temporary system root) and a USB capture whose usbmon node only root may
read start the real companion program through the tests' elevation program on PATH, which answers
as pkexec answers when it runs nothing."""

import os
import shutil
import subprocess
import tempfile
import unittest

from invoke import Driver
from usb_capture import UsbmonFifo, add_cdc_acm_pty

BINARY = os.environ.get("WREN_INVOKE", "")
TAPLINE = os.environ.get("WREN_TAPLINE", "")
ELEVATION = os.environ.get("WREN_FAKE_PKEXEC", "")
SOURCE = os.environ.get("WREN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
IDENTITY = "USB\\VID_2E8A&PID_000A\\E6605838"
NOBODY = 65534
NO_AGENT = "Error executing command as another user: No authentication agent found."

# The fixture's answer, then what create_virtual_pair and start_monitor answer.
ANSWERS = [
    ("dismiss", "Virtual COM setup was cancelled.",
     "USBPcap permission was declined. Select Start monitoring to try again."),
    ("deny", "Virtual COM setup was cancelled.",
     "USBPcap permission was declined. Select Start monitoring to try again."),
    ("no-agent", "Could not launch the virtual COM setup helper. " + NO_AGENT,
     "Could not launch the USBPcap helper. " + NO_AGENT),
]


@unittest.skipUnless(os.geteuid() == 0, "installing the stand-in driver and becoming an ordinary user need root")
class ElevationAnswers(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        root = self.folder.name
        os.chmod(root, 0o755)
        system = os.path.join(root, "system")
        subprocess.run([os.path.join(SOURCE, "tools/install-com0com-standin"), system], check=True,
                       stdout=subprocess.DEVNULL)
        self.registry = os.path.join(system, "var/lib/wrenport/devices")

        programs = os.path.join(root, "bin")
        os.makedirs(programs)
        self.driver_path = os.path.join(programs, "wren-invoke")
        self.companion = os.path.join(programs, "tapline")
        shutil.copy2(BINARY, self.driver_path)
        shutil.copy2(TAPLINE, self.companion)
        elevation = os.path.join(root, "elevation")
        os.makedirs(elevation)
        shutil.copy2(ELEVATION, os.path.join(elevation, "pkexec"))

        add_cdc_acm_pty(self, root)
        fifo = UsbmonFifo(os.path.join(root, "dev", "usbmon1"))
        self.addCleanup(fifo.close)
        self.runtime = os.path.join(root, "run")
        com_db = os.path.join(root, "com-db")
        self.argv_log = os.path.join(root, "log", "argv")
        for folder in (self.runtime, com_db, os.path.dirname(self.argv_log)):
            os.makedirs(folder, mode=0o700)
            os.chown(folder, NOBODY, NOBODY)
        self.env = dict(os.environ, PATH=elevation + ":/usr/bin:/bin", WRENPORT_SYSTEM_ROOT=system,
                        WRENPORT_SYSFS_ROOT=os.path.join(root, "sys"), WRENPORT_DEV_ROOT=os.path.join(root, "dev"),
                        WRENPORT_COM_DB_DIR=com_db, WRENPORT_RUNTIME_DIR=self.runtime,
                        FAKE_PKEXEC_ARGV=self.argv_log)

    def elevation_argv(self):
        with open(self.argv_log) as f:
            return f.read().splitlines()

    def test_each_answer_gives_each_job_its_text_and_changes_nothing(self):
        for answer, pair_text, monitor_text in ANSWERS:
            with self.subTest(answer=answer):
                driver = Driver(dict(self.env, FAKE_PKEXEC_ANSWER=answer), self.driver_path, user=NOBODY)
                self.addCleanup(driver.close)
                kind, ports = driver.call("list_serial")
                self.assertEqual(kind, "ok", ports)
                self.assertEqual([p["identity"] for p in ports], [IDENTITY])

                self.assertEqual(driver.call("create_virtual_pair"), ("error", pair_text))
                # The prompt is for the companion itself, with nothing of the caller's settings.
                argv = self.elevation_argv()
                self.assertEqual(argv[1:], ["--keep-cwd", self.companion, "--virtual-create", "0"])
                self.assertEqual(os.listdir(self.registry) if os.path.isdir(self.registry) else [], [])

                self.assertEqual(driver.call("start_monitor", {"device": ports[0], "backend": "usbPcap"}),
                                 ("error", monitor_text))
                argv = self.elevation_argv()
                self.assertEqual(argv[1:3], ["--keep-cwd", self.companion])
                self.assertEqual(len(argv), 6, argv)
                self.assertEqual(os.listdir(self.runtime), [], "no pipe is left behind")

                self.assertEqual(driver.call("list_serial"), ("ok", ports))


if __name__ == "__main__":
    unittest.main()
