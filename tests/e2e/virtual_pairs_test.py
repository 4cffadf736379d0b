"""Virtual COM pairs end to end, as root: the stand-in driver installed in a temporary system root
beside a fixture sysfs tree of real-looking ports, driven through the headless command driver,
with the companion program and the relay as real processes. Then two ordinary users, each with a
driver of their own and the companion started through the tests' elevation program, installed
set-user-id root as pkexec is."""

import errno
import fcntl
import json
import os
import resource
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest

from invoke import Driver, add_usb_serial
from relay_processes import SERVICE_FILES, end_relays_at_once, process_alive, relay_pids

SOURCE = os.environ.get("WREN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
SETTINGS = {"baud": 115200, "dataBits": 8, "parity": "none", "stopBits": 1, "flowControl": "none"}
NOT_OWNED = "This virtual COM pair is no longer registered as owned by Wrenport."
MIB = 1 << 20
# Two ordinary users without passwd entries, so nothing but what a test hands them names a home.
USER_A, USER_B = 64101, 64102


def build_real_ports(root):
    """Two USB serial converters, as a machine with real ports shows them."""
    add_usb_serial(root, "1-2", "ttyUSB0", "A1b2")
    add_usb_serial(root, "1-3", "ttyUSB1", "C3d4")


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def ptys_held(pid):
    """The /dev/pts paths of the pseudo-terminal masters that process `pid` holds."""
    held = set()
    for fd in os.listdir("/proc/%d/fdinfo" % pid):
        try:
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                held.update("/dev/pts/" + line.split()[1] for line in f if line.startswith("tty-index:"))
        except OSError:
            pass
    return held


# The sanitizer build's leak check cannot run under a tracer (strace): it is left out there, where a
# test traces the programs.
UNTRACED_LEAK_CHECK = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))


@unittest.skipUnless(os.geteuid() == 0, "the stand-in driver installs pairs as root")
class VirtualPairs(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.root = os.path.join(self.folder.name, "system")
        self.registry = os.path.join(self.root, "var/lib/wrenport/devices")
        self.addCleanup(self.stop_relays)
        install = [os.path.join(SOURCE, "tools/install-com0com-standin"), self.root]
        subprocess.run(install, check=True, stdout=subprocess.DEVNULL)
        installed = self.installed_files()
        subprocess.run(install, check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(self.installed_files(), installed)
        build_real_ports(self.folder.name)
        self.env = dict(os.environ, WRENPORT_SYSTEM_ROOT=self.root,
                        WRENPORT_SYSFS_ROOT=os.path.join(self.folder.name, "sys"),
                        WRENPORT_DEV_ROOT=os.path.join(self.folder.name, "dev"),
                        WRENPORT_COM_DB_DIR=os.path.join(self.folder.name, "com-db"))
        self.driver = Driver(self.env)
        self.addCleanup(self.driver.close)
        self.fds = []
        self.addCleanup(self.close_fds)

    def installed_files(self):
        """Every file and link under the system root, with a link's target and a file's content."""
        found = {}
        for folder, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.islink(path):
                    found[path] = "-> " + os.readlink(path)
                else:
                    with open(path, "rb") as f:
                        found[path] = f.read()
        self.assertIn(os.path.join(self.root, "opt/com0com/setup.dll"), found)
        return found

    def close_fds(self):
        for fd in self.fds:
            os.close(fd)
        self.fds = []

    def relay_pids(self):
        return relay_pids(self.root)

    def end_relays_at_once(self):
        end_relays_at_once(self.root)

    def stop_relays(self):
        self.end_relays_at_once()

    def wait_replaced(self, name, killed):
        """Waits until the killed process of the relay service has been replaced."""
        deadline = time.monotonic() + 2
        while self.relay_pids().get(name, killed) == killed:
            self.assertLess(time.monotonic(), deadline, "%s was not replaced" % name)
            time.sleep(0.01)

    def check_links_held(self):
        """Every device path of every pair points at a pty that both processes of the service hold."""
        pids = self.relay_pids()
        self.assertEqual(sorted(pids), sorted(SERVICE_FILES))
        held = [ptys_held(pid) for pid in pids.values()]
        for bus in os.listdir(self.registry):
            with open(os.path.join(self.registry, bus, "device")) as f:
                links = [line.split("=", 1)[1].strip() for line in f if line.startswith("link-")]
            self.assertEqual(len(links), 2)
            for link in links:
                for pids in held:
                    self.assertIn(os.readlink(link), pids, link)

    def virtual_ports(self):
        """Identity to (COM name, label) of every listed endpoint of a virtual pair."""
        return {port["identity"]: (port["name"], port["label"]) for port in self.call_ok("list_serial")
                if port["identity"].startswith("COM0COM\\")}

    def run_boot_unit(self, pairs):
        """Starts the installed, enabled unit as systemd does at boot: its ExecStart from /, in a
        clean environment of systemd's PATH and the unit's own Environment settings, in the
        background; returns it once `pairs` virtual endpoints are listed."""
        folder = os.path.join(self.root, "etc/systemd/system")
        unit = os.path.join(folder, "wrenport-virtual-pairs.service")
        self.assertEqual(os.path.realpath(os.path.join(folder, "multi-user.target.wants", os.path.basename(unit))), unit)
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"}
        start = None
        with open(unit) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key == "Environment":
                    name, _, setting = shlex.split(value)[0].partition("=")
                    env[name] = setting
                elif key == "ExecStart":
                    start = shlex.split(value)
                elif key == "Type":
                    self.assertEqual(value, "simple")
        service = subprocess.Popen(start, env=env, cwd="/", stdin=subprocess.DEVNULL)
        self.addCleanup(self.end_service, service)
        deadline = time.monotonic() + 10
        while len(self.virtual_ports()) < pairs and service.poll() is None:
            self.assertLess(time.monotonic(), deadline, "the unit did not serve the pairs")
            time.sleep(0.05)
        return service

    def end_service(self, service):
        """Ends the relay service that the unit's start `service` runs, as systemd stops a unit:
        SIGTERM to its processes (by the process ids they recorded), SIGKILL to what is left after
        a bound. A test that failed before its own stop so ends with its failure, and no process of
        the service stays behind in a system root that is about to go."""
        pids = set(self.relay_pids().values())
        if service.poll() is None:
            pids.add(service.pid)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while (service.poll() is None or self.relay_pids()) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.end_relays_at_once()
        if service.poll() is None:
            service.kill()
        service.wait(timeout=10)

    def check_carries(self, pair):
        """The pair's two device paths carry bytes both ways."""
        ends = [open_raw(pair["simulator"]["label"]), open_raw(pair["peer"]["label"])]
        try:
            for writer, reader, text in ((0, 1, b"there"), (1, 0, b"back")):
                os.write(ends[writer], text)
                ready, _, _ = select.select([ends[reader]], [], [], 10)
                self.assertTrue(ready, text)
                self.assertEqual(os.read(ends[reader], 64), text)
        finally:
            for fd in ends:
                os.close(fd)

    def call_ok(self, command, args=None):
        kind, value = self.driver.call(command, args)
        self.assertEqual(kind, "ok", value)
        return value

    def hold_provisioning_lock(self):
        """Held, any provisioning run would end with "busy" at once: an answer other than the busy
        text shows that no run was started."""
        folder = os.path.join(self.root, "run/wrenport")
        os.makedirs(folder, exist_ok=True)
        fd = os.open(os.path.join(folder, "Wrenport-VirtualPortProvision.lock"), os.O_RDONLY | os.O_CREAT, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd

    def poll_bytes(self, session, count, limit=60.0):
        received = bytearray()
        deadline = time.monotonic() + limit
        while len(received) < count and time.monotonic() < deadline:
            answer = self.call_ok("poll_serial", {"sessionId": session})
            self.assertEqual(answer["dropped"], 0)
            for record in answer["records"]:
                if record["direction"] == "RX":
                    received += bytes(record["bytes"])
            if not answer["records"]:
                time.sleep(0.01)
        return bytes(received)

    def check_opened_by_the_user_after_an_exclusive_close(self, path):
        """The endpoint belongs to the user who asked for the pair; a program that took it
        exclusively and closed it leaves it openable again."""
        self.assertEqual(os.stat(path).st_uid, 65534)
        os.chmod(self.folder.name, 0o755)
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        fcntl.ioctl(fd, termios.TIOCEXCL)
        os.close(fd)
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c",
                     "import os, sys; os.close(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY))", path]
        deadline = time.monotonic() + 5
        while subprocess.run(as_nobody, stderr=subprocess.DEVNULL).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "the endpoint stayed closed to its user")
            time.sleep(0.05)

    def test_create_use_and_delete_an_owned_pair(self):
        real = self.call_ok("list_serial")
        self.assertEqual(len(real), 2, real)
        pair = self.call_ok("create_virtual_pair")
        self.assertRegex(pair["ownership"], r"^[0-9a-f]{32}$")
        self.assertEqual(pair["simulator"]["identity"], "COM0COM\\PORT\\CNCA0")
        self.assertEqual(pair["peer"]["identity"], "COM0COM\\PORT\\CNCB0")
        names = {pair["simulator"]["name"], pair["peer"]["name"]}
        self.assertEqual(len(names), 2)
        self.assertFalse(names & {port["name"] for port in real}, (pair, real))
        peer_path = pair["peer"]["label"]
        self.assertTrue(peer_path.startswith(self.env["WRENPORT_DEV_ROOT"]), peer_path)

        # A pair without the mark, made by calling the setup tool directly (here for the user
        # nobody, as pkexec would tell it), is never listed as owned.
        subprocess.run([os.path.join(self.root, "opt/com0com/setupc"), "--silent", "--wait", "10", "install", "5",
                        "PortName=COM#", "PortName=COM#"], check=True, env=dict(self.env, PKEXEC_UID="65534"))
        identities = [port["identity"] for port in self.call_ok("list_serial")]
        self.assertIn("COM0COM\\PORT\\CNCA5", identities)
        self.assertEqual(self.call_ok("list_owned_virtual_pairs"), [pair])
        self.check_opened_by_the_user_after_an_exclusive_close(os.path.join(self.env["WRENPORT_DEV_ROOT"], "ttyCNCB5"))

        session = self.call_ok("connect_serial", {"device": pair["simulator"], "settings": SETTINGS})
        peer = open_raw(peer_path)
        self.fds.append(peer)

        # Peer to simulator, 1 MiB, paced so the poll keeps up.
        upstream = os.urandom(MIB)
        progress = {"polled": 0}

        def write_peer():
            sent = 0
            while sent < len(upstream):
                if sent - progress["polled"] > 256 * 1024:
                    time.sleep(0.001)
                    continue
                sent += os.write(peer, upstream[sent:sent + 4096])

        writer = threading.Thread(target=write_peer, daemon=True)
        writer.start()
        received = bytearray()
        deadline = time.monotonic() + 60
        while len(received) < MIB and time.monotonic() < deadline:
            received += self.poll_bytes(session, 1, limit=5)
            progress["polled"] = len(received)
        writer.join(10)
        self.assertEqual(len(received), MIB)
        self.assertTrue(bytes(received) == upstream, "the bytes arrived changed or out of order")

        # Simulator to peer, 1 MiB in sends of 4096 bytes.
        downstream = os.urandom(MIB)
        got = bytearray()

        def read_peer():
            while len(got) < MIB:
                ready, _, _ = select.select([peer], [], [], 10)
                if not ready:
                    return
                got.extend(os.read(peer, 65536))

        reader = threading.Thread(target=read_peer, daemon=True)
        reader.start()
        for offset in range(0, MIB, 4096):
            self.call_ok("send_serial", {"sessionId": session, "bytes": list(downstream[offset:offset + 4096])})
        reader.join(30)
        self.assertEqual(len(got), MIB)
        self.assertTrue(bytes(got) == downstream, "the bytes arrived changed or out of order")

        # The peer closes and opens again; traffic goes on both ways.
        os.close(peer)
        self.fds.remove(peer)
        peer = open_raw(peer_path)
        self.fds.append(peer)
        os.write(peer, b"again")
        self.assertEqual(self.poll_bytes(session, 5, limit=10), b"again")
        self.call_ok("send_serial", {"sessionId": session, "bytes": list(b"back")})
        ready, _, _ = select.select([peer], [], [], 10)
        self.assertTrue(ready)
        self.assertEqual(os.read(peer, 64), b"back")
        self.call_ok("disconnect_serial", {"sessionId": session})

        # Refusals that come before any provisioning run.
        lock = self.hold_provisioning_lock()
        in_use = ("Could not delete %s while either endpoint is open or unavailable. Close the applications using "
                  "the pair, then try again." % pair["peer"]["name"])
        try:
            refusals = [
                ({"identity": pair["peer"]["identity"], "token": pair["ownership"]}, NOT_OWNED),
                ({"identity": pair["simulator"]["identity"], "token": pair["ownership"].upper()}, NOT_OWNED),
                ({"identity": "COM0COM\\PORT\\CNCA5", "token": pair["ownership"]}, NOT_OWNED),
                ({"identity": pair["simulator"]["identity"], "token": pair["ownership"]}, in_use),
            ]
            for args, text in refusals:
                self.assertEqual(self.driver.call("delete_virtual_pair", args), ("error", text), args)
        finally:
            os.close(lock)
        self.close_fds()

        relays = list(self.relay_pids().values())
        self.assertEqual(len(relays), 2)
        ptys = {os.readlink(pair[side]["label"]) for side in ("simulator", "peer")}
        self.assertEqual(len(ptys), 2)
        self.assertEqual(self.call_ok("delete_virtual_pair", {"identity": pair["simulator"]["identity"],
                                                              "token": pair["ownership"]}), None)
        identities = [port["identity"] for port in self.call_ok("list_serial")]
        self.assertNotIn(pair["simulator"]["identity"], identities)
        self.assertNotIn(pair["peer"]["identity"], identities)
        self.assertFalse(os.path.lexists(peer_path))
        self.assertFalse(os.path.lexists(pair["simulator"]["label"]))
        # Neither process of the service (which goes on for pair 5) holds the pair's ptys.
        for pid in relays:
            self.assertFalse(ptys_held(pid) & ptys, pid)
        self.assertEqual(self.call_ok("list_owned_virtual_pairs"), [])

        # A phantom pair (installed, both processes of the service gone at once as after a reboot)
        # keeps its number.
        phantom = self.call_ok("create_virtual_pair")
        self.assertEqual(phantom["simulator"]["identity"], "COM0COM\\PORT\\CNCA0")
        self.end_relays_at_once()
        self.assertNotIn(phantom["simulator"]["identity"],
                         [port["identity"] for port in self.call_ok("list_serial")])
        following = self.call_ok("create_virtual_pair")
        self.assertEqual(following["simulator"]["identity"], "COM0COM\\PORT\\CNCA1")
        self.assertEqual(self.call_ok("delete_virtual_pair", {"identity": following["simulator"]["identity"],
                                                              "token": following["ownership"]}), None)

        # Nothing of the provisioning is left running: no companion, no setup tool, and once the
        # service of the two pairs that were never deleted is stopped, no relay and no lock holder.
        self.stop_relays()
        deadline = time.monotonic() + 5
        while self.processes_of_this_root() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.processes_of_this_root(), [])
        lock = self.hold_provisioning_lock()
        os.close(lock)

    def test_a_killed_relay_is_replaced_and_a_stopped_one_fails_the_delete(self):
        """kill -9 of either process of the relay service: the pair is soon listed again, with the
        same COM names and device paths, and carries traffic. A service that cannot answer fails a
        delete, which leaves the service and every pair as they were."""
        pair = self.call_ok("create_virtual_pair")
        self.install_pairs([5])
        dev = self.env["WRENPORT_DEV_ROOT"]
        other = {"simulator": {"label": os.path.join(dev, "ttyCNCA5")}, "peer": {"label": os.path.join(dev, "ttyCNCB5")}}
        for name in ("relay.pid", "keeper.pid", "relay.pid"):
            killed = self.relay_pids()[name]
            os.kill(killed, signal.SIGKILL)
            self.wait_replaced(name, killed)
            self.check_links_held()
            self.assertEqual(self.call_ok("list_owned_virtual_pairs"), [pair])
            self.check_carries(pair)
        # A service that cannot bring its copier back (its keeper stopped) does not answer: the
        # delete fails in bounded time, claims nothing while the stopped keeper lives, and leaves
        # the service and both pairs as they were.
        keeper, copier = self.relay_pids()["keeper.pid"], self.relay_pids()["relay.pid"]
        os.kill(keeper, signal.SIGSTOP)
        # Let go again before the service is ended, should the test stop early.
        self.addCleanup(lambda: self.relay_pids().get("keeper.pid") == keeper and os.kill(keeper, signal.SIGCONT))
        os.kill(copier, signal.SIGKILL)
        deadline = time.monotonic() + 5
        while process_alive(copier) and time.monotonic() < deadline:
            time.sleep(0.01)
        buses = sorted(os.listdir(self.registry))
        links = {path: os.readlink(path) for path in (pair["simulator"]["label"], pair["peer"]["label"],
                                                      other["simulator"]["label"], other["peer"]["label"])}
        started = time.monotonic()
        kind, text = self.driver.call("delete_virtual_pair", {"identity": pair["simulator"]["identity"],
                                                              "token": pair["ownership"]})
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(kind, "error")
        self.assertTrue(text.startswith("Windows could not complete virtual COM removal (code "), text)
        self.assertTrue(process_alive(keeper))
        self.assertEqual(sorted(os.listdir(self.registry)), buses)
        self.assertEqual({path: os.readlink(path) for path in links}, links)

        # Let go, the keeper brings a copier back; the other pair was never stopped.
        os.kill(keeper, signal.SIGCONT)
        self.wait_replaced("relay.pid", copier)
        self.assertEqual(self.relay_pids()["keeper.pid"], keeper)
        self.assertEqual(os.readlink(other["peer"]["label"]), links[other["peer"]["label"]])
        self.check_carries(other)

    def test_installed_pairs_come_back_at_boot(self):
        """A reboot ends the relay service; the unit's start brings every installed pair back with
        its COM names, device paths and user, and the pair is deleted as any other."""
        pair = self.call_ok("create_virtual_pair")
        subprocess.run([os.path.join(self.root, "opt/com0com/setupc"), "--silent", "--wait", "10", "install", "5",
                        "PortName=COM#", "PortName=COM#"], check=True, env=dict(self.env, PKEXEC_UID="65534"))
        ports = self.virtual_ports()
        self.assertEqual(len(ports), 4, ports)
        self.end_relays_at_once()
        self.assertEqual(self.virtual_ports(), {})

        # An ordinary user cannot make a pair look served: its liveness FIFO opens for reading
        # to root alone.
        os.chmod(self.folder.name, 0o755)
        for bus in os.listdir(self.registry):
            reader = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                                     "-c", "import os, sys; os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)",
                                     os.path.join(self.registry, bus, "relay.alive")], capture_output=True, text=True)
            self.assertNotEqual(reader.returncode, 0, bus)
            self.assertIn("PermissionError", reader.stderr, bus)

        service = self.run_boot_unit(len(ports))
        self.assertEqual(self.virtual_ports(), ports)
        self.assertEqual(self.call_ok("list_owned_virtual_pairs"), [pair])
        self.check_links_held()
        self.assertEqual(os.stat(os.path.join(self.env["WRENPORT_DEV_ROOT"], "ttyCNCB5")).st_uid, 65534)
        self.check_carries(pair)
        # A second start finds the service running and leaves the pairs as they are.
        relays = self.relay_pids()
        second = self.run_boot_unit(len(ports))
        self.assertEqual(second.wait(timeout=10), 0)
        self.assertEqual(self.relay_pids(), relays)

        self.assertEqual(self.call_ok("delete_virtual_pair", {"identity": pair["simulator"]["identity"],
                                                              "token": pair["ownership"]}), None)
        self.assertNotIn(pair["simulator"]["identity"], self.virtual_ports())
        self.assertFalse(os.path.lexists(pair["simulator"]["label"]))
        self.assertFalse(os.path.lexists(pair["peer"]["label"]))
        # The service goes on for the other pair, until it is stopped as systemd stops it.
        self.assertIsNone(service.poll())
        service.terminate()
        self.assertEqual(service.wait(timeout=10), 0)

    def test_a_registry_of_the_earlier_version_keeps_its_pairs(self):
        """The earlier version put each pair under the lowest free bus id, whatever its number, and
        held no numbers beside the registry: its pairs are still the user's, come back at boot, keep
        their numbers off a new pair and are deleted as any other."""
        self.install_pairs([1])
        pair = self.call_ok("create_virtual_pair")
        self.assertEqual(pair["simulator"]["identity"], "COM0COM\\PORT\\CNCA0")
        ports = self.virtual_ports()
        self.assertEqual(len(ports), 4, ports)
        self.end_relays_at_once()
        # As that version wrote them had pair 1 come first: pair 1 under bus 0000, pair 0 under 0001,
        # each property named for its node's id.
        state = os.path.join(self.root, "var/lib/wrenport")
        swapped = {"ROOT#COM0COM#0000": "ROOT#COM0COM#0001", "ROOT#COM0COM#0001": "ROOT#COM0COM#0000"}
        for bus, other in swapped.items():
            properties = os.path.join(self.registry, bus, "properties")
            for name in os.listdir(properties):
                os.rename(os.path.join(properties, name), os.path.join(properties, name.replace(bus, other)))
            os.rename(os.path.join(self.registry, bus), os.path.join(self.registry, ".was-" + other))
        for bus in swapped:
            os.rename(os.path.join(self.registry, ".was-" + bus), os.path.join(self.registry, bus))
        shutil.rmtree(os.path.join(state, "held-port-numbers"))
        shutil.rmtree(os.path.join(state, "pair-folders"))

        # The service serves them at boot; no run of the setup tool has completed the registry yet.
        service = self.run_boot_unit(len(ports))
        self.addCleanup(service.terminate)
        self.assertEqual(self.virtual_ports(), ports)
        self.assertEqual(self.call_ok("list_owned_virtual_pairs"), [pair])
        self.assertFalse(os.path.exists(os.path.join(state, "pair-folders")))

        second = self.call_ok("create_virtual_pair")
        self.assertTrue(os.path.isfile(os.path.join(state, "pair-folders/complete")))
        self.assertEqual(self.call_ok("list_owned_virtual_pairs"), [pair, second])
        names = {second["simulator"]["name"], second["peer"]["name"]}
        self.assertFalse(names & {name for name, _ in ports.values()}, (second, ports))
        self.assertEqual(self.call_ok("delete_virtual_pair", {"identity": pair["simulator"]["identity"],
                                                              "token": pair["ownership"]}), None)
        left = self.virtual_ports()
        self.assertNotIn(pair["simulator"]["identity"], left)
        self.assertNotIn(pair["peer"]["identity"], left)
        self.assertEqual(left["COM0COM\\PORT\\CNCA1"], ports["COM0COM\\PORT\\CNCA1"])
        self.assertEqual(sorted(os.listdir(self.registry)), ["ROOT#COM0COM#0000", "ROOT#COM0COM#0002"])
        self.assertEqual(self.call_ok("list_owned_virtual_pairs"), [second])
        service.terminate()
        self.assertEqual(service.wait(timeout=10), 0)

    def install_pairs(self, numbers):
        """Installs pairs `numbers` with the setup tool directly, for the user nobody."""
        for number in numbers:
            subprocess.run([os.path.join(self.root, "opt/com0com/setupc"), "--silent", "--wait", "10", "install",
                            str(number), "PortName=COM#", "PortName=COM#"], check=True,
                           env=dict(self.env, PKEXEC_UID="65534"))

    def state_opens_of_a_create(self, number):
        """The opens that one create of pair `number` by the companion, run as pkexec would run it,
        makes in the pair registry and its held port numbers, through every process it starts."""
        traces = os.path.join(self.folder.name, "trace-%d" % number)
        os.makedirs(traces)
        subprocess.run(["strace", "-qq", "-f", "-ff", "-y", "-e", "trace=open,openat,openat2", "-o",
                        os.path.join(traces, "opens"), os.environ["WREN_TAPLINE"], "--virtual-create", str(number)],
                       check=True, env=dict(self.env, ASAN_OPTIONS=UNTRACED_LEAK_CHECK))
        state = (self.registry, os.path.join(self.root, "var/lib/wrenport/held-port-numbers"))
        opens = []
        for name in os.listdir(traces):
            with open(os.path.join(traces, name)) as f:
                opens += [line for line in f if any(folder in line for folder in state)]
        return opens

    def test_a_create_costs_the_same_whatever_the_number_of_pairs(self):
        self.install_pairs([0])
        with_one = self.state_opens_of_a_create(200)
        self.install_pairs(range(1, 31))
        self.assertEqual(len(os.listdir(self.registry)), 32)
        with_32 = self.state_opens_of_a_create(201)
        self.assertGreater(len(with_one), 0)
        self.assertEqual(len(with_32), len(with_one), "".join(with_32))

    def median_list_time(self, calls=9):
        times = []
        for _ in range(calls):
            started = time.monotonic()
            self.call_ok("list_serial")
            times.append(time.monotonic() - started)
        return sorted(times)[len(times) // 2]

    def test_other_users_locks_do_not_slow_the_list(self):
        """Another user holding 50,000 flocks leaves the cost of telling pairs present as it was."""
        self.install_pairs(range(4))
        self.assertEqual(len(self.virtual_ports()), 8)
        before = self.median_list_time()
        os.chmod(self.folder.name, 0o755)
        locks = os.path.join(self.folder.name, "locks")
        os.makedirs(locks)
        os.chown(locks, 65534, 65534)
        # Each holder takes as many as its descriptor limit lets it.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        per_holder = min(10000, hard - 64)
        holders = []
        script = ("import fcntl, os, resource, sys\n"
                  "resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d))\n"
                  "start, count = int(sys.argv[1]), int(sys.argv[2])\n"
                  "fds = [os.open(os.path.join(sys.argv[3], str(i)), os.O_RDWR | os.O_CREAT) for i in range(start, start + count)]\n"
                  "[fcntl.flock(fd, fcntl.LOCK_EX) for fd in fds]\n"
                  "print('held', flush=True)\n"
                  "sys.stdin.read()\n") % (hard, hard)
        held = 0
        while held < 50000:
            count = min(per_holder, 50000 - held)
            holder = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                                       "-c", script, str(held), str(count), locks],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(holder.wait)
            self.addCleanup(holder.stdin.close)
            self.assertEqual(holder.stdout.readline().strip(), "held")
            holders.append(holder)
            held += count
        with open("/proc/locks") as f:
            self.assertGreaterEqual(sum(1 for _ in f), 50000)
        during = self.median_list_time()
        # Within twice the time without them; 20 ms more for the scheduler's noise on a busy machine.
        self.assertLess(during, 2 * before + 0.02, (before, during))
        self.assertEqual(len(self.virtual_ports()), 8)

    def test_a_driver_in_its_own_pid_namespace_lists_the_pairs(self):
        self.install_pairs([0, 1])
        os.chmod(self.folder.name, 0o755)
        database = os.path.join(self.folder.name, "nobody-db")
        os.makedirs(database)
        os.chown(database, 65534, 65534)
        env = dict(self.env, WRENPORT_COM_DB_DIR=database)
        line = json.dumps({"id": 1, "command": "list_serial", "args": {}}) + "\n"
        attempts = [["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare", "-Upf", "--mount-proc"],
                    ["unshare", "-pf", "--mount-proc"]]
        for prefix in attempts:
            run = subprocess.run(prefix + [os.environ["WREN_INVOKE"]], input=line, capture_output=True, text=True,
                                 env=env, timeout=60)
            if run.returncode == 0 and run.stdout:
                break
        else:
            self.skipTest("no PID namespace can be made here: " + run.stderr)
        listed = json.loads(run.stdout.splitlines()[0])["ok"]
        identities = {port["identity"] for port in listed}
        for number in (0, 1):
            for side in "AB":
                self.assertIn("COM0COM\\PORT\\CNC%s%d" % (side, number), identities, prefix)

    @staticmethod
    def notify_instances(pids, kind):
        """How many instances of `kind` ("inotify", "[fanotify]") the processes `pids` hold, as their
        descriptors show them."""
        count = 0
        for pid in pids:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    count += os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "anon_inode:" + kind
                except OSError:
                    pass
        return count

    def test_all_256_pairs_cost_root_a_fixed_few_inotify_instances(self):
        self.install_pairs(range(2))
        pids = self.relay_pids()
        self.assertEqual(sorted(pids), sorted(SERVICE_FILES))
        with_two = {kind: self.notify_instances(pids.values(), kind) for kind in ("inotify", "[fanotify]")}
        self.install_pairs(range(2, 256))
        self.assertEqual(len(self.virtual_ports()), 512)
        pids = self.relay_pids()
        self.assertEqual(sorted(pids), sorted(SERVICE_FILES))
        # Root's processes of the service, the only ones that grow with the pairs: one inotify
        # instance in all (the registry), and at most one fanotify instance a processor (the
        # endpoints), whatever the number of pairs. (Other root programs that run meanwhile, such as
        # the window tests' browsers, open and close their own.)
        for kind, count in with_two.items():
            self.assertEqual(self.notify_instances(pids.values(), kind), count, kind)
        self.assertLessEqual(with_two["inotify"], 1)
        self.assertLessEqual(with_two["[fanotify]"], len(os.sched_getaffinity(0)))
        # The keeper only waits; the copier's copying threads are at most the processors.
        self.assertEqual(len(os.listdir("/proc/%d/task" % pids["keeper.pid"])), 1)
        self.assertLessEqual(len(os.listdir("/proc/%d/task" % pids["relay.pid"])), 1 + len(os.sched_getaffinity(0)))
        dev = self.env["WRENPORT_DEV_ROOT"]
        self.check_carries({"simulator": {"label": os.path.join(dev, "ttyCNCA255")},
                            "peer": {"label": os.path.join(dev, "ttyCNCB255")}})

        # Deleted as the configuration manager deletes a pair: let go by the service, then removed.
        folder = os.open(os.path.join(self.root, "run/wrenport"), os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, folder)
        buses = sorted(os.listdir(self.registry))
        self.assertEqual(len(buses), 256)
        for i, bus in enumerate(buses):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                client.connect("/proc/self/fd/%d/relay.sock" % folder)
                client.sendall(("release %s\n" % bus.replace("#", "\\")).encode())
                answer = client.recv(64)
            self.assertEqual(answer, b"ended\n" if i == len(buses) - 1 else b"released\n", bus)
            shutil.rmtree(os.path.join(self.registry, bus))
        deadline = time.monotonic() + 5
        while any(process_alive(pid) for pid in pids.values()) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual([pid for pid in pids.values() if process_alive(pid)], [])
        self.assertEqual(os.listdir(self.registry), [])
        self.assertEqual(os.listdir(dev), [])

    def processes_of_this_root(self):
        """Every process but the driver that works in this test's system root (its companion runs,
        setup tools and relays inherit the setting)."""
        mark = ("WRENPORT_SYSTEM_ROOT=%s" % self.root).encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in (os.getpid(), self.driver.process.pid):
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mark in f.read().split(b"\0") and process_alive(int(entry)):
                        found.append(int(entry))
            except OSError:
                pass
        return found



def effective_uids_holding(path):
    """The effective user ids of the processes that have `path` (by its inode) open."""
    wanted = os.stat(path)
    uids = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % entry):
                held = os.stat("/proc/%s/fd/%s" % (entry, fd))
                if (held.st_dev, held.st_ino) == (wanted.st_dev, wanted.st_ino):
                    with open("/proc/%s/status" % entry) as f:
                        uids.add(int(next(line for line in f if line.startswith("Uid:")).split()[2]))
        except (OSError, StopIteration):
            pass
    return uids


@unittest.skipUnless(os.geteuid() == 0, "becoming ordinary users and installing the elevation program need root")
class TwoUsers(unittest.TestCase):
    """The stand-in driver in a temporary system root and two ordinary users, each with a home and
    a set-user-id copy of the elevation program that only that user may run."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        base = self.folder.name
        if os.statvfs(base).f_flag & os.ST_NOSUID:
            self.skipTest("the temporary folder's file system ignores set-user-id programs")
        os.chmod(base, 0o755)
        self.root = os.path.join(base, "system")
        self.registry = os.path.join(self.root, "var/lib/wrenport/devices")
        self.addCleanup(self.stop_relays)
        subprocess.run([os.path.join(SOURCE, "tools/install-com0com-standin"), self.root], check=True,
                       stdout=subprocess.DEVNULL)
        build_real_ports(base)
        programs = os.path.join(base, "bin")
        os.makedirs(programs)
        self.driver_path = os.path.join(programs, "wren-invoke")
        shutil.copy2(os.environ["WREN_INVOKE"], self.driver_path)
        shutil.copy2(os.environ["WREN_TAPLINE"], os.path.join(programs, "tapline"))
        self.homes, self.elevations = {}, {}
        for user in (USER_A, USER_B):
            # Whoever may run the set-user-id copy can run anything as root: only its user's group may.
            elevation = os.path.join(base, "elevation-%d" % user)
            os.makedirs(elevation, mode=0o750)
            os.chown(elevation, 0, user)
            pkexec = os.path.join(elevation, "pkexec")
            shutil.copy2(os.environ["WREN_FAKE_PKEXEC"], pkexec)
            os.chown(pkexec, 0, user)
            os.chmod(pkexec, 0o4750)
            home = os.path.join(base, "home-%d" % user)
            os.makedirs(home, mode=0o700)
            os.chown(home, user, user)
            self.homes[user], self.elevations[user] = home, elevation
        self.env = {name: value for name, value in os.environ.items()
                    if name not in ("WRENPORT_COM_DB_DIR", "XDG_STATE_HOME")}
        self.env.update(WRENPORT_SYSTEM_ROOT=self.root, WRENPORT_SYSFS_ROOT=os.path.join(base, "sys"),
                        WRENPORT_DEV_ROOT=os.path.join(base, "dev"))

    def stop_relays(self):
        # Both processes: a copier killed alone is brought back by its keeper.
        end_relays_at_once(self.root)

    def driver(self, user, ulimit=None, **settings):
        """A driver of `user`, with the user's home, the user's elevation program and the user's
        own COM name database (no test setting moves it); with `ulimit` (its options), started
        under those limits."""
        env = dict(self.env, HOME=self.homes[user], PATH=self.elevations[user] + ":/usr/bin:/bin", **settings)
        program = self.driver_path
        if ulimit is not None:
            program = os.path.join(self.folder.name, "bin", "limited-%d" % len(os.listdir(self.folder.name)))
            with open(program, "w") as f:
                f.write("#!/bin/sh\nulimit %s\nexec %s\n" % (ulimit, shlex.quote(self.driver_path)))
            os.chmod(program, 0o755)
        driver = Driver(env, program, user=user)
        self.addCleanup(driver.close)
        return driver

    def call_ok(self, driver, command, args=None):
        kind, value = driver.call(command, args)
        self.assertEqual(kind, "ok", value)
        return value


class PairsOfTwoUsers(TwoUsers):
    def test_each_user_owns_one_pair_and_sees_every_port_once(self):
        # One user's database lies apart from the home, where only that user's program looks.
        first = self.driver(USER_A, XDG_STATE_HOME=os.path.join(self.homes[USER_A], "state-apart"))
        second = self.driver(USER_B)
        real = self.call_ok(first, "list_serial")
        self.assertEqual(len(real), 2, real)
        pairs = {USER_A: self.call_ok(first, "create_virtual_pair")}
        self.assertEqual(self.call_ok(second, "list_serial")[:2], real)
        pairs[USER_B] = self.call_ok(second, "create_virtual_pair")

        endpoints = [pair[side] for pair in pairs.values() for side in ("simulator", "peer")]
        expected = sorted(port["identity"] for port in real + endpoints)
        for user, driver, other in ((USER_A, first, USER_B), (USER_B, second, USER_A)):
            listed = self.call_ok(driver, "list_serial")
            self.assertEqual(sorted(port["identity"] for port in listed), expected, (user, listed))
            names = [port["name"] for port in listed]
            self.assertEqual(len(set(names)), len(names), (user, listed))
            self.assertEqual([port for port in listed if not port["identity"].startswith("COM0COM")], real, user)
            for endpoint in endpoints:
                self.assertIn(endpoint, listed, user)
            # Each user's list holds that user's pair alone; the other's token is not theirs to use.
            self.assertEqual(self.call_ok(driver, "list_owned_virtual_pairs"), [pairs[user]], user)
            self.assertEqual(driver.call("delete_virtual_pair", {"identity": pairs[other]["simulator"]["identity"],
                                                                 "token": pairs[other]["ownership"]}),
                             ("error", NOT_OWNED), user)

        # Nobody but root can open the provisioning lock or the relay service's lock, so nobody
        # else can hold them, nor reach the service's socket.
        locks = [os.path.join(self.root, "run/wrenport", name)
                 for name in ("Wrenport-VirtualPortProvision.lock", "relay.lock", "relay.sock")]
        for lock in locks:
            self.assertTrue(os.path.exists(lock))
            held = subprocess.run(["setpriv", "--reuid=%d" % USER_A, "--regid=%d" % USER_A, "--clear-groups",
                                   "flock", "-n", "-s", lock, "true"], capture_output=True, text=True)
            self.assertNotEqual(held.returncode, 0, "an ordinary user took " + lock)
            self.assertIn("Permission denied", held.stderr, lock)

        for user, driver in ((USER_A, first), (USER_B, second)):
            self.assertIsNone(self.call_ok(driver, "delete_virtual_pair", {
                "identity": pairs[user]["simulator"]["identity"], "token": pairs[user]["ownership"]}))
        for driver in (first, second):
            self.assertEqual(self.call_ok(driver, "list_serial"), real)

    def user_cgroup(self, user):
        """A cgroup v2 of the user's own (itself and its cgroup.procs given to the user), as a
        session's delegated cgroup is."""
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split()[4] for line in f if " - cgroup2 " in line]
        if not mounts:
            self.skipTest("no cgroup v2 hierarchy")
        group = os.path.join(mounts[0], "wrenport-test-%d-%d" % (user, os.getpid()))
        os.mkdir(group)
        self.addCleanup(os.rmdir, group)
        for path in (group, os.path.join(group, "cgroup.procs")):
            os.chown(path, user, user)
        if not os.path.exists(os.path.join(group, "cgroup.kill")):
            self.skipTest("the kernel has no cgroup.kill")
        return group

    @staticmethod
    def limits(pid):
        """Each limit of /proc/PID/limits: its name to (soft, hard), unlimited as infinity."""
        found = {}
        with open("/proc/%s/limits" % pid) as f:
            next(f)
            for line in f:
                values = line[26:].split()
                found[line[:26].strip()] = tuple(float("inf") if v == "unlimited" else int(v) for v in values[:2])
        return found

    def expected_limits(self):
        """PID 1's limits, as near as root here may raise them (its own hard limits, which no user
        changed), with the open files' soft limit raised to the hard one by the service."""
        own = self.limits("self")
        expected = {}
        for name, (soft, hard) in self.limits(1).items():
            hard = min(hard, own[name][1])
            expected[name] = (min(soft, hard), hard)
        expected["Max open files"] = (expected["Max open files"][1],) * 2
        return expected

    def test_the_relays_run_outside_the_users_cgroup_and_limits(self):
        group = self.user_cgroup(USER_A)
        expected = self.expected_limits()
        # Soft limits only: where root may not raise a hard limit (a container), a user's hard limit
        # could not be undone by anyone.
        for number, ulimit in enumerate(("-S -t 2", "-S -f 0")):
            driver = self.driver(USER_A, ulimit=ulimit)
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(driver.process.pid))
            kind, pair = driver.call("create_virtual_pair")
            leftovers = [name for name in os.listdir(self.registry) if name.startswith(".")]
            self.assertEqual(leftovers, [], number)
            if ulimit == "-S -f 0" and kind == "error":
                continue
            self.assertEqual(kind, "ok", pair)
            pids = relay_pids(self.root)
            self.assertEqual(sorted(pids), sorted(SERVICE_FILES))
            for name, pid in pids.items():
                with open("/proc/%d/cgroup" % pid) as f:
                    self.assertIn("0::/\n", f.readlines(), name)
                self.assertEqual(self.limits(pid), expected, name)

            # The user ends everything in the cgroup; the pair stays, carrying traffic.
            with open(os.path.join(group, "cgroup.kill"), "w") as f:
                f.write("1")
            driver.process.wait(timeout=10)
            self.assertEqual(relay_pids(self.root), pids)
            alive = os.open(os.path.join(self.registry, "ROOT#COM0COM#%04d" % number, "relay.alive"),
                            os.O_WRONLY | os.O_NONBLOCK)
            os.close(alive)
            ends = [open_raw(pair[side]["label"]) for side in ("simulator", "peer")]
            try:
                os.write(ends[0], b"still there")
                ready, _, _ = select.select([ends[1]], [], [], 10)
                self.assertTrue(ready)
                self.assertEqual(os.read(ends[1], 64), b"still there")
            finally:
                for fd in ends:
                    os.close(fd)

    def test_root_writes_nothing_where_a_swapped_state_folder_points(self):
        """The user's state folder holds a FIFO where the COM names are kept; should root open it,
        the user swaps the folder for a link to a root-owned folder and answers with a line of their
        choosing, which root would then write there."""
        home = self.homes[USER_A]
        state = os.path.join(home, ".local/state/wrenport")
        os.makedirs(state)
        for folder in (os.path.join(home, ".local"), os.path.dirname(state), state):
            os.chown(folder, USER_A, USER_A)
        names = os.path.join(state, "com-names")
        os.mkfifo(names, 0o600)
        os.chown(names, USER_A, USER_A)
        target = os.path.join(self.folder.name, "target")
        os.makedirs(target, mode=0o755)

        driver = self.driver(USER_A)
        answer = {}
        creating = threading.Thread(target=lambda: answer.update(value=driver.call("create_virtual_pair")))
        creating.start()
        readers = set()
        while creating.is_alive() and stat.S_ISFIFO(os.lstat(names).st_mode):
            try:
                writer = os.open(names, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as error:
                self.assertEqual(error.errno, errno.ENXIO)  # nobody reads it yet
                time.sleep(0.002)
                continue
            deadline = time.monotonic() + 2
            found = set()
            while not found and time.monotonic() < deadline:
                found = effective_uids_holding(names)
            readers |= found
            if 0 in found:
                os.rename(state, state + ".moved")
                os.symlink(target, state)
                os.lchown(state, USER_A, USER_A)
                os.write(writer, b"1\t* * * * * root touch /tmp/owned\n")
            # The user's own program reads an empty database and replaces the FIFO with its file.
            os.close(writer)
            if 0 in found:
                break
        creating.join()
        self.assertEqual(os.listdir(target), [])
        self.assertNotIn(0, readers, "root opened a file in the user's home")
        self.assertEqual(answer["value"][0], "ok", answer)
        for folder, subfolders, files in os.walk(home):
            for name in subfolders + files:
                self.assertNotEqual(os.lstat(os.path.join(folder, name)).st_uid, 0, os.path.join(folder, name))


if __name__ == "__main__":
    unittest.main()
