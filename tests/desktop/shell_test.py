"""The desktop program's own dialogs and its page's lifetime, under Xvfb through WebKitWebDriver: the
choosers' titles, the save chooser's overwrite question, the folder chooser's start folder, and what
a reload of the page does to a running session.

Usage: shell_test.py [unittest arguments]   (WREN_PORT = the program, WREN_ARTIFACTS = a folder for
screenshots). Each test class starts its own X server and program.
"""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import harness  # noqa: E402
from control_test import SETTINGS, build_tree  # noqa: E402
from desktop_test import ARTIFACTS, PROGRAM, ProgramRun, isolated_environment  # noqa: E402

# Generous: CI runs this on a loaded machine.
WAIT = 45

DOCUMENT = {"version": 1, "source": "control", "port": "COM3", "identity": "USB\\VID_0403&PID_6001\\A1",
            "startedAt": "2024-05-01T10:00:00.000Z", "dropped": 0, "discarded": 0,
            "records": [{"sequence": 1, "elapsedMs": 1.5, "direction": "RX", "bytes": [65, 66],
                         "status": None, "transferred": None}]}


class ProgramCase(unittest.TestCase):
    """One program under its own X server, with the user's folders in a temporary home."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="wren-shell-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.home = os.path.join(self.work, "home")
        self.x = harness.Xvfb()
        self.addCleanup(self.x.close)
        self.env = isolated_environment(self.x.display, self.home)

    def start(self):
        self.run_ = ProgramRun(self.x.display, self.env, PROGRAM, self.work)
        self.driver = self.run_.driver
        self.addCleanup(self.close_program)
        # Answers of calls started with begin(), kept in the page so no script stays pending.
        self.driver.execute("window.__answers = [];")

    def close_program(self):
        self.assertEqual(self.run_.close(), 0, "wren_port did not exit cleanly after its window closed")

    def begin(self, command, args=None):
        self.driver.execute("""
            window.__WRENPORT_IPC__.invoke(arguments[0], arguments[1])
              .then(v => window.__answers.push({ok: v}), e => window.__answers.push({error: e.message}));""",
                            command, args or {})

    def answers(self):
        return self.driver.execute("return window.__answers")

    def next_answer(self):
        return harness.wait_for(lambda: (lambda a: a[0] if a else None)(self.answers()), WAIT, "the answer")

    def dialog(self, what):
        """The program's one window besides the main one, once it is there."""
        display, pid = self.x.display, self.run_.pid

        def found():
            others = [w for w in harness.windows_of(display, pid) if w != self.run_.window]
            return others[0] if len(others) == 1 else None
        return harness.wait_for(found, WAIT, what)

    def answer_dialog(self, name, keys, what, title=None):
        """Waits for a dialog, checks its title bar when `title` is given, screenshots it and sends
        it `keys` (as harness.keys_until_closed takes them) until it closes."""
        window = self.dialog(what)
        shown = harness.run_x(self.x.display, "xdotool", "getwindowname", str(window)).stdout.strip()
        time.sleep(0.3)  # painted, for the screenshot
        harness.screenshot_root(self.x.display, os.path.join(ARTIFACTS, "shell-%s.png" % name))
        self.assertTrue(harness.keys_until_closed(self.x.display, self.run_.pid, self.run_.window, window, keys,
                                                  attempts=5, timeout=10), what + " did not close")
        # Checked once the dialog is answered, so a wrong title leaves no dialog in the program's way.
        if title is not None:
            self.assertEqual(shown, title, what)


class SaveChooser(ProgramCase):
    def test_name_typed_without_extension_asks_before_replacing_that_file(self):
        self.start()
        folder = os.path.join(self.work, "saved")
        os.makedirs(folder)
        existing = os.path.join(folder, "report.wrenport")
        with open(existing, "w") as f:
            f.write("old contents")

        self.begin("save_session_file", {"document": DOCUMENT})
        typed = os.path.join(folder, "report")
        self.answer_dialog("save-typed", [["key", "--clearmodifiers", "ctrl+a"], ["type", "--delay", "20", typed],
                                          ["key", "Return"]], "the save chooser", title="Save session")
        # The question comes before anything is written; refusing it brings the chooser back.
        self.answer_dialog("save-question", [["key", "Escape"]], "the overwrite question")
        with open(existing) as f:
            self.assertEqual(f.read(), "old contents")
        self.assertEqual(self.answers(), [])
        self.answer_dialog("save-again", [["key", "Return"]], "the save chooser again", title="Save session")
        self.answer_dialog("save-replace", [["key", "alt+r"]], "the overwrite question again")

        self.assertEqual(self.next_answer(), {"ok": True})
        with open(existing) as f:
            self.assertEqual(json.load(f), DOCUMENT)
        self.assertEqual(sorted(os.listdir(folder)), ["report.wrenport"])


class OpenChooser(ProgramCase):
    def test_opens_the_session_file_typed_into_it(self):
        self.start()
        path = os.path.join(self.work, "opened.wrenport")
        with open(path, "w") as f:
            json.dump(DOCUMENT, f)

        self.begin("open_session_file")

        def typed():
            # What the chooser shows before Return: the path as it arrived, when the answer is wrong.
            harness.screenshot_root(self.x.display, os.path.join(ARTIFACTS, "shell-open-typed.png"))
        self.answer_dialog("open", [["key", "--clearmodifiers", "ctrl+l"], ["type", "--delay", "20", path], typed,
                                    ["key", "Return"]], "the open chooser", title="Open session")
        self.assertEqual(self.next_answer(), {"ok": DOCUMENT})


class FolderChooser(ProgramCase):
    def test_opens_in_the_home_folder_then_in_the_folder_last_chosen(self):
        self.start()
        chosen = os.path.join(self.home, "recordings")
        os.makedirs(chosen)
        cases = [
            # (what is typed into the chooser, the answer)
            ([["key", "Return"]], self.home),
            ([["key", "--clearmodifiers", "ctrl+l"], ["type", "--delay", "20", chosen + "/"], ["key", "Return"]],
             chosen),
            ([["key", "Return"]], chosen),
        ]
        for index, (keys, expected) in enumerate(cases):
            with self.subTest(index):
                self.driver.execute("window.__answers = [];")
                self.begin("pick_recording_folder")
                self.answer_dialog("folder-%d" % index, keys, "the folder chooser", title="Choose recording folder")
                self.assertEqual(self.next_answer(), {"ok": expected})


class PageReload(ProgramCase):
    """A reload of the page ends the session it was running, and the page's context menu offers no
    way to reload or leave it."""

    def setUp(self):
        super().setUp()
        self.master, slave = os.openpty()
        self.addCleanup(os.close, self.master)
        self.addCleanup(os.close, slave)
        fixture = os.path.join(self.work, "fixture")
        build_tree(fixture, os.ttyname(slave))
        self.env.update(WRENPORT_SYSFS_ROOT=os.path.join(fixture, "sys"),
                        WRENPORT_DEV_ROOT=os.path.join(fixture, "dev"),
                        WRENPORT_COM_DB_DIR=os.path.join(fixture, "com-db"))
        self.start()

    def page_ready(self):
        try:
            return self.driver.execute("return document.readyState === 'complete' && "
                                       "document.getElementById('root').childElementCount > 0")
        except harness.WebDriverError:
            return False  # between two pages

    def test_reload_ends_the_running_session(self):
        ports = self.driver.invoke("list_serial")["ok"]
        self.assertEqual(len(ports), 1, ports)
        connect = {"device": ports[0], "settings": SETTINGS}
        first = self.driver.invoke("connect_serial", connect)
        self.assertIn("ok", first)

        self.driver.session_request("POST", "/refresh", {})
        harness.wait_for(self.page_ready, WAIT, "the reloaded page")
        second = self.driver.invoke("connect_serial", connect)
        self.assertIn("ok", second, "the session of the page before the reload is still running")
        self.assertEqual(self.driver.invoke("poll_serial", {"sessionId": first["ok"]}),
                         {"error": "The serial session is closed.", "isError": True})
        self.assertEqual(self.driver.invoke("disconnect_serial", {"sessionId": second["ok"]})["ok"]["active"], False)

    def test_context_menu_cannot_reload_the_page(self):
        # A plain spot of the page (no text field, link or image), and a mark that a reload would lose.
        self.driver.execute("""
            const spot = document.createElement('div');
            spot.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:200px;z-index:2147483647;background:#fff';
            document.body.appendChild(spot);
            window.__mark = 'kept';""")
        display = self.x.display
        harness.run_x(display, "xdotool", "mousemove", "--window", str(self.run_.window), "100", "100", "click", "3")
        time.sleep(1)
        harness.screenshot_root(display, os.path.join(ARTIFACTS, "shell-context-menu.png"))
        # The runtime's default menu there ends with Reload: Up selects the last item.
        harness.run_x(display, "xdotool", "key", "Up", "Return")
        time.sleep(2)
        harness.wait_for(self.page_ready, WAIT, "the page")
        self.assertEqual(self.driver.execute("return window.__mark"), "kept", "the page was reloaded")


if __name__ == "__main__":
    unittest.main(verbosity=2)
