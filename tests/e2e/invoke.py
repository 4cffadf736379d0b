"""Runs the headless command driver and collects its answers by id."""

import json
import os
import select
import subprocess

# Far longer than any command takes: a driver that never answers fails its test with the command's
# name instead of running into the suite's time limit, which loses the test's output.
ANSWER_LIMIT = 120


def invoke(binary, calls, choose=None, env=None, timeout=60):
    """Sends `calls` (a list of (command, args)) and returns {id: ("ok"|"error", value)}."""
    lines = [json.dumps({"id": i, "command": c, "args": a}) for i, (c, a) in enumerate(calls, start=1)]
    argv = [binary] + (["--choose", choose] if choose is not None else [])
    run_env = dict(os.environ)
    run_env.update(env or {})
    done = subprocess.run(argv, input="\n".join(lines) + "\n", capture_output=True, text=True,
                          timeout=timeout, env=run_env, check=True)
    answers = {}
    for line in done.stdout.splitlines():
        answer = json.loads(line)
        kind = "ok" if "ok" in answer else "error"
        answers[answer["id"]] = (kind, answer[kind])
    assert len(answers) == len(calls), done.stdout
    return answers


class Driver:
    """One long-lived driver process: call() sends a command and waits for its answer."""

    def __init__(self, env, binary=None, user=None):
        """With `user` (a user id whose group id is the same) the driver runs as that user."""
        identity = {} if user is None else {"user": user, "group": user, "extra_groups": []}
        self.process = subprocess.Popen([binary or os.environ["WREN_INVOKE"]], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True,
                                        env=env, bufsize=1, **identity)
        self.next_id = 0

    def call(self, command, args=None):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"id": self.next_id, "command": command, "args": args or {}}) + "\n")
        self.process.stdin.flush()
        if not select.select([self.process.stdout], [], [], ANSWER_LIMIT)[0]:
            raise TimeoutError("no answer to %s within %d s" % (command, ANSWER_LIMIT))
        answer = json.loads(self.process.stdout.readline())
        assert answer["id"] == self.next_id, answer
        return ("ok", answer["ok"]) if "ok" in answer else ("error", answer["error"])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


def add_usb_tty(root, device_name, tty, device_attributes, interface_attributes, port_attributes=None):
    """A fixture sysfs tree under root/sys with the USB device `device_name` (such as "1-2"), whose
    first interface carries the tty `tty`. With `port_attributes` the tty has a folder of its own
    below the interface (a USB serial converter); without, the tty's device is the interface itself
    (CDC ACM)."""
    device = os.path.join(root, "sys/devices/pci0000:00/0000:00:14.0/usb1", device_name)
    interface = os.path.join(device, device_name + ":1.0")
    port = interface
    attributes = {device: device_attributes, interface: interface_attributes}
    if port_attributes is not None:
        port = os.path.join(interface, tty)
        attributes[port] = port_attributes
    for folder, values in attributes.items():
        os.makedirs(folder, exist_ok=True)
        for name, value in values.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(value + "\n")
    link = os.path.join(root, "sys/class/tty", tty)
    os.makedirs(link)
    os.symlink(port, os.path.join(link, "device"))


def build_usb_tty(root, pts_path, device_name, tty, device_attributes, interface_attributes, port_attributes=None):
    """As add_usb_tty, and root/dev/`tty` linked to the pseudo-terminal `pts_path`."""
    add_usb_tty(root, device_name, tty, device_attributes, interface_attributes, port_attributes)
    os.makedirs(os.path.join(root, "dev"), exist_ok=True)
    os.symlink(pts_path, os.path.join(root, "dev", tty))


def add_usb_serial(root, location, tty, serial):
    """A single-interface USB serial converter at USB location `location` with its tty `tty`."""
    add_usb_tty(root, location, tty,
                {"idVendor": "0403", "idProduct": "6001", "serial": serial, "product": "FT232R USB UART",
                 "bNumInterfaces": " 1", "bDeviceClass": "00", "bNumConfigurations": "1"},
                {"bInterfaceNumber": "00", "bInterfaceClass": "ff"}, {"port_number": "0"})


def read_recording(folder):
    """Every line of a recording folder's parts, in order, as JSON values."""
    lines = []
    for part in sorted(os.listdir(folder)):
        with open(os.path.join(folder, part)) as f:
            lines += [json.loads(line) for line in f]
    return lines
