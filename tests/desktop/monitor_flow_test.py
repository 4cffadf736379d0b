"""A Monitor session through the real wren_port window under Xvfb, over the in-process capture: the
fixture machine has a CDC ACM device and a UART, and at first no usbmon node at all. The Monitor tab
offers only the USB device; a start shows the install hint and its download link instead of the
back end's text; once a FIFO of recorded usbmon events stands in for bus 1's node, a start goes
live, the captured RX and TX rows and a failed transfer's issue appear, and the capture stops; the
closed port select keeps the port's name and device path, and the table reaches the card's footer.

Usage: monitor_flow_test.py [unittest arguments]   (WREN_PORT = the program, WREN_ARTIFACTS = a
folder for screenshots).
"""

import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import control_flow_test  # noqa: E402
import harness  # noqa: E402
from desktop_test import ARTIFACTS, PROGRAM, ProgramRun, isolated_environment  # noqa: E402
from usb_capture import BULK_IN, BULK_OUT, DEVNUM, STALL, UsbmonFifo, add_cdc_acm_device, bulk_in, bulk_out  # noqa: E402

WAIT = control_flow_test.WAIT
START = "//button[normalize-space(.)='Start monitoring']"
STOP = "//button[normalize-space(.)='Stop monitoring']"
OPTION = "//select[@id='monitor-port']/option[contains(., 'ttyACM0')]"
HINT = "USBPcap is required for Monitor. Install it, restart Windows, and try again."
STALL_ISSUE = "USB transfer ended with status 0xC0000004."


def add_uart(root, tty):
    """A UART that is no USB device: the port list has it, Monitor must not offer it."""
    device = os.path.join(root, "sys/devices/pnp0/00:01")
    os.makedirs(device)
    entry = os.path.join(root, "sys/class/tty", tty)
    os.makedirs(entry)
    os.symlink(device, os.path.join(entry, "device"))
    with open(os.path.join(entry, "type"), "w") as f:
        f.write("4\n")


class MonitorFlow(control_flow_test.PageSteps, unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="wren-monitor-")
        self.addCleanup(shutil.rmtree, self.work, True)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        self.fixture = os.path.join(self.work, "fixture")
        add_cdc_acm_device(self.fixture, os.ttyname(slave))
        add_uart(self.fixture, "ttyS0")

        self.x = harness.Xvfb()
        self.addCleanup(self.x.close)
        self.home = os.path.join(self.work, "home")
        env = isolated_environment(self.x.display, self.home)
        env.update(WRENPORT_SYSFS_ROOT=os.path.join(self.fixture, "sys"),
                   WRENPORT_DEV_ROOT=os.path.join(self.fixture, "dev"),
                   WRENPORT_COM_DB_DIR=os.path.join(self.fixture, "com-db"))
        self.run_ = ProgramRun(self.x.display, env, PROGRAM, self.work)
        self.driver = self.run_.driver
        self.addCleanup(lambda: self.assertEqual(self.run_.close(), 0, "wren_port did not exit cleanly"))
        self.addCleanup(self.shot, "end")  # what the page showed last, also after a failure

    def shot(self, name):
        return self.driver.screenshot(os.path.join(ARTIFACTS, "monitor-flow-%s.png" % name))

    def badge(self):
        return self.driver.execute("return document.querySelector('header [role=status]').textContent.trim()")

    def alerts(self):
        return self.driver.execute("return [...document.querySelectorAll('[role=tabpanel] [role=alert]')]"
                                   ".map(a => a.textContent.trim())")

    def opened_urls(self):
        try:
            with open(os.path.join(self.home, "opened-urls")) as f:
                return f.read().split()
        except OSError:
            return None

    def test_list_hint_capture_rows_issue_and_stop(self):
        # Only the USB device is offered, though the list has the UART too.
        self.click("//button[@role='tab' and normalize-space(.)='Monitor']", "the Monitor tab")
        self.find(OPTION, "the CDC device in the Monitor list")
        listed = self.driver.invoke("list_monitor_ports")["ok"]
        self.assertEqual(sorted(p["identity"] for p in listed), ["SERIAL\\ttyS0", "USB\\VID_2E8A&PID_000A\\E6605838"])
        offered = self.driver.execute(
            "return [...document.querySelectorAll('#monitor-port option')].map(o => [o.value, o.textContent])")
        self.assertEqual([value for value, _ in offered], ["", "USB\\VID_2E8A&PID_000A\\E6605838"], offered)
        port = offered[1][1].split(" · ")[0]
        self.assertRegex(port, r"^COM[1-9][0-9]*$")
        self.assertEqual(self.badge(), "Idle")

        # No usbmon node on the machine: the hint and the download link replace the back end's text.
        self.click(OPTION)
        self.wait_page("return document.getElementById('monitor-port').value !== ''", "the port to be chosen")
        self.assert_closed_port_readable("monitor-port", "/dev/ttyACM0)")
        self.press(START, "Start monitoring")
        self.assertEqual(harness.wait_for(self.alerts, WAIT, "the start's alert"), [HINT + "Download USBPcap"])
        self.shot("hint")
        self.press("//button[normalize-space(.)='Download USBPcap']", "Download USBPcap")
        opened = harness.wait_for(self.opened_urls, WAIT, "the download page in the browser")
        self.assertEqual(len(opened), 1)
        self.assertTrue(opened[0].startswith("https://"), opened)

        # With bus 1's node in place the capture starts.
        fifo = UsbmonFifo(os.path.join(self.fixture, "dev", "usbmon1"))
        self.addCleanup(fifo.close)
        self.press(START, "Start monitoring")
        self.find(STOP, "the capture to go live")
        harness.wait_for(lambda: self.badge() == port + " monitoring", WAIT, "the monitoring badge")
        self.assertEqual(self.alerts(), [], "the start cleared the hint")

        fifo.write(bulk_out(0x30, BULK_OUT, DEVNUM, 0, b"AT\r", 900)
                   + bulk_in(0x10, BULK_IN, DEVNUM, 1000, b"OK\r\n", 2000)
                   + bulk_out(0x31, BULK_OUT, DEVNUM, 3000, b"ATZ\r", 3500, status=STALL))
        def both_rows():
            rows = self.table_rows()
            return rows if len(rows) == 2 else None
        rows = harness.wait_for(both_rows, WAIT, "the TX and RX rows")
        self.assertEqual(rows, [["TX", "3", "41 54 0D"], ["RX", "4", "4F 4B 0D 0A"]])
        self.find("//*[@role='alert' and normalize-space(.)='%s']" % STALL_ISSUE, "the failed transfer's issue")
        self.shot("live")

        # Stop: the page is idle again and keeps what it captured.
        self.press(STOP, "Stop monitoring")
        self.find(START, "the capture to stop")
        harness.wait_for(lambda: self.badge() == "Idle", WAIT, "the idle badge")
        self.assertEqual(self.table_rows(), rows)
        self.assertEqual(self.alerts(), [STALL_ISSUE], "a clean stop adds no issue")
        shot = self.shot("stopped")
        self.assertGreater(harness.image_colours(shot), 50, "the screenshot is blank")

        # Without a send box under it, the table takes the room down to the window's edge.
        self.assertEqual(self.driver.execute("return [innerWidth, innerHeight]"), [1080, 760])
        band = self.driver.execute("""
            const footer = [...document.querySelectorAll('p')].find(p => p.textContent.startsWith('TX ')).parentElement;
            return footer.closest('section').getBoundingClientRect().bottom - footer.getBoundingClientRect().bottom;""")
        self.assertLessEqual(band, 8, "an empty band under the traffic footer")


if __name__ == "__main__":
    unittest.main(verbosity=2)
