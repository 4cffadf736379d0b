"""Drives the real wren_port under Xvfb: the X server, WebKitWebDriver over plain HTTP, the
program's windows and screenshots. Used by the desktop tests and the start-up benchmark."""

import base64
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def base_environment(display):
    env = dict(os.environ)
    env["DISPLAY"] = display
    # No session bus: nothing starts a dbus-daemon or accessibility bus that outlives the test.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent"
    env["NO_AT_BRIDGE"] = "1"
    # The web-process sandbox waits for desktop portals that a headless run does not have.
    env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    env["GDK_BACKEND"] = "x11"
    # No dconf daemon either: the file choosers keep their settings in memory.
    env["GSETTINGS_BACKEND"] = "memory"
    return env


class Xvfb:
    """An X server of its own, on a display number it picks itself."""

    def __init__(self, size="1600x1000x24"):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            # No key auto-repeat: a key that a loaded machine holds down a moment would type twice.
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp", "-noreset", "-r"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            number = reader.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def close(self):
        self.process.terminate()
        self.process.wait(10)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_x(display, *command):
    env = dict(os.environ, DISPLAY=display)
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)


def windows_of(display, pid, name=None):
    """The X windows of process `pid` (optionally only those titled `name`), visible ones only."""
    args = ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid)]
    if name is not None:
        args += ["--name", "^" + name + "$"]
    for _ in range(10):
        found = run_x(display, *args)
        # xdotool ends 1 both when nothing matched and when a window went away during the search,
        # which ends it with an X error and no window at all, the ones still there included.
        if found.returncode == 0 or (found.returncode == 1 and not found.stdout and not found.stderr):
            return [int(w) for w in found.stdout.split()]
    raise RuntimeError("xdotool search failed: " + found.stderr.strip())


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def keys_until_closed(display, pid, main_window, window, commands, attempts, timeout):
    """Focuses `window` and runs `commands` until the window goes: each an xdotool argument list,
    or a function called at that point (a screenshot of what was typed, say).

    Keys can reach the X server before a dialog takes the focus, so they are sent again, but never
    once the window has gone, or they would land in the page. The window has gone only by a search
    that still finds the program's `main_window`. False when it never closed."""
    def closed():
        found = windows_of(display, pid)
        return main_window in found and window not in found

    for _ in range(attempts):
        if closed():
            return True
        run_x(display, "xdotool", "windowfocus", "--sync", str(window))
        for command in commands:
            if callable(command):
                command()
            else:
                run_x(display, "xdotool", *command)
        try:
            wait_for(closed, timeout, "the window to close")
            return True
        except AssertionError:
            continue
    return closed()


def window_geometry(display, window):
    """(width, height) of an X window."""
    info = run_x(display, "xwininfo", "-id", str(window)).stdout
    values = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return int(values["Width"]), int(values["Height"])


def window_position(display, window):
    """(x, y) of an X window's upper left corner on the screen."""
    info = run_x(display, "xwininfo", "-id", str(window)).stdout
    values = dict(line.strip().partition(":")[::2] for line in info.splitlines())
    return int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"])


def commonest_colour(path, x, y, width, height):
    """The (r, g, b) value that most pixels of a rectangle of an image file have (ImageMagick)."""
    out = subprocess.run(["convert", path, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage", "-depth", "8",
                          "-format", "%c", "histogram:info:-"], capture_output=True, text=True, check=True).stdout
    counts = []
    for line in out.splitlines():
        count, _, rest = line.strip().partition(":")
        rgb = rest.strip().partition(")")[0].strip("( ").split(",")[:3]
        counts.append((int(count), tuple(int(float(v)) for v in rgb)))
    return max(counts)[1]


def normal_hints(display, window):
    """The WM_NORMAL_HINTS text of a window, as xprop prints it."""
    return run_x(display, "xprop", "-id", str(window), "WM_NORMAL_HINTS").stdout


def image_colours(path):
    """The number of distinct colours in an image file (ImageMagick)."""
    out = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def screenshot_root(display, path):
    run_x(display, "import", "-window", "root", path)
    return path


def process_tree(pid):
    """`pid` and all its descendants (from /proc)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class WebDriverError(Exception):
    def __init__(self, status, value):
        super().__init__("%s: %s" % (status, value))
        self.value = value


class Driver:
    """One WebKitWebDriver process and one session that launches wren_port with --automation."""

    def __init__(self, binary, display, env=None, args=("--automation",), start_timeout=60, program=None,
                 log_path=None):
        # `program` is the wren_port executable when `binary` is a wrapper that starts it.
        self.program = os.path.realpath(program or binary)
        self.port = free_port()
        self.env = env or base_environment(display)
        self.display = display
        # The driver's output, and the program's (the driver passes it on), go to `log_path`.
        log = open(log_path, "ab") if log_path else subprocess.DEVNULL
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=self.env,
                                       stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        if log_path:
            log.close()
        self.base = "http://127.0.0.1:%d" % self.port
        wait_for(self._driver_ready, 20, "WebKitWebDriver")
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        started = time.monotonic()
        self.session = self.request("POST", "/session", capabilities, timeout=start_timeout)["sessionId"]
        self.session_seconds = time.monotonic() - started

    def _driver_ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=2) as reply:
                return json.load(reply)["value"]["ready"]
        except (OSError, ValueError, KeyError):
            return False

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as reply:
                return json.load(reply)["value"]
        except urllib.error.HTTPError as error:
            payload = json.load(error)
            raise WebDriverError(error.code, payload.get("value")) from None

    def session_request(self, method, path, body=None, timeout=60):
        return self.request(method, "/session/%s%s" % (self.session, path), body, timeout)

    def execute(self, script, *args):
        return self.session_request("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        """Runs `script` with a callback as its last argument; returns what the callback got."""
        self.session_request("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self.session_request("POST", "/execute/async", {"script": script, "args": list(args)},
                                    timeout=timeout + 10)

    def invoke(self, command, args=None, timeout=30):
        """Calls a command through the page's bridge: {"ok": value} or {"error": message}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__WRENPORT_IPC__.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v}), e => done({error: e instanceof Error ? e.message : String(e),"
            " isError: e instanceof Error}));",
            command, args if args is not None else {}, timeout=timeout)

    def wait_until(self, script, timeout=20, what="page condition"):
        return wait_for(lambda: self.execute(script), timeout, what)

    def screenshot(self, path):
        data = self.session_request("GET", "/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def quit(self):
        try:
            self.request("DELETE", "/session/" + self.session, timeout=20)
        except (WebDriverError, OSError):
            pass
        self.stop_driver()

    def stop_driver(self):
        if self.driver.poll() is None:
            os.killpg(self.driver.pid, signal.SIGTERM)
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, signal.SIGKILL)
                self.driver.wait()

    def program_pid(self):
        """The wren_port process that the driver started."""
        for pid in process_tree(self.driver.pid)[1:]:
            try:
                if os.readlink("/proc/%d/exe" % pid) == self.program:
                    return pid
            except OSError:
                continue
        return None


def exit_code_wrapper(directory, program):
    """A launcher script that runs `program` and writes its exit code to a file next to it."""
    path = os.path.join(directory, "launch-wren-port")
    code_file = os.path.join(directory, "exit-code")
    with open(path, "w") as f:
        f.write('#!/bin/sh\n"%s" "$@"\necho $? > "%s"\n' % (program, code_file))
    os.chmod(path, 0o755)
    return path, code_file


def read_exit_code(code_file, timeout=20):
    def read():
        try:
            with open(code_file) as f:
                text = f.read().strip()
            return text if text else None
        except OSError:
            return None
    return int(wait_for(read, timeout, "the program's exit code"))


def portable_copy(binary, directory, marker_text):
    """A portable package in `directory`: a copy of the program and its marker."""
    os.makedirs(os.path.join(directory, "Wrenport"), exist_ok=True)
    target = os.path.join(directory, "wren_port")
    shutil.copy2(binary, target)
    with open(os.path.join(directory, "Wrenport", "portable"), "w") as f:
        f.write(marker_text)
    return target


class XClient:
    """A connection of our own to the X server (libX11 through ctypes): reads a window's pixels
    fast enough to poll for the first painted frame, and asks a window to close the way a window
    manager's close button does."""

    class _XClientMessageEvent(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    class _XImage(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                    ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                    ("bits_per_pixel", ctypes.c_int)]

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XGetImage.restype = ctypes.POINTER(self._XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.POINTER(self._XImage)]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XInternAtom.restype = ctypes.c_ulong
        self.x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.c_void_p]
        # A window that goes away between two reads must not end the reader.
        self._ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        self.x11.XSetErrorHandler(ctypes.cast(self._ignore_errors, ctypes.c_void_p))
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("cannot open display " + display)

    def colours(self, window, width, height, step=4):
        """Distinct pixel values on a grid of every `step`-th pixel; 0 when unreadable."""
        image = self.x11.XGetImage(self.display, window, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return 0
        try:
            info = image.contents
            if info.bits_per_pixel != 32:
                raise RuntimeError("expected 32 bits per pixel, got %d" % info.bits_per_pixel)
            data = ctypes.string_at(info.data, info.bytes_per_line * info.height)
            values = set()
            for y in range(0, info.height, step):
                row = data[y * info.bytes_per_line:(y + 1) * info.bytes_per_line]
                values.update(row[x * 4:x * 4 + 3] for x in range(0, info.width, step))
            return len(values)
        finally:
            self.x11.XDestroyImage(image)

    def request_close(self, window):
        """Sends the window WM_DELETE_WINDOW, as a window manager does when the user closes it."""
        event = self._XClientMessageEvent()
        event.type = 33  # ClientMessage
        event.window = window
        event.message_type = self.x11.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = self.x11.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        self.x11.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.x11.XSync(self.display, 0)

    def close(self):
        self.x11.XCloseDisplay(self.display)
