"""The serial simulator through the real wren_port window under Xvfb, as root with a temporary
system root: the dialog creates a virtual pair and names its test port with the device path to
open, runs a profile of several rules, a test program on the pair's peer writes PING and reads PONG,
the log shows the answers with its header row in view beside a rule table that keeps its room, the
dialog's body follows the newest entry until the user scrolls up and again once back at the bottom,
and the dialog stops the run and deletes the pair, leaving nothing running. Apart from that, without a
pair: every number field of the page can be emptied and typed into afresh.

Usage: simulator_flow_test.py [unittest arguments]   (WREN_PORT = the program, WREN_ARTIFACTS = a
folder for screenshots, WREN_SOURCE_DIR = the source tree, for the stand-in driver's installer).
"""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "../e2e"))
import harness  # noqa: E402
from relay_processes import end_relays_at_once, relay_pids  # noqa: E402
from desktop_test import ARTIFACTS, PROGRAM, ProgramRun, isolated_environment  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
SOURCE = os.environ.get("WREN_SOURCE_DIR", os.path.join(HERE, "../.."))
# Generous: CI runs this on a loaded machine, and creating a pair starts the companion program.
WAIT = 60
DIALOG = "//div[@role='dialog']"
PROFILE_KEY = "wrenport-simulator-profile-v1"


def port_to_open(device):
    """How the dialog names a port the user is to open: the COM name and the device path."""
    return "%s (%s)" % (device["name"], device["label"])


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class SimulatorDesk:
    """The program in a window of its own X server, with the stand-in virtual-pair driver in a
    temporary system root, and page helpers for the simulator dialog. Used by the test and the
    round-trip benchmark."""

    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "system")
        subprocess.run([os.path.join(SOURCE, "tools/install-com0com-standin"), self.root], check=True,
                       stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(work, "sys/class/tty"))
        self.x = harness.Xvfb()
        env = isolated_environment(self.x.display, os.path.join(work, "home"))
        env.update(WRENPORT_SYSTEM_ROOT=self.root, WRENPORT_SYSFS_ROOT=os.path.join(work, "sys"),
                   WRENPORT_DEV_ROOT=os.path.join(work, "dev"), WRENPORT_COM_DB_DIR=os.path.join(work, "com-db"))
        try:
            self.run = ProgramRun(self.x.display, env, PROGRAM, work)
        except BaseException:
            self.x.close()
            raise
        self.driver = self.run.driver

    def close(self):
        """Closes the window as a user does; returns the program's exit code."""
        try:
            return self.run.close()
        finally:
            self.stop_relays()
            self.x.close()

    def relay_pids(self):
        """The live processes of this run's relay service: its copier and its keeper."""
        return list(relay_pids(self.root).values())

    def strays(self):
        """Processes of this run (they carry its system root in their environment) that live
        outside the driver's process tree, such as a relay or the companion program."""
        marker = ("WRENPORT_SYSTEM_ROOT=" + self.root).encode()
        tree = set(harness.process_tree(self.driver.driver.pid))
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in tree or not process_alive(int(entry)):
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if marker in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                continue
        return found

    def stop_relays(self):
        end_relays_at_once(self.root)

    # Page helpers through the WebDriver element commands, so clicks go through the page as a
    # user's would.
    def button(self, text, within=DIALOG):
        return self.enabled("%s//button[normalize-space(.)='%s']" % (within, text), text)

    def enabled(self, xpath, what):
        def found():
            try:
                element = self.driver.session_request("POST", "/element", {"using": "xpath", "value": xpath})
            except harness.WebDriverError:
                return None
            element = element[ELEMENT]
            return element if self.driver.execute("return !arguments[0].disabled", {ELEMENT: element}) else None
        return harness.wait_for(found, WAIT, what + " enabled")

    def click(self, text, within=DIALOG):
        button = self.button(text, within)
        # Scrolled to as a user would: the driver does not scroll the dialog's body.
        self.driver.execute("arguments[0].scrollIntoView({block: 'nearest'})", {ELEMENT: button})
        self.driver.session_request("POST", "/element/%s/click" % button, {})

    def status(self):
        return self.driver.execute(
            "const line = document.querySelector('[role=dialog] p[role=status]'); return line ? line.textContent : ''")

    def wait_status(self, predicate, what):
        return harness.wait_for(lambda: (lambda text: text if predicate(text) else None)(self.status()), WAIT, what)

    def error(self):
        return self.driver.execute(
            "const alert = document.querySelector('[role=dialog] [data-slot=alert][data-variant=destructive]');"
            "return alert ? alert.textContent : ''")

    def log_outcomes(self):
        return self.driver.execute("""
            const table = document.querySelector('table[aria-label="Simulator log"]');
            return table ? [...table.querySelectorAll('tbody tr')].map(row => row.cells[3].textContent) : [];""")

    def open_dialog(self):
        self.click("Simulator", within="//header")
        harness.wait_for(lambda: self.driver.execute(
            "return document.querySelector('[role=dialog]') !== null"), WAIT, "the simulator dialog")

    def create_pair(self):
        """Creates a pair from the dialog; returns it as the page saved it."""
        self.click("Create virtual COM port")
        prefix = "Virtual port created. Connect your test application to "
        self.wait_status(lambda text: text.startswith(prefix), "the created pair (error: %s)" % self.error())
        pair = json.loads(self.driver.execute("return localStorage.getItem('wrenport-simulator-pair-v1')"))
        assert self.status() == prefix + port_to_open(pair["peer"]) + ".", self.status()
        return pair

    def test_port_line(self):
        return self.driver.execute("""
            const line = [...document.querySelectorAll('[role=dialog] p')]
              .find(p => p.textContent.startsWith('Test application port: '));
            return line ? line.textContent : '';""")

    def open_profile(self, profile):
        """Stores `profile` as the saved one and opens it in the dialog."""
        self.driver.execute("localStorage.setItem(arguments[0], arguments[1])", PROFILE_KEY, json.dumps(profile))
        self.click("Open profile")
        self.wait_status(lambda text: text == "Profile opened.", "the opened profile (error: %s)" % self.error())

    def start(self, pair):
        self.click("Start simulator")
        running = "Simulator running. Connect your test application to %s." % port_to_open(pair["peer"])
        self.wait_status(lambda text: text == running, "the running simulator (error: %s)" % self.error())

    def stop(self):
        self.click("Stop simulator")
        return self.wait_status(lambda text: text.startswith("Stopped."), "the stopped simulator")

    def delete_pair(self, pair):
        self.click("Delete virtual COM port")
        self.click("Delete port", within="//div[@role='alertdialog']")
        deleted = "Virtual COM port %s deleted." % pair["peer"]["name"]
        self.wait_status(lambda text: text == deleted, "the deleted pair (error: %s)" % self.error())


class TestProgram:
    """The user's test application on the pair's peer: raw bytes, one request at a time."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def ask(self, request, reply_length, timeout):
        """Writes `request`, then reads until `reply_length` bytes came or `timeout` passed."""
        os.write(self.fd, request)
        received = b""
        deadline = time.monotonic() + timeout
        while len(received) < reply_length:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.fd], [], [], max(left, 0))
            if not ready:
                break
            received += os.read(self.fd, reply_length - len(received))
        return received

    def close(self):
        os.close(self.fd)


@unittest.skipUnless(os.geteuid() == 0, "the stand-in driver installs pairs as root")
class SimulatorFlow(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="wren-simulator-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.desk = SimulatorDesk(self.work)
        self.addCleanup(self.close_program)

    def scroll_log_body(self, change):
        """Runs `change`, a statement on the dialog's scrolling body `body`, waits until the page has
        had the scroll event it caused (it comes before the callbacks of the next frame) and answers
        the body's scroll offset."""
        top = self.desk.driver.execute("""
            const body = document.querySelector('table[aria-label="Simulator log"]').closest('[role=dialog] > div');
            %s;
            window.scrolled = false;
            requestAnimationFrame(() => requestAnimationFrame(() => { window.scrolled = true; }));
            return body.scrollTop;""" % change)
        harness.wait_for(lambda: self.desk.driver.execute("return window.scrolled"), WAIT, "the scroll event")
        return top

    def log_layout(self):
        """Whether the log's newest entry and which of its header cells a user sees, as the dialog
        stands, and how much of the rule table is hidden in a scroll area of its own."""
        return self.desk.driver.execute("""
            const dialog = document.querySelector('[role=dialog]');
            const rules = dialog.querySelector('table[aria-label="Simulator rules"]').parentElement;
            const log = dialog.querySelector('table[aria-label="Simulator log"]');
            const newest = log.tBodies[0].rows[log.tBodies[0].rows.length - 1];
            const seen = (cell) => {
              const box = cell.getBoundingClientRect();
              const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
              return hit !== null && cell.contains(hit);
            };
            return {rulesHidden: rules.scrollHeight - rules.clientHeight,
                    headers: [...log.tHead.rows[0].cells].filter(seen).map(cell => cell.textContent),
                    newest: seen(newest.cells[3])};""")

    def close_program(self):
        self.assertEqual(self.desk.close(), 0, "wren_port did not exit cleanly after its window closed")
        harness.wait_for(lambda: self.desk.strays() == [], WAIT, "every process of the run to end")

    def test_create_answer_stop_and_delete(self):
        desk = self.desk
        desk.open_dialog()
        pair = desk.create_pair()
        relays = desk.relay_pids()
        self.assertNotEqual(relays, [], "no relay runs for the new pair")
        # The relay lives on its own, so the check for strays below can see one.
        self.assertTrue(set(relays) <= set(desk.strays()), (relays, desk.strays()))
        # The page names the device path to open; the inventory's label of the endpoint is that path.
        peer_path = pair["peer"]["label"]
        self.assertTrue(os.path.exists(peer_path), peer_path)
        self.assertIn(peer_path, desk.status())
        harness.wait_for(desk.test_port_line, WAIT, "the test application port")
        self.assertEqual(desk.test_port_line(), "Test application port: " + port_to_open(pair["peer"]))

        rules = [{"enabled": True, "matchFormat": "text", "match": "PING", "replyFormat": "hex",
                  "reply": "50 4F 4E 47 0D 0A", "delay": 0}]
        rules += [{"enabled": True, "matchFormat": "text", "match": letter, "replyFormat": "text", "reply": letter,
                   "delay": 0} for letter in "ABCD"]
        desk.open_profile({"baud": 115200, "framing": "delimiter", "delimiter": "0D 0A", "length": 1, "rules": rules})
        desk.start(pair)
        self.assertIn(peer_path, desk.status())
        program = TestProgram(peer_path)
        answers = 16
        try:
            for _ in range(answers):
                self.assertEqual(program.ask(b"PING\r\n", 6, WAIT), b"PONG\r\n")
        finally:
            program.close()
        harness.wait_for(lambda: desk.log_outcomes() == ["Rule 1 · Sent"] * answers, WAIT, "the log entries")
        # The dialog's body has followed the newest entry into view: the log's header row is in view
        # with it, and the rule table is not cut down into a scroll area of its own.
        self.assertEqual(desk.driver.execute("return [innerWidth, innerHeight]"), [1080, 760])
        self.assertEqual(self.log_layout(), {"rulesHidden": 0, "newest": True,
                                             "headers": ["Time", "Request (Hex)", "Reply (Hex)", "Outcome"]})
        desk.driver.screenshot(os.path.join(ARTIFACTS, "simulator-flow-running.png"))

        # Scrolled up by the user, the body stays where it was while entries arrive; scrolled back to
        # the bottom, it follows them again.
        top = self.scroll_log_body("body.scrollTop -= 200")
        program = TestProgram(peer_path)
        try:
            self.assertEqual(program.ask(b"PING\r\n", 6, WAIT), b"PONG\r\n")
            harness.wait_for(lambda: len(desk.log_outcomes()) == answers + 1, WAIT, "the entry read scrolled up")
            self.assertEqual(self.scroll_log_body(""), top)
            self.assertFalse(self.log_layout()["newest"], "the newest entry is in view: the case shows nothing")
            self.scroll_log_body("body.scrollTop = body.scrollHeight")
            self.assertEqual(program.ask(b"PING\r\n", 6, WAIT), b"PONG\r\n")
            harness.wait_for(lambda: len(desk.log_outcomes()) == answers + 2, WAIT, "the entry read at the bottom")
        finally:
            program.close()
        harness.wait_for(lambda: self.log_layout()["newest"], WAIT, "the newest entry in view again")
        self.assertEqual(desk.stop(), "Stopped.")
        self.assertEqual(desk.error(), "")

        desk.delete_pair(pair)
        self.assertFalse(os.path.lexists(peer_path))
        harness.wait_for(lambda: desk.relay_pids() == [], WAIT, "the relay to end")
        harness.wait_for(lambda: desk.strays() == [], WAIT, "nothing of the run left outside the program")
        self.assertEqual(desk.driver.execute("return localStorage.getItem('wrenport-simulator-pair-v1')"), None)


class EmptiedNumberFields(unittest.TestCase):
    """Every number field of the page, emptied with Backspace while it has the focus, stays empty,
    and what is typed next is all it holds."""

    def setUp(self):
        work = tempfile.mkdtemp(prefix="wren-numbers-")
        self.addCleanup(shutil.rmtree, work, True)
        self.x = harness.Xvfb()
        self.addCleanup(self.x.close)
        os.makedirs(os.path.join(work, "sys/class/tty"))
        env = isolated_environment(self.x.display, os.path.join(work, "home"))
        env.update(WRENPORT_SYSTEM_ROOT=os.path.join(work, "system"), WRENPORT_SYSFS_ROOT=os.path.join(work, "sys"),
                   WRENPORT_DEV_ROOT=os.path.join(work, "dev"), WRENPORT_COM_DB_DIR=os.path.join(work, "com-db"))
        self.run_ = ProgramRun(self.x.display, env, PROGRAM, work)
        self.driver = self.run_.driver
        self.addCleanup(lambda: self.assertEqual(self.run_.close(), 0))

    def element(self, xpath):
        return harness.wait_for(lambda: self.find(xpath), WAIT, xpath)

    def find(self, xpath):
        try:
            return self.driver.session_request("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]
        except harness.WebDriverError:
            return None

    def click(self, xpath):
        self.driver.session_request("POST", "/element/%s/click" % self.element(xpath), {})

    def keys(self, element, text):
        self.driver.session_request("POST", "/element/%s/value" % element, {"text": text})

    def choose(self, label, value):
        """Sets a native select as a user's choice would (its drop-down is a window of its own)."""
        self.driver.execute("""
            const select = document.getElementById(
              [...document.querySelectorAll('label')].find(l => l.textContent === arguments[0]).htmlFor);
            Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, arguments[1]);
            select.dispatchEvent(new Event('change', {bubbles: true}));""", label, value)

    def check_field(self, xpath, typed):
        field = self.element(xpath)
        self.click(xpath)
        before = self.driver.execute("return arguments[0].value", {ELEMENT: field})
        self.keys(field, "\ue010" + "\ue003" * (len(before) + 1))  # End, then Backspace past the start
        emptied = self.driver.execute("return [arguments[0].value, document.activeElement === arguments[0]]",
                                      {ELEMENT: field})
        self.keys(field, typed)
        return emptied, self.driver.execute("return arguments[0].value", {ELEMENT: field})

    def test_an_emptied_field_stays_empty_and_takes_what_is_typed(self):
        by_label = "//input[@id=//label[normalize-space(.)='%s']/@for]"
        dialog = "//div[@role='dialog']"

        def check(fields):
            for xpath, typed in fields:
                with self.subTest(xpath):
                    self.assertEqual(self.check_field(xpath, typed), (["", True], typed))

        check([(by_label % "Baud rate", "9600")])
        self.click("//header//button[normalize-space(.)='Simulator']")
        check([(dialog + by_label % "Baud (8N1)", "9600"), (dialog + "//input[@aria-label='Rule 1 delay']", "750")])
        self.choose("Framing", "length")
        check([(dialog + by_label % "Frame bytes", "12")])
        self.driver.screenshot(os.path.join(ARTIFACTS, "number-fields-simulator.png"))
        self.keys(self.element(dialog + by_label % "Frame bytes"), "\ue00c")  # Escape
        harness.wait_for(lambda: self.find(dialog) is None, WAIT, "the simulator dialog to close")

        self.click("//header//button[normalize-space(.)='Disk recording']")
        self.click(dialog + "//button[@role='switch']")
        check([(dialog + by_label % "Max file size (MiB)", "64"),
               (dialog + by_label % "Total limit per recording (MiB)", "2048")])

if __name__ == "__main__":
    unittest.main(verbosity=2)
