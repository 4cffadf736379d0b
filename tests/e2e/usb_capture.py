"""What the in-process capture reads, for the end-to-end tests: the USB details of a fixture device
made by invoke.add_usb_tty (its numbers and raw descriptors, its root hub), and usbmon's binary
events written into a FIFO that stands in for the bus's usbmon node."""

import os
import struct

from invoke import build_usb_tty

SUBMIT_PENDING = -115  # -EINPROGRESS: what usbmon reports for every submission
STALL = -32            # -EPIPE
BULK_OUT = 0x04        # the endpoints of cdc_acm_descriptors' data interface
BULK_IN = 0x83
DEVNUM = 7             # the address add_cdc_acm_device gives its device


def cdc_acm_descriptors(vendor, product):
    """A device descriptor (class 02, a serial number string) and one configuration holding a CDC
    ACM function: communication interface 0 with its union and notification endpoint 0x82, data
    interface 1 with BULK_OUT and BULK_IN."""
    device = bytes([18, 1, 0x00, 0x02, 0x02, 0x00, 0x00, 64]) + struct.pack("<HHH", vendor, product, 0x0100) + \
        bytes([1, 2, 3, 1])
    body = bytes([9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0,   # communication interface
                  5, 0x24, 0x00, 0x10, 0x01,           # CDC header
                  5, 0x24, 0x06, 0, 1,                 # union: control 0, data 1
                  7, 5, 0x82, 3, 16, 0, 16,          # notification, interrupt IN
                  9, 4, 1, 0, 2, 0x0A, 0x00, 0x00, 0,  # data interface
                  7, 5, BULK_OUT, 2, 64, 0, 0,
                  7, 5, BULK_IN, 2, 64, 0, 0])
    configuration = bytes([9, 2]) + struct.pack("<H", 9 + len(body)) + bytes([2, 1, 0, 0x80, 50]) + body
    return device + configuration


def add_capture_details(root, device_name, devnum, descriptors, ports=4):
    """Gives the device `device_name` on bus 1 of a tree made by invoke.add_usb_tty what resolving
    its capture target reads: bus and device numbers, the configuration in use, the speed and the
    raw descriptors; and makes the folder above it root hub usb1 with `ports` ports."""
    hub = os.path.join(root, "sys/devices/pci0000:00/0000:00:14.0/usb1")
    device = os.path.join(hub, device_name)
    attributes = {
        hub: {"busnum": "1", "devnum": "1", "bDeviceClass": "09", "maxchild": str(ports), "speed": "480",
              "idVendor": "1d6b", "idProduct": "0002", "bConfigurationValue": "1"},
        device: {"busnum": "1", "devnum": str(devnum), "bConfigurationValue": "1", "speed": "12"},
    }
    for folder, values in attributes.items():
        for name, value in values.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(value + "\n")
    with open(os.path.join(device, "descriptors"), "wb") as f:
        f.write(descriptors)
    links = os.path.join(root, "sys/bus/usb/devices")
    os.makedirs(links, exist_ok=True)
    os.symlink(hub, os.path.join(links, "usb1"))


def add_cdc_acm_device(root, pts_path):
    """A CDC ACM device at 1-3 (device number DEVNUM, identity USB\\VID_2E8A&PID_000A\\E6605838)
    whose tty ttyACM0 (on `pts_path`) is its first interface, on root hub usb1, with everything its
    capture target resolves."""
    build_usb_tty(root, pts_path, "1-3", "ttyACM0",
                  {"idVendor": "2e8a", "idProduct": "000a", "serial": "E6605838", "product": "Pico",
                   "bNumInterfaces": " 2", "bDeviceClass": "02", "bNumConfigurations": "1"},
                  {"bInterfaceNumber": "00", "bInterfaceClass": "02"})
    add_capture_details(root, "1-3", DEVNUM, cdc_acm_descriptors(0x2E8A, 0x000A))


def add_cdc_acm_pty(test, root):
    """`add_cdc_acm_device` with its tty on a new pseudo-terminal, whose master `test` keeps open
    until it ends."""
    master, slave = os.openpty()
    test.addCleanup(os.close, master)
    pts_path = os.ttyname(slave)
    os.close(slave)
    add_cdc_acm_device(root, pts_path)


def usbmon_event(urb, kind, endpoint, devnum, usec, status=0, length=None, data=b"", transfer=3):
    """One event of usbmon's binary interface: the 48-byte header, then the captured `data`.
    `kind` is "S" (submission) or "C" (completion); `usec` counts from second 1700000000."""
    if length is None:
        length = len(data)
    flag_data = 0 if data else ord("<" if endpoint & 0x80 else ">")
    seconds, micros = divmod(usec, 1_000_000)
    header = struct.pack("<QBBBBHBBqiiII8x", urb, ord(kind), transfer, endpoint, devnum, 1, ord("-"), flag_data,
                         1_700_000_000 + seconds, micros, status, length, len(data))
    return header + data


def bulk_out(urb, endpoint, devnum, usec, data, done_usec, status=0):
    """A bulk OUT transfer: its submission carries the data, its completion the length done."""
    return (usbmon_event(urb, "S", endpoint, devnum, usec, SUBMIT_PENDING, data=data) +
            usbmon_event(urb, "C", endpoint, devnum, done_usec, status, length=len(data)))


def bulk_in(urb, endpoint, devnum, usec, data, done_usec, status=0):
    """A bulk IN transfer: a submission of a 512-byte buffer, a completion carrying `data`."""
    return (usbmon_event(urb, "S", endpoint, devnum, usec, SUBMIT_PENDING, length=512) +
            usbmon_event(urb, "C", endpoint, devnum, done_usec, status, data=data))


def queued_in(urb, endpoint, devnum, done_usec, data, status=0):
    """The completion of a read that was queued before the capture started, as an open port's
    reads are: its submission is not in the stream."""
    return usbmon_event(urb, "C", endpoint, devnum, done_usec, status, data=data)


class UsbmonFifo:
    """A FIFO at `path` standing in for a usbmon node. It is held open for reading and writing, so
    it has a writer before the capture opens it and never reports an end while the test runs."""

    def __init__(self, path):
        os.mkfifo(path, 0o600)
        self.fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)

    def write(self, data):
        os.write(self.fd, data)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
