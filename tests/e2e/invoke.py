"""Runs the headless command driver and collects its answers by id."""

import json
import os
import struct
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


HOST_CONTROLLER = "sys/devices/pci0000:00/0000:00:14.0"


def _device_descriptor(device_class, vendor, product, configurations):
    return bytes([18, 1, 0x00, 0x02, device_class, 0, 0, 64]) + struct.pack("<HH", vendor, product) + \
        bytes([0x00, 0x01, 1, 2, 3, configurations])


def _configuration(interfaces, body):
    return bytes([9, 2]) + struct.pack("<H", 9 + len(body)) + bytes([interfaces, 1, 0, 0x80, 50]) + body


def _write_attributes(folder, values):
    os.makedirs(folder, exist_ok=True)
    for name, value in values.items():
        mode = "wb" if isinstance(value, bytes) else "w"
        with open(os.path.join(folder, name), mode) as f:
            f.write(value if isinstance(value, bytes) else value + "\n")


def add_usb_capture_device(root, pts_path, device_name, tty, devnum, vendor, product, serial,
                           bulk_out=0x04, bulk_in=0x83):
    """As build_usb_tty for a CDC ACM device (communication interface 0, data interface 1 with the
    bulk endpoints `bulk_out` and `bulk_in`) on port 3 of bus 1's root hub, with what the USB capture
    resolves: the root hub and its bus link, the device's address `devnum` and raw descriptors."""
    hub = os.path.join(root, HOST_CONTROLLER, "usb1")
    hub_configuration = _configuration(1, bytes([9, 4, 0, 0, 1, 0x09, 0, 0, 0, 7, 5, 0x81, 3, 2, 0, 12]))
    _write_attributes(hub, {"busnum": "1", "devnum": "1", "idVendor": "1d6b", "idProduct": "0002",
                            "bDeviceClass": "09", "bNumConfigurations": "1", "bNumInterfaces": " 1",
                            "bConfigurationValue": "1", "speed": "480", "maxchild": "4",
                            "descriptors": _device_descriptor(0x09, 0x1D6B, 0x0002, 1) + hub_configuration})
    links = os.path.join(root, "sys/bus/usb/devices")
    os.makedirs(links, exist_ok=True)
    os.symlink(hub, os.path.join(links, "usb1"))
    acm = bytes([9, 4, 0, 0, 1, 0x02, 2, 1, 0,  # communication interface
                 5, 0x24, 0, 0x10, 0x01,  # header
                 5, 0x24, 6, 0, 1,  # union: control 0, data 1
                 7, 5, 0x80 | (bulk_in + 1), 3, 16, 0, 16,  # notification
                 9, 4, 1, 0, 2, 0x0A, 0, 0, 0,  # data interface
                 7, 5, bulk_out, 2, 64, 0, 0,
                 7, 5, bulk_in, 2, 64, 0, 0])
    build_usb_tty(root, pts_path, device_name, tty,
                  {"idVendor": "%04x" % vendor, "idProduct": "%04x" % product, "serial": serial, "product": "CDC",
                   "bNumInterfaces": " 2", "bDeviceClass": "02", "bNumConfigurations": "1", "busnum": "1",
                   "devnum": str(devnum), "bConfigurationValue": "1", "speed": "12"},
                  {"bInterfaceNumber": "00", "bInterfaceClass": "02"})
    _write_attributes(os.path.join(hub, device_name),
                      {"descriptors": _device_descriptor(0x02, vendor, product, 1) + _configuration(2, acm)})


def usbmon_event(urb, kind, devnum, endpoint, ts_usec, data=b"", status=None, length=None):
    """One usbmon binary event of a bulk transfer on bus 1: its 48-byte header and captured data.
    A submission (kind "S") carries status -115; `length` defaults to the data's length."""
    if status is None:
        status = -115 if kind == "S" else 0
    if length is None:
        length = len(data)
    flag_data = 0 if data else ord("<" if endpoint & 0x80 else ">")
    header = struct.pack("<QBBBBHBBqiiII8x", urb, ord(kind), 3, endpoint, devnum, 1, ord("-"), flag_data,
                         1000 + ts_usec // 1000000, ts_usec % 1000000, status, length, len(data))
    return header + data
