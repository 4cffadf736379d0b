"""A whole Control session through the real wren_port window under Xvfb: the page lists a USB serial
port that is a pseudo-terminal, connects, sends "ping" with CRLF, shows the peer's "pong", saves the
session through the save chooser and opens the file again in the offline view.

Usage: control_flow_test.py [unittest arguments]   (WREN_PORT = the program, WREN_INVOKE = the
headless driver, needed only because the fixture module reads it, WREN_ARTIFACTS = a folder for
screenshots).
"""

import json
import os
import select
import shutil
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import harness  # noqa: E402
from control_test import build_tree  # noqa: E402
from desktop_test import ARTIFACTS, PROGRAM, ProgramRun, isolated_environment  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
# Generous: CI runs this on a loaded machine.
WAIT = 45


def hex_of(data):
    return " ".join("%02X" % b for b in data)


class Peer:
    """The far end of the pseudo-terminal: answers "pong\\r\\n" once "ping\\r\\n" has arrived."""

    def __init__(self, master):
        self.master = master
        self.received = b""
        self.answered = threading.Event()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                # No one holds the terminal's other end open for a moment.
                self.stopping.wait(0.05)
                continue
            self.received += chunk
            if not self.answered.is_set() and b"ping\r\n" in self.received:
                os.write(self.master, b"pong\r\n")
                self.answered.set()

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


class PageSteps:
    """Page helpers for a test with `self.driver`, through the WebDriver element commands, so clicks
    and keys go through the page as a user's would."""

    def find(self, xpath, what=None):
        def found():
            try:
                return self.driver.session_request("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]
            except harness.WebDriverError:
                return None
        return harness.wait_for(found, WAIT, what or xpath)

    def enabled(self, xpath, what=None):
        element = self.find(xpath, what)
        harness.wait_for(lambda: self.driver.execute("return !arguments[0].disabled", {ELEMENT: element}), WAIT,
                         (what or xpath) + " to be enabled")
        return element

    def click(self, xpath, what=None):
        self.driver.session_request("POST", "/element/%s/click" % self.enabled(xpath, what), {})

    def press(self, xpath, what=None):
        """Activates a button from the keyboard (Enter), which needs no pointer position: a click
        sent just after the page changed can land on what was there before."""
        self.driver.session_request("POST", "/element/%s/value" % self.enabled(xpath, what), {"text": "\ue007"})

    def type_into(self, xpath, text):
        element = self.find(xpath)
        self.driver.session_request("POST", "/element/%s/value" % element, {"text": text})

    def wait_page(self, script, what, *args):
        return harness.wait_for(lambda: self.driver.execute(script, *args), WAIT, what)

    def assert_closed_port_readable(self, select_id, path):
        """The closed port select `select_id` shows the chosen port's COM name whole and then its
        device path `path` unshrunk: the description between them is what gives way. (A fixture's
        device path is far longer than /dev/ttyUSB0, so its end may still pass the chevron.)"""
        boxes = self.driver.execute("""
            const select = document.getElementById(arguments[0]), wrapper = select.parentElement;
            const box = e => { const r = e.getBoundingClientRect();
                               return {left: r.left, right: r.right, text: e.textContent,
                                       whole: e.scrollWidth <= e.clientWidth + 0.5}; };
            const part = name => wrapper.querySelector(`[data-slot=native-select-shown] [data-part=${name}]`);
            return {select: box(select), chevron: box(wrapper.querySelector('[data-slot=native-select-icon]')),
                    name: part('name') && box(part('name')), path: part('path') && box(part('path')),
                    description: part('description') && box(part('description'))};""", select_id)
        name, described, shown_path = boxes["name"], boxes["description"], boxes["path"]
        for part, box in (("name", name), ("description", described), ("path", shown_path)):
            self.assertIsNotNone(box, "the closed select shows no %s" % part)
        self.assertTrue(name["text"].startswith("COM") and name["whole"], name)
        self.assertGreaterEqual(name["left"], boxes["select"]["left"])
        self.assertLessEqual(name["right"], boxes["chevron"]["left"], "the name runs under the chevron")
        self.assertIn(path, shown_path["text"])
        self.assertTrue(shown_path["whole"], "the path was shrunk")
        self.assertLess(shown_path["left"], boxes["chevron"]["left"], "the path is out of sight")
        if shown_path["right"] > boxes["chevron"]["left"]:
            self.assertLessEqual(described["right"] - described["left"], 0.5, "the description kept room")

    def table_rows(self):
        """[direction, byte count, payload] of each drawn row of the traffic table."""
        return self.driver.execute("""
            const table = document.querySelector('table[aria-label="Serial traffic"]');
            if (!table) return [];
            return [...table.querySelectorAll('tbody tr[aria-rowindex]')].map(row =>
              [...row.cells].slice(1, 4).map(cell => cell.textContent.trim()));""")


class ControlFlow(PageSteps, unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="wren-flow-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.master, slave = os.openpty()
        # The test keeps the terminal's other end open too, so the master never reads a hang-up
        # while the program is not connected.
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, slave)
        fixture = os.path.join(self.work, "fixture")
        build_tree(fixture, os.ttyname(slave))
        self.peer = Peer(self.master)
        self.addCleanup(self.peer.stop)

        self.x = harness.Xvfb()
        self.addCleanup(self.x.close)
        env = isolated_environment(self.x.display, os.path.join(self.work, "home"))
        env.update(WRENPORT_SYSFS_ROOT=os.path.join(fixture, "sys"), WRENPORT_DEV_ROOT=os.path.join(fixture, "dev"),
                   WRENPORT_COM_DB_DIR=os.path.join(fixture, "com-db"))
        self.run_ = ProgramRun(self.x.display, env, PROGRAM, self.work)
        self.driver = self.run_.driver
        self.addCleanup(self.close_program)

    def close_program(self):
        self.assertEqual(self.run_.close(), 0, "wren_port did not exit cleanly after its window closed")

    def shot(self, name):
        return self.driver.screenshot(os.path.join(ARTIFACTS, "control-flow-%s.png" % name))

    def wait_for_ping_and_pong(self, what):
        """The table's rows once they hold the TX ping and all of the RX pong (raw reads, hex)."""
        def complete():
            rows = self.table_rows()
            rx = " ".join(payload for direction, _, payload in rows if direction == "RX")
            return rows if rx == hex_of(b"pong\r\n") else None
        rows = harness.wait_for(complete, WAIT, what)
        self.assertEqual(rows[0], ["TX", "6", hex_of(b"ping\r\n")])
        self.assertEqual([direction for direction, _, _ in rows], ["TX"] + ["RX"] * (len(rows) - 1))
        return rows

    def answer_chooser(self, name, keys, path):
        """Waits for the program's file chooser, types `path` after `keys` and accepts it."""
        display, pid = self.x.display, self.run_.pid

        def dialog():
            # Any other large window of the program; small ones would be menus of the page.
            for window in harness.windows_of(display, pid):
                try:
                    if window != self.run_.window and harness.window_geometry(display, window)[0] >= 400:
                        return window
                except (KeyError, ValueError):
                    continue  # gone before it could be measured
            return None
        chooser = harness.wait_for(dialog, WAIT, "the file chooser")
        harness.screenshot_root(display, os.path.join(ARTIFACTS, "control-flow-%s-chooser.png" % name))
        commands = [["key", "--clearmodifiers", *keys], ["type", "--delay", "20", path], ["key", "Return"]]
        self.assertTrue(harness.keys_until_closed(display, pid, self.run_.window, chooser, commands, attempts=5,
                                                  timeout=10),
                        "the file chooser did not take the path " + path)

    def test_connect_send_answer_save_and_open(self):
        # The port is listed.
        option = "//select[@id='control-port']/option[contains(., 'ttyUSB0')]"
        self.find(option, "the fixture port in the list")
        label = self.driver.execute(
            "return [...document.querySelectorAll('#control-port option')].map(o => o.textContent)")
        self.assertEqual(len(label), 2, label)
        self.assertRegex(label[1], r"^COM[1-9][0-9]* · .*ttyUSB0")
        port = label[1].split(" · ")[0]

        # Connect.
        self.click(option)
        self.wait_page("return document.getElementById('control-port').value !== ''", "the port to be chosen")
        self.click("//button[normalize-space(.)='Connect']", "Connect")
        self.find("//button[normalize-space(.)='Disconnect']", "the session to go live")
        self.wait_page("return [...document.querySelectorAll('header [role=status]')]"
                       ".some(s => s.textContent.trim() === arguments[0])", "the connected badge", port + " connected")

        # Send "ping" as text with CRLF; the peer answers.
        self.click("//select[@aria-label='Line ending']/option[@value='crlf']", "the CRLF ending")
        self.wait_page("return document.querySelector('select[aria-label=\"Line ending\"]').value === 'crlf'",
                       "the CRLF ending to be chosen")
        self.type_into("//form//textarea", "ping")
        self.press("//form//button[@type='submit']", "Send")
        self.assertTrue(self.peer.answered.wait(WAIT), "the peer got %r" % self.peer.received)
        self.assertEqual(self.peer.received, b"ping\r\n")
        live_rows = self.wait_for_ping_and_pong("the TX and RX rows")
        self.shot("live")

        # Disconnect, then save.
        self.click("//button[normalize-space(.)='Disconnect']", "Disconnect")
        self.find("//button[normalize-space(.)='Connect']", "the session to end")
        self.assertEqual(self.table_rows(), live_rows, "the rows changed when the session ended")
        saved = os.path.join(self.work, "saved", "flow.wrenport")
        os.makedirs(os.path.dirname(saved))
        self.click("//button[normalize-space(.)='Save session']", "Save session")
        # The name field holds the proposed name: replace all of it with the whole path.
        self.answer_chooser("save", ["ctrl+a"], saved)
        self.find("//main/p[@role='status' and normalize-space(.)='Session saved.']", "the saved message")
        with open(saved) as f:
            document = json.load(f)
        self.assertEqual((document["version"], document["source"], document["port"]), (1, "control", port))
        records = document["records"]
        self.assertEqual([r["direction"] for r in records], ["TX"] + ["RX"] * (len(records) - 1))
        self.assertEqual(bytes(records[0]["bytes"]), b"ping\r\n")
        self.assertEqual(b"".join(bytes(r["bytes"]) for r in records[1:]), b"pong\r\n")

        # Open it again: the offline view replaces the tabs and shows the same rows.
        self.click("//button[normalize-space(.)='Open session']", "Open session")
        # The location field takes a typed path.
        self.answer_chooser("open", ["ctrl+l"], saved)
        self.find("//h2[@id='offline-heading' and normalize-space(.)='Offline session']", "the offline view")
        self.find("//h2[normalize-space(.)='Offline traffic']", "the offline traffic panel")
        self.assertEqual(self.driver.execute("return document.querySelector('[role=tablist]') === null"), True)
        summary = self.driver.execute(
            "return document.getElementById('offline-heading').closest('section').querySelector('p').textContent")
        self.assertEqual(summary, "Direct control · " + document["startedAt"])
        self.assertEqual(self.wait_for_ping_and_pong("the offline rows"), live_rows)
        shot = self.shot("offline")
        self.assertGreater(harness.image_colours(shot), 50, "the offline view screenshot is blank")


if __name__ == "__main__":
    unittest.main(verbosity=2)
