"""Runs the headless command driver and collects its answers by id."""

import json
import os
import subprocess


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

    def __init__(self, env):
        self.process = subprocess.Popen([os.environ["WREN_INVOKE"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=env, bufsize=1)
        self.next_id = 0

    def call(self, command, args=None):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"id": self.next_id, "command": command, "args": args or {}}) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        assert answer["id"] == self.next_id, answer
        return ("ok", answer["ok"]) if "ok" in answer else ("error", answer["error"])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


def add_usb_serial(root, location, tty_name, serial):
    """A single-interface USB serial converter at USB location `location` in the fixture sysfs tree
    under `root`, with its tty `tty_name` in the tty class."""
    device = os.path.join(root, "sys/devices/pci0000:00/0000:00:14.0/usb1", location)
    interface = os.path.join(device, location + ":1.0")
    port = os.path.join(interface, tty_name)
    attributes = {
        device: {"idVendor": "0403", "idProduct": "6001", "serial": serial, "product": "FT232R USB UART",
                 "bNumInterfaces": " 1", "bDeviceClass": "00", "bNumConfigurations": "1"},
        interface: {"bInterfaceNumber": "00", "bInterfaceClass": "ff"},
        port: {"port_number": "0"},
    }
    for folder, values in attributes.items():
        os.makedirs(folder, exist_ok=True)
        for name, value in values.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(value + "\n")
    tty = os.path.join(root, "sys/class/tty", tty_name)
    os.makedirs(tty)
    os.symlink(port, os.path.join(tty, "device"))
