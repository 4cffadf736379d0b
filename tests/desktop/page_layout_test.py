"""The page in the real wren_port window under Xvfb, as a user sees it: at the default size the whole
Control tab fits the window with a scrolling table of at least six rows (six beside the recording
status too, and with more alerts the page scrolls rather than the table giving up rows; twelve in a
1400 by 1000 window), the newest row stays in view under Follow live when a line appears under the
send box, a CR LF row reads as words, a seven-digit byte count stays in its column, the send box
grows with its text, the closed port select shows a real port's whole label and, when narrow, keeps
the port's name and device path, payloads use Liberation Mono, numbers keep
their grouping under the C locale, the payload inspector keeps the focus, the dark theme reaches
the native controls, and at the smallest window size the table keeps its height and a tall dialog
scrolls within the window.

Usage: page_layout_test.py [unittest arguments]   (WREN_PORT = the program, WREN_INVOKE = the
headless driver, needed only because the fixture module reads it, WREN_ARTIFACTS = a folder for
screenshots).
"""

import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import control_flow_test  # noqa: E402
import harness  # noqa: E402
from desktop_test import ARTIFACTS, PROGRAM, ProgramRun, isolated_environment  # noqa: E402
from invoke import add_usb_serial  # noqa: E402

# The program runs under Debian's C locale, where the web engine itself groups no digits.
os.environ["LC_ALL"] = "C.UTF-8"

ELEMENT = control_flow_test.ELEMENT
WAIT = control_flow_test.WAIT
ROWS = "table[aria-label='Serial traffic'] tbody tr[aria-rowindex]"
# True while the page groups by terminator: it then shows the terminator's field.
TERMINATOR_FIELD_SHOWN = "[...document.querySelectorAll('label')].some(l => l.textContent === 'Terminator (Hex)')"
NEWEST_ROW = "//table[@aria-label='Serial traffic']/tbody/tr[@aria-rowindex = ancestor::table/@aria-rowcount]"


class PageTest(control_flow_test.PageSteps, unittest.TestCase):
    """A program listing one USB serial port that is a pseudo-terminal (see control_flow_test)."""

    # Its set-up, borrowed so that this module runs none of its tests.
    setUp = control_flow_test.ControlFlow.setUp
    close_program = control_flow_test.ControlFlow.close_program

    def shot(self, name):
        return self.driver.screenshot(os.path.join(ARTIFACTS, "page-%s.png" % name))

    def connect(self):
        option = "//select[@id='control-port']/option[contains(., 'ttyUSB0')]"
        self.click(option, "the fixture port in the list")
        self.wait_page("return document.getElementById('control-port').value !== ''", "the port to be chosen")
        self.click("//button[normalize-space(.)='Connect']", "Connect")
        self.find("//button[normalize-space(.)='Disconnect']", "the session to go live")

    def rect(self, element):
        return self.driver.execute("const r = arguments[0].getBoundingClientRect();"
                                   "return {top: r.top, bottom: r.bottom, left: r.left, right: r.right};",
                                   {ELEMENT: element})

    def assert_inside_window(self, element, what):
        rect, size = self.rect(element), self.driver.execute("return [innerWidth, innerHeight]")
        self.assertGreaterEqual(rect["top"], 0, what)
        self.assertLessEqual(rect["bottom"], size[1], what)
        self.assertGreaterEqual(rect["left"], 0, what)
        self.assertLessEqual(rect["right"], size[0], what)
        return rect

    def choose(self, select_id, value, taken="true"):
        """Picks an option of a native select with the WebDriver click on it, until the script
        expression `taken` finds that the page acted on it. A page busy with a large history can
        miss a click, or read the value in the native control alone and put the old one back at
        its next render: either way the option is clicked again. A page that is only slow to act
        is waited for."""
        state = ("const value = document.getElementById(arguments[0]).value;"
                 "return (%s) && value === arguments[1] ? 'taken' : value === arguments[1] ? '' : 'not chosen'" % taken)
        seen = None
        for _ in range(5):
            self.click("//select[@id='%s']/option[@value='%s']" % (select_id, value), "%s %s" % (select_id, value))
            clicked = time.monotonic()

            def settled():
                now = self.driver.execute(state, select_id, value)
                # A click the page has not even read yet is given a moment before it counts as missed.
                return now if now == "taken" or (now and time.monotonic() - clicked > 2) else ""
            try:
                seen = harness.wait_for(settled, WAIT, "the choice")
            except AssertionError:
                seen = "read as chosen, and never acted on"
                break
            if seen == "taken":
                return
        self.fail("%s %s: %s" % (select_id, value, seen))

    def resize(self, width, height):
        harness.run_x(self.x.display, "xdotool", "windowsize", "--sync", str(self.run_.window), str(width), str(height))
        self.wait_page("return innerWidth === %d && innerHeight === %d" % (width, height), "the window's new size")

    def write_lines(self, count):
        """`count` lines from the port, one read each, more than the table shows at once."""
        for n in range(count):
            os.write(self.master, b"line %02d\r\n" % n)
            time.sleep(0.02)
        # Under load two lines can arrive in one read: wait for the last line, not a row count.
        last = " ".join("%02X" % b for b in b"%02d\r\n" % (count - 1))
        self.wait_page("const rows = document.querySelectorAll(arguments[0]);"
                       "return rows.length > 0 && [...rows].at(-1).textContent.endsWith(arguments[1]) &&"
                       " rows[0].closest('table').getAttribute('aria-rowcount') > 12;",
                       "the last of %d lines" % count, ROWS, last)

    def visible_rows(self):
        """How many table rows are wholly in sight: below the sticky header, above the region's
        lower edge, and inside the window."""
        return self.driver.execute("""
            const region = document.querySelector('[role=region][aria-label="Traffic log"]').getBoundingClientRect();
            const header = document.querySelector('table[aria-label="Serial traffic"] thead').getBoundingClientRect();
            const bottom = Math.min(region.bottom, innerHeight) + 0.5;
            return [...document.querySelectorAll(arguments[0])].filter(row => {
              const r = row.getBoundingClientRect();
              return r.top >= header.bottom - 0.5 && r.bottom <= bottom;
            }).length;""", ROWS)

    def assert_rows_shown(self, least, what):
        """At least `least` rows wholly in sight once the table has drawn them: a virtual table
        draws the rows of a new band a moment after a scroll or a regrouping."""
        counts = []
        try:
            harness.wait_for(lambda: counts.append(self.visible_rows()) or counts[-1] >= least, WAIT, what)
        except AssertionError:
            self.fail("%s: %d rows in sight, not %d" % (what, counts[-1], least))

    def newest_row_in_view(self):
        """True when the newest row is wholly inside the table's region (rows are 44 px high).
        Measured in one script: the virtual table replaces its rows as it redraws, so a row found
        by one command may be gone by the next."""
        return self.driver.execute("""
            const newest = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE,
                                             null).singleNodeValue;
            if (newest === null) return false;
            const row = newest.getBoundingClientRect();
            const table = document.querySelector('[role=region][aria-label="Traffic log"]').getBoundingClientRect();
            return row.bottom - row.top > 43 && row.top >= table.top && row.bottom <= table.bottom + 0.5;""",
                                   NEWEST_ROW)

    def page_scroll_overflow(self):
        """How far the page itself (not the table) could scroll, in pixels."""
        return self.driver.execute("""
            const scrollers = [document.scrollingElement, ...document.querySelectorAll('#root, #root > *')];
            return Math.max(...scrollers.map(e => e.scrollHeight - e.clientHeight));""")


class ControlTabAtDefaultSize(PageTest):
    def test_whole_control_tab_fits_with_the_newest_row_in_sight(self):
        self.assertEqual(self.driver.execute("return [innerWidth, innerHeight]"), [1080, 760])
        self.connect()
        self.write_lines(40)
        time.sleep(0.5)  # the last poll and the scroll to the bottom
        self.shot("control-1080x760-light")
        self.assert_rows_shown(6, "the table shows too few rows beside the rest of the page")

        region = self.find("//*[@role='region' and @aria-label='Traffic log']")
        scroll = self.driver.execute("const r = arguments[0]; return [r.scrollHeight, r.clientHeight, r.scrollTop];",
                                     {ELEMENT: region})
        self.assertGreater(scroll[0], scroll[1], "the table does not scroll: the case shows nothing")
        self.assertLessEqual(scroll[0] - scroll[1] - scroll[2], 1, "the table is not at its newest row")
        self.assertLessEqual(self.page_scroll_overflow(), 0, "the page scrolls besides the table")

        table = self.rect(region)
        newest = self.find("//table[@aria-label='Serial traffic']/tbody/tr[@aria-rowindex = "
                           "ancestor::table/@aria-rowcount]", "the newest row")
        row = self.assert_inside_window(newest, "the newest row")
        self.assertGreaterEqual(row["top"], table["top"])
        self.assertLessEqual(row["bottom"], table["bottom"] + 0.5)
        for xpath, what in (("//label[normalize-space(.)='Follow live']", "the Follow live switch"),
                            ("//p[starts-with(normalize-space(.), 'TX ')]", "the traffic totals"),
                            ("//form//button[@type='submit']", "the Send button")):
            self.assert_inside_window(self.find(xpath, what), what)

        # The dark theme, the native controls included.
        self.choose_theme("dark")
        self.shot("control-1080x760-dark")

        # The smallest window: the page may scroll, but the table keeps its own minimum height.
        self.resize(560, 480)
        for theme in ("dark", "light"):
            self.choose_theme(theme)
            self.shot("control-560x480-" + theme)
            region = self.find("//*[@role='region' and @aria-label='Traffic log']")
            self.assertGreaterEqual(self.driver.execute("return arguments[0].clientHeight", {ELEMENT: region}), 144)

    def test_chosen_port_keeps_its_name_and_device_path_in_sight(self):
        self.click("//select[@id='control-port']/option[contains(., 'ttyUSB0')]", "the fixture port in the list")
        self.wait_page("return document.getElementById('control-port').value !== ''", "the port to be chosen")
        time.sleep(0.3)  # the repaint
        self.shot("control-1080x760-port-chosen")
        self.assert_closed_port_readable("control-port", "/dev/ttyUSB0)")

    def choose_theme(self, theme):
        self.click("//select[@aria-label='Color theme']/option[@value='%s']" % theme, "the %s theme" % theme)
        # The page's colour scheme, which the engine's drawing of form controls and scroll bars follows.
        self.wait_page("return getComputedStyle(document.querySelector('#parity')).colorScheme === arguments[0]",
                       "the %s colour scheme on the native selects" % theme, theme)
        time.sleep(0.3)  # the repaint

    def test_at_1400_by_1000_the_table_takes_the_room(self):
        self.resize(1400, 1000)
        self.connect()
        self.write_lines(40)
        harness.wait_for(self.newest_row_in_view, WAIT, "the newest row")
        self.shot("control-1400x1000")
        self.assert_rows_shown(12, "the table shows too few rows in a large window")
        self.assert_inside_window(self.find("//form//button[@type='submit']"), "the Send button")
        self.assertLessEqual(self.page_scroll_overflow(), 0, "the page scrolls besides the table")

    def test_newest_row_stays_in_view_when_an_error_line_appears_under_the_send_box(self):
        self.connect()
        self.write_lines(40)
        harness.wait_for(self.newest_row_in_view, WAIT, "the newest row")
        table = self.rect(self.find("//*[@role='region' and @aria-label='Traffic log']"))
        # An incomplete hex pair: the send box shows its error line and the table gives up the room.
        self.click("//*[@aria-label='Send format']//button[normalize-space(.)='Hex']", "the Hex format")
        self.type_into("//form//textarea", "ABC")
        self.press("//form//button[@type='submit']", "Send")
        self.find("//form//*[@data-slot='field-error' and normalize-space(.)="
                  "'Enter complete hexadecimal byte pairs, such as 54 6F 62 75.']", "the error line")
        shrunk = self.rect(self.find("//*[@role='region' and @aria-label='Traffic log']"))
        self.assertLess(shrunk["bottom"] - shrunk["top"], table["bottom"] - table["top"],
                        "the table kept its height: the case shows nothing")
        self.assertTrue(self.driver.execute("return document.querySelector('[role=switch]').getAttribute('aria-checked')"
                                            " === 'true'"), "Follow live went off")
        harness.wait_for(self.newest_row_in_view, WAIT, "the newest row to be in view again")

    def test_crlf_row_reads_as_words(self):
        self.connect()
        self.click("//*[@aria-label='Traffic format']//button[normalize-space(.)='Text']", "the Text format")
        os.write(self.master, b"line one\r\nline two\r\npartial")
        cell = self.find("//table[@aria-label='Serial traffic']/tbody/tr[@aria-rowindex]/td[4]", "the row")
        harness.wait_for(lambda: "partial" in self.driver.execute("return arguments[0].textContent", {ELEMENT: cell}),
                         WAIT, "the whole read")
        # What the cell draws, not only what it holds.
        self.assertEqual(self.driver.execute("return arguments[0].innerText", {ELEMENT: cell}),
                         "line one line two partial")

    def test_send_box_grows_with_its_text(self):
        area = self.find("//form//textarea", "the send box")
        size = lambda: self.driver.execute(  # noqa: E731
            "const a = arguments[0]; return [a.getBoundingClientRect().height, a.scrollHeight, a.clientHeight];",
            {ELEMENT: area})
        empty = size()[0]
        # Lines typed with the Enter key (WebDriver's U+E007), as a user types them.
        self.type_into("//form//textarea", "\ue007".join("line %d" % n for n in range(8)))
        height, content, inner = size()
        self.assertGreater(height, empty + 60, "eight lines did not make the box taller")
        self.assertLessEqual(content, inner, "the box hides some of its lines")
        self.type_into("//form//textarea", "\ue009a\ue009\ue003")  # Ctrl+A, then Backspace
        harness.wait_for(lambda: size()[0] == empty, WAIT, "the box to shrink back")

    def test_payloads_are_drawn_in_liberation_mono(self):
        # The rendered glyph extents tell the families apart (their advances are all 0.6 em).
        fingerprints = self.driver.execute("""
            const context = document.createElement('canvas').getContext('2d');
            const print = family => {
              context.font = '100px ' + family;
              const m = context.measureText('Wrenport 0123456789 {}[]|gjy@#%&');
              return [m.width, m.actualBoundingBoxAscent, m.actualBoundingBoxDescent].join('/');
            };
            return {
              stack: print(getComputedStyle(document.querySelector('form textarea')).fontFamily),
              liberation: print('"Liberation Mono"'), dejavu: print('"DejaVu Sans Mono"'),
            };""")
        self.assertNotEqual(fingerprints["liberation"], fingerprints["dejavu"], "the fingerprint tells nothing apart")
        self.assertEqual(fingerprints["stack"], fingerprints["liberation"], fingerprints)

    def send_long_row(self):
        """Sends one 1,300-byte text and opens it in the payload inspector."""
        self.connect()
        # Pasted in one go: typing 1,300 keys takes longer than a loaded machine allows.
        self.driver.execute("""
            const area = document.querySelector('form textarea');
            Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, arguments[0]);
            area.dispatchEvent(new Event('input', {bubbles: true}));""", "A" * 1300)
        # From the keyboard: the send box grows with the pasted text, and a click sent meanwhile can
        # land beside the button.
        self.press("//form//button[@type='submit']", "Send")
        self.click("//button[@aria-label='Inspect TX row 1']", "the TX row")
        self.find("//*[@role='dialog']//*[@role='status']", "the inspector's page line")

    def test_numbers_are_grouped_under_the_c_locale(self):
        self.assertEqual(self.driver.execute("return navigator.language"), "C")
        self.send_long_row()
        self.assertEqual(self.driver.execute(
            "return document.querySelector('[role=dialog] [role=status]').textContent"),
            "Bytes 1-512 of 1,300 · Page 1 of 3")
        self.wait_page("return [...document.querySelectorAll('p')].some(p => p.textContent === 'TX 1,300 B · RX 0 B')",
                       "the grouped totals")

    def test_payload_inspector_keeps_the_focus_at_its_ends(self):
        self.send_long_row()
        focused = lambda: self.driver.execute(  # noqa: E731
            "const e = document.activeElement;"
            "return [e.getAttribute('aria-label'), e.closest('[role=dialog]') !== null, e.disabled === true];")
        # [button pressed, where the focus lands]
        for pressed, expected in (("Next payload page", "Next payload page"),
                                  ("Next payload page", "Previous payload page"),
                                  ("First payload page", "Next payload page"),
                                  ("Last payload page", "Previous payload page")):
            self.click("//*[@role='dialog']//button[@aria-label='%s']" % pressed, pressed)
            self.assertEqual(harness.wait_for(lambda: (lambda f: f if f[0] == expected else None)(focused()),
                                              5, "focus on " + expected), [expected, True, False], pressed)


class ChosenPortWithARealDevicePath(PageTest):
    """A USB serial port listed with the device path a real one has, /dev/ttyUSB0: the fixture's
    tree gives the port and the program's default device folder its path. Nothing opens the port."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="wren-port-label-")
        self.addCleanup(shutil.rmtree, self.work, True)
        fixture = os.path.join(self.work, "fixture")
        add_usb_serial(fixture, "1-2", "ttyUSB0", "A1b2")
        self.x = harness.Xvfb()
        self.addCleanup(self.x.close)
        env = isolated_environment(self.x.display, os.path.join(self.work, "home"))
        env.pop("WRENPORT_DEV_ROOT", None)
        env.update(WRENPORT_SYSFS_ROOT=os.path.join(fixture, "sys"), WRENPORT_COM_DB_DIR=os.path.join(fixture, "com-db"))
        self.run_ = ProgramRun(self.x.display, env, PROGRAM, self.work)
        self.driver = self.run_.driver
        self.addCleanup(self.close_program)

    def shot(self, name):
        # Taken so soon after the start, a snapshot can come before the window's first drawing.
        path = os.path.join(ARTIFACTS, "page-%s.png" % name)
        harness.wait_for(lambda: harness.image_colours(self.driver.screenshot(path)) > 50, WAIT, "a drawn " + name)

    def shown_parts(self):
        """[text, drawn whole] of the closed select's name, description and path, and whether the
        path ends before the chevron."""
        return self.driver.execute("""
            const wrapper = document.getElementById('control-port').parentElement;
            const chevron = wrapper.querySelector('[data-slot=native-select-icon]').getBoundingClientRect();
            const parts = ['name', 'description', 'path'].map(name =>
              wrapper.querySelector(`[data-slot=native-select-shown] [data-part=${name}]`));
            return {parts: parts.map(e => [e.textContent, e.scrollWidth <= e.clientWidth + 0.5]),
                    clear: parts[2].getBoundingClientRect().right <= chevron.left};""")

    def test_whole_label_at_the_default_size_and_the_description_cut_when_narrow(self):
        self.assertEqual(self.driver.execute("return [innerWidth, innerHeight]"), [1080, 760])
        self.click("//select[@id='control-port']/option[contains(., '/dev/ttyUSB0')]", "the port in the list")
        self.wait_page("return document.getElementById('control-port').value !== ''", "the port to be chosen")
        label = self.driver.execute("const s = document.getElementById('control-port');"
                                    "return s.options[s.selectedIndex].textContent")
        self.assertRegex(label, r"^COM[1-9][0-9]* · FT232R USB UART \(/dev/ttyUSB0\)$")
        time.sleep(0.3)  # the repaint
        self.shot("port-label-1080x760")
        shown = self.shown_parts()
        self.assertEqual("".join(text for text, _ in shown["parts"]).replace("\u00a0", " "), label)
        self.assertEqual([whole for _, whole in shown["parts"]], [True, True, True], shown)
        self.assertTrue(shown["clear"], "the path runs under the chevron")

        # The smallest window: only the description gives way.
        self.resize(560, 480)
        time.sleep(0.3)  # the repaint
        self.shot("port-label-560x480")
        self.assert_closed_port_readable("control-port", "(/dev/ttyUSB0)")
        self.assertFalse(self.shown_parts()["parts"][1][1], "the description is whole: the case shows nothing")


class ControlTabWithRecording(PageTest):
    """A session recorded to disk: beside the recording status the whole tab fits the window; once the
    recording reaches its disk limit and the session outgrows the page's history, the limit and the
    retention alert stand under the table too, and the page scrolls."""

    answer_chooser = control_flow_test.ControlFlow.answer_chooser

    def replace_number(self, label, text):
        field = self.find("//*[@role='dialog']//input[@id=//label[normalize-space(.)='%s']/@for]" % label, label)
        length = self.driver.execute("return arguments[0].value.length", {ELEMENT: field})
        self.driver.session_request("POST", "/element/%s/value" % field,
                                    {"text": "\ue010" + "\ue003" * length + text})  # End, Backspace
        harness.wait_for(lambda: self.driver.execute("return arguments[0].value", {ELEMENT: field}) == text,
                         WAIT, label + " " + text)

    def test_recording_status_leaves_six_rows_and_more_alerts_scroll_the_page(self):
        folder = os.path.join(self.work, "recordings")
        os.makedirs(folder)
        self.click("//button[normalize-space(.)='Disk recording']", "Disk recording")
        self.click("//*[@role='dialog']//button[@role='switch']", "Record new sessions")
        self.click("//*[@role='dialog']//button[normalize-space(.)='Choose folder']", "Choose folder")
        self.answer_chooser("recording-folder", ["ctrl+l"], folder + "/")
        # A disk limit that the session below passes.
        self.replace_number("Max file size (MiB)", "1")
        self.replace_number("Total limit per recording (MiB)", "1")
        self.click("//*[@role='dialog']//button[normalize-space(.)='Apply settings']", "Apply settings")
        self.find("//button[normalize-space(.)='Disk recording on']", "recording to be on")
        self.wait_page("return document.querySelector('[role=dialog]') === null", "the dialog to close")
        self.connect()

        # In all more than the page keeps (2 MiB), in reads of a few KiB, with no line break at all.
        # The page takes in each batch before the next is written: the program keeps at most 1,024
        # reads (a 4 KiB write often arrives in two) for a page that falls behind and drops the
        # oldest beyond that, and a gap in the reads is a row boundary under any grouping and brings
        # one more alert. Short sleeps between writes do not pace a page that a busy machine holds
        # up. The first part fills the table with rows.
        chunk = b"A" * 4096
        written = [0]

        def write_chunks(count):
            for start in range(0, count, 100):
                for _ in range(min(100, count - start)):
                    written[0] += os.write(self.master, chunk)
                    time.sleep(0.002)
                self.wait_page("return [...document.querySelectorAll('p')].some(p => p.textContent.includes(arguments[0]))",
                               "the page's RX total to reach the %d bytes written" % written[0],
                               "RX {:,} B".format(written[0]))
        write_chunks(40)
        self.wait_page("return document.querySelector('table[aria-label=\"Serial traffic\"]')"
                       "?.getAttribute('aria-rowcount') > 12", "more rows than the table shows")
        self.find("//*[@role='alert' and contains(., 'Recording to disk')]", "the recording status")
        harness.wait_for(self.newest_row_in_view, WAIT, "the newest row")
        self.shot("control-1080x760-recording")
        self.assert_rows_shown(6, "the table shows too few rows beside the recording status")
        self.assert_inside_window(self.find("//form//button[@type='submit']"), "the Send button")
        self.assertLessEqual(self.page_scroll_overflow(), 0, "the page scrolls besides the table")

        write_chunks(500)
        self.find("//*[@role='alert' and contains(., 'oldest records exceeded the session retention limit.')]",
                  "the retention alert")
        self.find("//*[@role='alert' and contains(., 'Recording reached its disk limit')]", "the disk limit")

        # Grouped by CR LF, all of it is one row whose byte count has seven digits.
        self.choose(self.grouping_select(), "terminator", TERMINATOR_FIELD_SHOWN)
        # Looked up afresh each time: until the page has regrouped, the rows found are the raw ones it
        # is about to replace.
        cells = "//table[@aria-label='Serial traffic']/tbody/tr[@aria-rowindex]/td[3]"
        shown = {}

        def one_seven_digit_row():
            shown.update(self.driver.execute("""
                const found = document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
                return {counts: Array.from({length: found.snapshotLength}, (_, i) => found.snapshotItem(i).textContent),
                        rows: document.querySelector('table[aria-label="Serial traffic"]').getAttribute('aria-rowcount') - 1,
                        alerts: [...document.querySelectorAll('[data-slot=alert]')].map(a => a.textContent)};""", cells))
            return len(shown["counts"]) == 1 and len(shown["counts"][0]) == 7
        try:
            harness.wait_for(one_seven_digit_row, WAIT, "one row with a seven-digit byte count")
        except AssertionError:
            self.shot("control-1080x760-terminator-grouping")
            self.fail("grouped by terminator, the table holds %(rows)d rows (byte counts drawn: %(counts)s);"
                      " alerts: %(alerts)s" % shown)
        count = self.find(cells, "the one row")
        # The digits stay inside the cell's padding, clear of the columns on either side.
        spill = self.driver.execute("""
            const cell = arguments[0], text = document.createRange(), style = getComputedStyle(cell);
            text.selectNodeContents(cell);
            const box = cell.getBoundingClientRect(), drawn = text.getBoundingClientRect();
            return [drawn.left - box.left - parseFloat(style.paddingLeft),
                    box.right - parseFloat(style.paddingRight) - drawn.right];""", {ELEMENT: count})
        self.assertGreaterEqual(min(spill), -0.5, "the byte count spills out of its cell: %s" % spill)

        self.choose(self.grouping_select(), "raw", "!" + TERMINATOR_FIELD_SHOWN)
        harness.wait_for(self.newest_row_in_view, WAIT, "the newest raw read")
        self.shot("control-1080x760-limit-and-retention")
        self.assert_rows_shown(6, "the table gave up rows to the alerts")
        self.assertGreater(self.page_scroll_overflow(), 0, "the page does not scroll: the case shows nothing")

    def grouping_select(self):
        return self.driver.execute("""
            const label = [...document.querySelectorAll('label')].find(l => l.textContent === 'Group received bytes');
            return label.htmlFor;""")


class DialogsAtMinimumSize(PageTest):
    def test_disk_recording_dialog_scrolls_within_the_window(self):
        self.resize(560, 480)
        self.click("//button[normalize-space(.)='Disk recording']", "Disk recording")
        self.click("//*[@role='dialog']//button[@role='switch']", "Record new sessions")
        # The lowest control: the footer stacks its buttons below the small breakpoint.
        cancel = self.find("//*[@role='dialog']//button[normalize-space(.)='Cancel']", "Cancel")
        time.sleep(0.5)  # the opening zoom
        self.shot("minimum-size-dialog")
        popup = self.find("//*[@data-slot='dialog-content']")
        box = self.assert_inside_window(popup, "the dialog")
        self.assertGreater(self.rect(cancel)["bottom"], box["bottom"], "the dialog fits the window: the case shows nothing")
        self.driver.execute("arguments[0].scrollIntoView({block: 'end'})", {ELEMENT: cancel})
        self.assertGreater(self.driver.execute("return arguments[0].scrollTop", {ELEMENT: popup}), 0)
        self.assert_inside_window(cancel, "Cancel")
        self.assertLessEqual(self.rect(cancel)["bottom"], box["bottom"] + 1)  # sub-pixel rounding
        time.sleep(1)  # the window repaints the scrolled dialog a moment later than the page snapshot
        harness.screenshot_root(self.x.display, os.path.join(ARTIFACTS, "page-minimum-size-dialog-scrolled.png"))

if __name__ == "__main__":
    unittest.main(verbosity=2)
