"""End-to-end tests of the real wren_port window under Xvfb, driven through WebKitWebDriver.

Usage: desktop_test.py [unittest arguments]   (WREN_PORT = the program, WREN_ARTIFACTS = a folder
for screenshots). Each test class starts its own X server and program.
"""

import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PROGRAM = os.path.realpath(os.environ.get("WREN_PORT", "build/app/wren_port"))
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # WebDriver's key of an element reference
ARTIFACTS = os.environ.get("WREN_ARTIFACTS") or tempfile.mkdtemp(prefix="wren-desktop-")
os.makedirs(ARTIFACTS, exist_ok=True)


def isolated_environment(display, home):
    """The test environment with the user's folders inside `home`, and a default browser that
    only records the addresses it is asked to open."""
    env = harness.base_environment(display)
    for name, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"),
                      ("XDG_CONFIG_HOME", "config")):
        env[name] = os.path.join(home, sub)
        os.makedirs(env[name], exist_ok=True)
    applications = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    recorder = os.path.join(home, "record-url")
    with open(recorder, "w") as f:
        f.write('#!/bin/sh\necho "$1" >> "%s"\n' % os.path.join(home, "opened-urls"))
    os.chmod(recorder, 0o755)
    with open(os.path.join(applications, "wren-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recording browser\nExec=%s %%u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n" % recorder)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=wren-test-browser.desktop\n"
                "x-scheme-handler/http=wren-test-browser.desktop\n")
    return env


class RequestCounter(http.server.ThreadingHTTPServer):
    """A web server on another origin that counts what reaches it."""

    def __init__(self):
        self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):  # noqa: N805
                self.paths.append(handler.path)
                handler.send_response(200)
                handler.send_header("Access-Control-Allow-Origin", "*")
                handler.end_headers()

            def log_message(handler, *args):  # noqa: N805
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def close(self):
        self.shutdown()
        self.server_close()


class ProgramRun:
    """One run of wren_port under a driver, with its exit code recorded by a wrapper."""

    def __init__(self, display, env, program, work):
        launcher, self.code_file = harness.exit_code_wrapper(work, program)
        if os.path.exists(self.code_file):
            os.remove(self.code_file)
        self.display = display
        self.driver = harness.Driver(launcher, display, env, program=program,
                                     log_path=os.path.join(ARTIFACTS, "driver.log"))
        try:
            self.pid = harness.wait_for(self.driver.program_pid, 10, "the program's process")
            self.window = harness.wait_for(lambda: harness.windows_of(display, self.pid, "Wrenport"), 20,
                                           "the window")[0]
            self.driver.wait_until("return document.readyState === 'complete' && "
                                   "document.getElementById('root').childElementCount > 0", 30, "the page")
        except BaseException:
            self.driver.quit()
            raise

    def key(self, *keys):
        harness.run_x(self.display, "xdotool", "windowfocus", "--sync", str(self.window))
        harness.run_x(self.display, "xdotool", "key", "--clearmodifiers", *keys)

    def close(self):
        """Closes the window as a user does (the window manager's close request); returns the
        program's exit code. Closing it through the driver would not do: the driver kills the
        program once its window has gone."""
        client = harness.XClient(self.display)
        try:
            client.request_close(self.window)
            return harness.read_exit_code(self.code_file)
        finally:
            client.close()
            self.driver.quit()


class WindowAndPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="wren-home-")
        cls.x = harness.Xvfb()
        cls.env = isolated_environment(cls.x.display, cls.home)
        cls.run_ = ProgramRun(cls.x.display, cls.env, PROGRAM, cls.home)
        cls.driver = cls.run_.driver

    @classmethod
    def tearDownClass(cls):
        try:
            cls.exit_code = cls.run_.close()
        finally:
            cls.x.close()
            shutil.rmtree(cls.home, ignore_errors=True)
        if cls.exit_code != 0:
            raise AssertionError("wren_port exited with %d after its window closed" % cls.exit_code)

    def test_window_has_title_size_and_minimum(self):
        self.assertEqual(harness.run_x(self.x.display, "xdotool", "getwindowname",
                                       str(self.run_.window)).stdout.strip(), "Wrenport")
        self.assertEqual(harness.window_geometry(self.x.display, self.run_.window), (1080, 760))
        self.assertIn("program specified minimum size: 560 by 480",
                      harness.normal_hints(self.x.display, self.run_.window))
        self.assertEqual(self.driver.execute("return [window.innerWidth, window.innerHeight]"), [1080, 760])
        # The setup step gave the window the application's icon.
        icon = harness.run_x(self.x.display, "xprop", "-id", str(self.run_.window), "-len", "8", "_NET_WM_ICON")
        self.assertIn("Icon (256 x 256)", icon.stdout)

    def test_page_is_served_styled_and_painted(self):
        state = self.driver.execute("""
            const fonts = [...document.fonts].filter(f => f.family.includes('Geist'));
            return {
              url: document.URL, title: document.title, type: document.contentType,
              rules: [...document.styleSheets].reduce((n, s) => n + s.cssRules.length, 0),
              background: getComputedStyle(document.body).backgroundColor,
              fontLoaded: fonts.some(f => f.status === 'loaded') || document.fonts.check('12px "Geist Variable"'),
            };""")
        self.assertEqual(state["url"], "wrenport://localhost/index.html")
        self.assertEqual(state["title"], "Wrenport")
        self.assertEqual(state["type"], "text/html")
        self.assertGreater(state["rules"], 10, "the style sheet did not apply")
        self.assertNotEqual(state["background"], "rgba(0, 0, 0, 0)")
        self.assertTrue(state["fontLoaded"], "the embedded font did not load")
        page = self.driver.screenshot(os.path.join(ARTIFACTS, "page.png"))
        screen = harness.screenshot_root(self.x.display, os.path.join(ARTIFACTS, "screen.png"))
        self.assertGreater(harness.image_colours(page), 50, "the page screenshot is blank")
        self.assertGreater(harness.image_colours(screen), 50, "the screen shows no painted window")

    def test_shell_globals_are_defined_and_frozen(self):
        state = self.driver.execute("""
            const before = window.__WRENPORT_IPC__;
            try { window.__WRENPORT_SHELL__ = false; } catch (e) {}
            try { window.__WRENPORT_IPC__ = {}; } catch (e) {}
            try { delete window.__WRENPORT_IPC__; } catch (e) {}
            try { window.__WRENPORT_IPC__.invoke = null; } catch (e) {}
            return {
              shell: window.__WRENPORT_SHELL__, same: window.__WRENPORT_IPC__ === before,
              frozen: Object.isFrozen(window.__WRENPORT_IPC__),
              invoke: typeof window.__WRENPORT_IPC__.invoke,
            };""")
        self.assertEqual(state, {"shell": True, "same": True, "frozen": True, "invoke": "function"})

    def test_unknown_command_rejects_with_error(self):
        self.assertEqual(self.driver.invoke("x"), {"error": "Command x not found", "isError": True})
        self.assertEqual(self.driver.invoke("poll_serial "),
                         {"error": "Command poll_serial  not found", "isError": True})

    def test_commands_are_answered_through_the_bridge(self):
        # An asynchronous command (a worker of the blocking pool) answers its JSON value...
        ports = self.driver.invoke("list_serial")
        self.assertIsInstance(ports.get("ok"), list, ports)
        for port in ports["ok"]:
            self.assertEqual(sorted(port), ["identity", "label", "name"])
        # ...and a synchronous one (on the window's thread) its failure text.
        self.assertEqual(self.driver.invoke("poll_serial", {}), {
            "error": "invalid args `sessionId` for command `poll_serial`: "
                     "command poll_serial missing required key sessionId",
            "isError": True})
        self.assertEqual(self.driver.invoke("poll_serial", {"sessionId": 99}),
                         {"error": "The serial session is closed.", "isError": True})

    def test_concurrent_calls_each_get_their_own_answer(self):
        outcome = self.driver.execute_async("""
            const done = arguments[arguments.length - 1];
            const ipc = window.__WRENPORT_IPC__;
            const calls = [];
            for (let i = 0; i < 100; i++) {
              calls.push(i % 2 ? ipc.invoke('list_serial', {}).then(v => Array.isArray(v) ? 'list' : 'wrong')
                               : ipc.invoke('missing_' + i, {}).then(() => 'resolved', e => e.message));
            }
            Promise.all(calls).then(done);
        """)
        expected = ["list" if i % 2 else "Command missing_%d not found" % i for i in range(100)]
        self.assertEqual(outcome, expected)

    def test_open_usbpcap_download_opens_the_default_browser(self):
        urls = os.path.join(self.home, "opened-urls")
        self.assertEqual(self.driver.invoke("open_usbpcap_download"), {"ok": None})
        def opened_urls():
            if not os.path.exists(urls):
                return None
            with open(urls) as f:
                return f.read().split()
        opened = harness.wait_for(opened_urls, 10, "the browser launch")
        self.assertEqual(len(opened), 1)
        self.assertTrue(opened[0].startswith("https://"), opened)

    def test_folder_choosers_run_on_the_window_thread_and_answer_each_call(self):
        # Two overlapping calls: each gets its own chooser while its worker waits; cancelling
        # answers null. The answers are kept in the page so no script stays pending meanwhile.
        self.driver.execute("""
            window.__answers = [];
            for (let i = 0; i < 2; i++) {
              window.__WRENPORT_IPC__.invoke('pick_recording_folder', {})
                .then(v => window.__answers.push({ok: v}), e => window.__answers.push({error: e.message}));
            }""")
        display, pid = self.x.display, self.run_.pid
        choosers = harness.wait_for(
            lambda: (lambda found: found if len(found) == 2 else None)(
                [w for w in harness.windows_of(display, pid) if w != self.run_.window]), 15, "two choosers")
        harness.screenshot_root(display, os.path.join(ARTIFACTS, "folder-chooser.png"))
        self.assertEqual(self.driver.execute("return window.__answers"), [])
        for chooser in choosers:
            self.assertTrue(harness.keys_until_closed(display, pid, self.run_.window, chooser, [["key", "Escape"]],
                                                      attempts=10, timeout=2))
        answers = harness.wait_for(
            lambda: (lambda a: a if len(a) == 2 else None)(self.driver.execute("return window.__answers")),
            15, "both answers")
        self.assertEqual(answers, [{"ok": None}, {"ok": None}])

    def test_policy_refuses_other_origins(self):
        server = RequestCounter()
        try:
            outcome = self.driver.execute_async("""
                const done = arguments[arguments.length - 1], base = arguments[0];
                const violations = [];
                document.addEventListener('securitypolicyviolation', e => violations.push(e.effectiveDirective));
                const element = (tag, attr, url) => new Promise(resolve => {
                  const el = document.createElement(tag);
                  el.onload = () => resolve('loaded'); el.onerror = () => resolve('refused');
                  el[attr] = url; document.body.appendChild(el);
                });
                const inline = document.createElement('script');
                inline.textContent = 'window.__inlineRan = true;';
                document.body.appendChild(inline);
                let evaluated = 'refused';
                try { eval('1'); evaluated = 'ran'; } catch (e) {}
                Promise.all([
                  element('img', 'src', base + '/image.png'),
                  element('script', 'src', base + '/script.js'),
                  new FontFace('Probe', 'url(' + base + '/font.woff2)').load().then(() => 'loaded', () => 'refused'),
                  fetch(base + '/data.json').then(() => 'loaded', () => 'refused'),
                ]).then(results => setTimeout(() => done({
                  results, inline: window.__inlineRan === true, evaluated,
                  violations: [...new Set(violations)].sort(),
                }), 300));
            """, server.origin)
            self.assertEqual(outcome["results"], ["refused"] * 4)
            self.assertFalse(outcome["inline"])
            self.assertEqual(outcome["evaluated"], "refused")
            for directive in ("connect-src", "font-src", "img-src"):
                self.assertIn(directive, outcome["violations"])
            self.assertTrue(any(d.startswith("script-src") for d in outcome["violations"]), outcome)

            # Navigating away from the program's own pages is refused too.
            self.driver.execute("window.location.href = arguments[0] + '/elsewhere'; return 1", server.origin)
            time.sleep(1)
            self.assertEqual(self.driver.execute("return document.URL"), "wrenport://localhost/index.html")
            self.assertEqual(server.paths, [])
        finally:
            server.close()

    def test_zoom_hotkeys_zoom_the_page(self):
        width = lambda: self.driver.execute("return window.innerWidth")  # noqa: E731
        self.assertEqual(width(), 1080)
        self.run_.key("ctrl+equal")
        harness.wait_for(lambda: width() < 1000, 10, "zoom in")
        self.run_.key("ctrl+minus")
        self.run_.key("ctrl+minus")
        harness.wait_for(lambda: width() > 1080, 10, "zoom out")
        self.run_.key("ctrl+0")
        harness.wait_for(lambda: width() == 1080, 10, "zoom reset")


class ThemeAcrossRestart(unittest.TestCase):
    """The theme is kept in the page's local storage, in the portable Data folder."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="wren-portable-")
        self.x = harness.Xvfb()
        self.env = isolated_environment(self.x.display, os.path.join(self.work, "home"))
        self.program = harness.portable_copy(PROGRAM, os.path.join(self.work, "package"), "evergreen\n")

    def tearDown(self):
        self.x.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def theme(self, run):
        return run.driver.execute("return [localStorage.getItem('wrenport-theme'), "
                                  "document.documentElement.classList.contains('dark')]")

    def test_theme_survives_restart(self):
        first = ProgramRun(self.x.display, self.env, self.program, self.work)
        self.addCleanup(first.driver.quit)  # when an assertion stops the test early
        stored, dark = self.theme(first)
        self.assertIsNone(stored)
        first.key("d")
        toggled = harness.wait_for(lambda: self.theme(first)[0], 10, "the stored theme")
        self.assertIn(toggled, ("dark", "light"))
        self.assertEqual(self.theme(first), [toggled, toggled == "dark"])
        first.driver.screenshot(os.path.join(ARTIFACTS, "theme-toggled.png"))
        self.assertEqual(first.close(), 0)

        data = os.path.join(self.work, "package", "Wrenport", "Data")
        self.assertTrue(os.path.isdir(os.path.join(data, "localstorage")), os.listdir(data))
        self.assertFalse(os.path.exists(os.path.join(self.env["XDG_DATA_HOME"], "org.wrenport.desktop")))

        second = ProgramRun(self.x.display, self.env, self.program, self.work)
        self.addCleanup(second.driver.quit)
        self.assertEqual(self.theme(second), [toggled, toggled == "dark"])
        self.assertEqual(second.close(), 0)


class NativeListsTakeThePageTheme(unittest.TestCase):
    """An open drop-down list is drawn by the toolkit in a window of its own, outside the page: it
    takes the colours of the theme the page shows, whichever the system's, and the page's "System
    theme" still follows the system after another theme was shown."""

    # The system's colour scheme, then the themes chosen in turn with the scheme each shows.
    CASES = (
        ("light", (("dark", "dark"), ("system", "light"), ("light", "light"))),
        ("dark", (("light", "light"), ("system", "dark"), ("dark", "dark"))),
    )
    SELECT = "//select[@aria-label='Color theme']"

    def test_open_list_takes_the_theme_shown(self):
        for system, choices in self.CASES:
            with self.subTest(system=system):
                self.check_system(system, choices)

    def check_system(self, system, choices):
        work = tempfile.mkdtemp(prefix="wren-lists-")
        self.addCleanup(shutil.rmtree, work, True)
        x = harness.Xvfb()
        self.addCleanup(x.close)
        env = isolated_environment(x.display, os.path.join(work, "home"))
        settings = os.path.join(env["XDG_CONFIG_HOME"], "gtk-3.0")
        os.makedirs(settings)
        with open(os.path.join(settings, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-application-prefer-dark-theme=%d\n" % (system == "dark"))
        run = ProgramRun(x.display, env, PROGRAM, work)
        self.addCleanup(run.driver.quit)
        for choice, shown in choices:
            select = self.find(run, self.SELECT)
            option = self.find(run, "%s/option[@value='%s']" % (self.SELECT, choice))
            run.driver.session_request("POST", "/element/%s/click" % option, {})
            harness.wait_for(lambda: run.driver.execute(
                "return document.documentElement.classList.contains(arguments[0]) && "
                "getComputedStyle(document.documentElement).colorScheme === arguments[0]", shown),
                10, "the %s theme after choosing %s" % (shown, choice))
            colour = self.open_list_colour(run, select, "native-list-%s-system-%s" % (system, choice))
            brightness = sum(colour) / 3
            if shown == "dark":
                self.assertLess(brightness, 80, "the open list is light in the dark theme: %s" % (colour,))
            else:
                self.assertGreater(brightness, 200, "the open list is dark in the light theme: %s" % (colour,))
        self.assertEqual(run.close(), 0)

    def find(self, run, xpath):
        return run.driver.session_request("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]

    def open_list_colour(self, run, select, name):
        """Opens the select with a click on the screen and returns the commonest colour of its open
        list's window in a screenshot of the whole X screen; the list is closed again."""
        rect = run.driver.execute("const r = arguments[0].getBoundingClientRect();"
                                  "return [r.left + r.width / 2, r.top + r.height / 2];", {ELEMENT: select})
        left, top = harness.window_position(run.display, run.window)
        harness.run_x(run.display, "xdotool", "mousemove", str(int(left + rect[0])),
                      str(int(top + rect[1])), "click", "1")
        try:
            popup = harness.wait_for(lambda: [w for w in harness.windows_of(run.display, run.pid)
                                              if w != run.window and harness.window_geometry(run.display, w)[1] > 20],
                                     10, "the open list")[0]
            time.sleep(0.5)  # its first frame
            shot = harness.screenshot_root(run.display, os.path.join(ARTIFACTS, name + ".png"))
            (x, y), (width, height) = harness.window_position(run.display, popup), harness.window_geometry(
                run.display, popup)
        finally:
            harness.run_x(run.display, "xdotool", "key", "Escape")
        # Gone before the next choice, so that the next look finds the next list.
        harness.wait_for(lambda: popup not in harness.windows_of(run.display, run.pid), 10, "the list to close")
        return harness.commonest_colour(shot, x, y, width, height)


# Parts of the file names of Mesa's GL drivers and vendor libraries.
GL_DRIVER_PARTS = ("_dri.so", "libEGL_mesa", "libGLX_mesa", "libgallium")


class PlainStart(unittest.TestCase):
    """Started as a user starts it, without a WebDriver session (the view then draws without GL
    compositing, unlike every driven test), the program paints its page and exits with 0 when its
    window is closed."""

    def test_page_paints_and_the_window_closes(self):
        work = tempfile.mkdtemp(prefix="wren-plain-")
        x = harness.Xvfb()
        reader = harness.XClient(x.display)
        try:
            env = isolated_environment(x.display, os.path.join(work, "home"))
            with open(os.path.join(ARTIFACTS, "plain-start.log"), "wb") as log:
                process = subprocess.Popen([PROGRAM], env=env, stdout=log, stderr=subprocess.STDOUT)
            try:
                window = harness.wait_for(lambda: harness.windows_of(x.display, process.pid, "Wrenport"), 20,
                                          "the window")[0]
                width, height = harness.window_geometry(x.display, window)
                # An unpainted view is one colour; the page's text, icons and controls are many.
                harness.wait_for(lambda: reader.colours(window, width, height) > 40, 30, "the painted page")
                shot = harness.screenshot_root(x.display, os.path.join(ARTIFACTS, "plain-start.png"))
                self.assertGreater(harness.image_colours(shot), 50, "the screen shows no painted window")
                # Drawn on the processor, the window's own process never loads a GL driver.
                with open("/proc/%d/maps" % process.pid) as maps:
                    drivers = sorted({line.split()[-1] for line in maps
                                      if any(part in line for part in GL_DRIVER_PARTS)})
                self.assertEqual(drivers, [], "the program loaded a GL driver")
                reader.request_close(window)
                self.assertEqual(process.wait(20), 0)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
        finally:
            reader.close()
            x.close()
            shutil.rmtree(work, ignore_errors=True)


class StartupErrorBoxes(unittest.TestCase):
    """An incomplete portable package shows its box, opens no window and exits with 0."""

    CASES = [
        # (name, marker text, arrange, box title)
        ("unknown_mode", "Fixed", None, "Wrenport portable setup"),
        ("fixed_runtime_missing", "fixed", None, "Wrenport portable setup"),
        ("data_is_a_file", "evergreen", "data-file", "Wrenport portable setup"),
    ]

    def test_boxes(self):
        for name, marker, arrange, title in self.CASES:
            with self.subTest(name):
                self.run_case(name, marker, arrange, title)

    def run_case(self, name, marker, arrange, title):
        work = tempfile.mkdtemp(prefix="wren-box-")
        x = harness.Xvfb()
        try:
            env = isolated_environment(x.display, os.path.join(work, "home"))
            program = harness.portable_copy(PROGRAM, os.path.join(work, "package"), marker)
            package = os.path.join(work, "package", "Wrenport")
            if arrange == "data-file":
                with open(os.path.join(package, "Data"), "w") as f:
                    f.write("not a folder")
            with open(os.path.join(ARTIFACTS, "startup-box-%s.log" % name), "wb") as log:
                process = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
            try:
                box = harness.wait_for(lambda: harness.windows_of(x.display, process.pid, title), 20,
                                       "the error box")[0]
                time.sleep(0.5)
                shot = harness.screenshot_root(x.display, os.path.join(ARTIFACTS, "startup-box-%s.png" % name))
                self.assertGreater(harness.image_colours(shot), 10)
                self.assertEqual(harness.windows_of(x.display, process.pid, "Wrenport"), [])
                harness.run_x(x.display, "xdotool", "windowfocus", "--sync", str(box))
                harness.run_x(x.display, "xdotool", "key", "Return")
                self.assertEqual(process.wait(15), 0)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            if arrange != "data-file":
                self.assertFalse(os.path.exists(os.path.join(package, "Data")))
        finally:
            x.close()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
