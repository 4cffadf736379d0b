"""The relay service of the virtual pairs under what users and root do to it, end to end with real
processes: two ordinary users, each with a driver of their own and the companion started through
the tests' elevation program, their pairs driven by programs of their own (relay_load.py) while
root stops and kills the service's processes. Binaries come from the environment, as for the other
virtual-pair tests: WREN_INVOKE, WREN_TAPLINE and WREN_FAKE_PKEXEC, and the setup tool (with the
relay service) from the build folder WRENPORT_BUILD_DIR, which ctest sets to its own; by hand, with
PYTHONPATH=tests/e2e, against any build."""

import faulthandler
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

import virtual_pairs_test as pairs
from relay_processes import SERVICE_FILES, relay_pids
from virtual_pairs_test import USER_A, USER_B, open_raw, process_alive, ptys_held

LOAD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "relay_load.py")

# One user's open/close flood: as long as a program may keep it up, on as many endpoints (a
# process each) as it takes to find a loop that serves one endpoint at a time.
FLOOD_SECONDS = 9
FLOODED_ENDPOINTS = 3
# Another user's 64-byte round trips go on through the flood: none lost, none answered seconds late
# (a loop that one user's endpoints keep busy answers seconds late, or not at all). How fast they are
# is bench/relay_service.py's to measure: on a machine as loaded as the suite's the scheduler alone
# delays some by hundreds of milliseconds.
SLOWEST_ROUND_TRIP_MS = 2000


def sanitized_build():
    """Whether the build under test is the sanitizers' (its CMake cache says so), whose programs run
    several times slower than the release build's."""
    try:
        with open(os.path.join(os.environ["WRENPORT_BUILD_DIR"], "CMakeCache.txt")) as f:
            return "WREN_SANITIZE:BOOL=ON" in f.read()
    except (KeyError, FileNotFoundError):
        return False


# A create or a delete answers as usual, whatever another user does: within 5 s, and within three
# times that from the sanitizers' slower programs.
ANSWER_LIMIT = 5.0 * (3 if sanitized_build() else 1)
# A real port forgets exclusive mode at its last close: a program that reopens at once (pySerial's
# exclusive mode, test rigs) gets it within a few milliseconds.
EXCLUSIVE_ROUNDS = 100
REOPEN_LIMIT = 0.005
# Each round reopens within a second; on a machine as loaded as the suite's, some rounds wait for
# the scheduler past 5 ms (a tenth of them in a full parallel suite). A flag that outlives its user
# fails the second; a relay that takes a user's close for its own fails most rounds' 5 ms.
PROMPT_ROUNDS = 50
# A stream whose reader is slower than its writer, so that the copier always holds bytes it has
# read and not yet written when it is killed.
STREAM_BYTES = 8 << 20
KILLS = 10
SLOW_READ_BYTES = 4096
SLOW_READ_PAUSE = 0.001
# Pairs streaming at once keep several copying threads wanting to run, each pair for seconds.
WEIGHED_STREAMS = 8
WEIGHED_BYTES = 32 << 20
# Rounds of: a create that starts the service, one after the keeper was killed, one after the copier.
WHOLE_ROUNDS = 3
# How long a killed or stopped process of the service may take to be replaced, a killed process to
# end, bytes to cross an open pair: liveness only, far beyond what any of them takes.
REPLACED_LIMIT = 5.0
LIVENESS = 30.0


def start_time(pid):
    """The process's start time in clock ticks since boot, which tells it from a later one with its id."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(") ", 1)[1].split()[19])


@unittest.skipUnless(os.geteuid() == 0, "becoming ordinary users and installing the elevation program need root")
class RelayService(unittest.TestCase):
    # The two-user fixture of the virtual-pair tests: a temporary system root with the stand-in
    # installed, two users each with a home and a set-user-id elevation program of their own.
    stop_relays = pairs.PairsOfTwoUsers.stop_relays
    driver = pairs.PairsOfTwoUsers.driver
    call_ok = pairs.PairsOfTwoUsers.call_ok

    def setUp(self):
        pairs.PairsOfTwoUsers.setUp(self)
        # Where either user can run it.
        self.load = shutil.copy(LOAD, os.path.join(self.folder.name, "bin"))
        self.children = []
        self.addCleanup(self.end_children)
        self.fds = []
        self.addCleanup(self.close_fds)

    def end_children(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait(timeout=10)
            for stream in (child.stdin, child.stdout):
                stream.close()

    def close_fds(self):
        for fd in self.fds:
            os.close(fd)

    def open_end(self, path):
        fd = open_raw(path)
        self.fds.append(fd)
        return fd

    def run_load(self, user, *args):
        """relay_load.py with `args`, as `user`."""
        child = subprocess.Popen(["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                                  sys.executable, self.load] + [str(arg) for arg in args],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.children.append(child)
        return child

    def wait_line(self, child, line):
        """Waits for `child`'s first line, which must be `line`."""
        ready, _, _ = select.select([child.stdout], [], [], LIVENESS)
        self.assertTrue(ready, "no %r" % line)
        self.assertEqual(child.stdout.readline().strip(), line)

    def result(self, child):
        """The JSON line `child` ends with."""
        out, _ = child.communicate(timeout=LIVENESS)
        self.assertEqual(child.returncode, 0)
        return json.loads(out.splitlines()[-1])

    def call_in_background(self, driver, command, args=None):
        """Starts a call; what it returns waits for the answer and gives it with the seconds it took."""
        answer = {}
        started = time.monotonic()

        def call():
            answer["value"] = driver.call(command, args)
            answer["seconds"] = time.monotonic() - started

        caller = threading.Thread(target=call, daemon=True)
        caller.start()

        def wait():
            caller.join(LIVENESS)
            self.assertIn("value", answer, "%s did not answer" % command)
            return answer["value"], answer["seconds"]

        return wait

    def delete_args(self, pair):
        return {"identity": pair["simulator"]["identity"], "token": pair["ownership"]}

    def identities(self, driver):
        return {port["identity"] for port in self.call_ok(driver, "list_serial")}

    def check_carries(self, ends, text):
        """Bytes cross the pair whose endpoints `ends` have been open all along, both ways, each
        byte once, and neither end has read end-of-file."""
        for writer, reader in ((0, 1), (1, 0)):
            os.write(ends[writer], text)
            ready, _, _ = select.select([ends[reader]], [], [], LIVENESS)
            self.assertTrue(ready, text)
            self.assertEqual(os.read(ends[reader], 64), text)

    def check_carries_once_open(self, pair):
        """Opens both endpoints of the pair, which then carry bytes both ways: written again until
        they come (what is written before the service has seen the far end open is dropped), and
        nothing but copies of them comes. Returns the two open ends."""
        ends = [self.open_end(pair[side]["label"]) for side in ("simulator", "peer")]
        for writer, reader in ((0, 1), (1, 0)):
            deadline = time.monotonic() + LIVENESS
            got = b""
            while not got:
                self.assertLess(time.monotonic(), deadline, "nothing crossed %s" % pair["simulator"]["identity"])
                os.write(ends[writer], b"crossed")
                # Until the copies stop coming, within the deadline: an endpoint hung up stays
                # readable with nothing to read.
                while select.select([ends[reader]], [], [], 0.2)[0]:
                    data = os.read(ends[reader], 64)
                    self.assertTrue(data, "end of file on %s, open all along" % pair["simulator"]["identity"])
                    got += data
                    self.assertLess(time.monotonic(), deadline, "bytes kept coming on %s" % pair["simulator"]["identity"])
            self.assertEqual(got, b"crossed" * (len(got) // len(b"crossed")))
        return ends

    def check_exclusive_reopens(self, user, path):
        """A program that takes the endpoint exclusively, closes it and opens it again at once gets it."""
        rounds = self.result(self.run_load(user, "exclusive", path, EXCLUSIVE_ROUNDS, REOPEN_LIMIT))
        self.assertEqual(rounds["prompt"] + rounds["late"], EXCLUSIVE_ROUNDS, rounds)
        self.assertGreaterEqual(rounds["prompt"], PROMPT_ROUNDS, rounds)

    def live_copier(self):
        """The copier the service records, once that is a live one: on a loaded machine the keeper may
        be replacing one that stayed silent too long."""
        deadline = time.monotonic() + REPLACED_LIMIT
        while "relay.pid" not in (pids := relay_pids(self.root)):
            self.assertLess(time.monotonic(), deadline, "no live copier recorded")
            time.sleep(0.005)
        return pids["relay.pid"]

    def wait_copier_replaced(self, old):
        deadline = time.monotonic() + REPLACED_LIMIT
        while relay_pids(self.root).get("relay.pid", old) == old:
            self.assertLess(time.monotonic(), deadline, "the copier was not replaced")
            time.sleep(0.005)

    def test_one_users_flood_leaves_the_other_pairs_and_requests_alone(self):
        flooding, other = self.driver(USER_A), self.driver(USER_B)
        flooded = [self.call_ok(flooding, "create_virtual_pair") for _ in range(FLOODED_ENDPOINTS)]
        doomed = self.call_ok(flooding, "create_virtual_pair")
        quiet = self.call_ok(other, "create_virtual_pair")
        echo = self.run_load(USER_B, "echo", quiet["peer"]["label"])
        self.wait_line(echo, "ready")
        pinger = self.run_load(USER_B, "ping", quiet["simulator"]["label"], FLOOD_SECONDS)
        self.wait_line(pinger, "pinging")
        floods = [self.run_load(USER_A, "flood", pair["simulator"]["label"], FLOOD_SECONDS) for pair in flooded]
        for flood in floods:
            self.wait_line(flood, "flooding")

        # One after the other (a second change of pairs while one is under way is refused); the
        # flood goes on until both have answered.
        (kind, fresh), created = self.call_in_background(other, "create_virtual_pair")()
        self.assertEqual(kind, "ok", fresh)
        self.assertLessEqual(created, ANSWER_LIMIT, "the other user's create")
        deleted, deleting = self.call_in_background(flooding, "delete_virtual_pair", self.delete_args(doomed))()
        self.assertEqual(deleted, ("ok", None))
        self.assertLessEqual(deleting, ANSWER_LIMIT, "the delete of one of the flooding user's pairs")

        trips = self.result(pinger)
        opened = [self.result(flood) for flood in floods]
        self.assertTrue(all(counts["opened"] > 0 for counts in opened), opened)
        self.assertEqual((trips["lost"], trips["wrong"]), (0, 0), trips)
        self.assertLessEqual(trips["max_ms"], SLOWEST_ROUND_TRIP_MS, trips)
        # Right after the flood, the pair made during it lets its user reopen an endpoint at once.
        self.check_exclusive_reopens(USER_B, fresh["simulator"]["label"])

        # No other pair stopped: each is listed and carries bytes, and the echo never read an end.
        self.assertIsNone(echo.poll())
        # Then it ends: beside it on the quiet pair's peer, the check below would read after it took
        # the bytes, and wait for good.
        echo.stdin.close()
        self.assertEqual(echo.wait(timeout=LIVENESS), 0)
        listed = self.identities(other)
        for pair in flooded + [quiet, fresh]:
            for side in ("simulator", "peer"):
                self.assertIn(pair[side]["identity"], listed)
            self.check_carries_once_open(pair)
        self.assertNotIn(doomed["simulator"]["identity"], listed)

    def session_nice(self):
        """The niceness of the service's session as the scheduler groups it (autogroup), the same for
        both of its processes; None while one of them is being replaced."""
        if not os.path.exists("/proc/self/autogroup"):
            self.skipTest("the scheduler groups no sessions")
        groups = set()
        for pid in relay_pids(self.root).values():
            try:
                with open("/proc/%d/autogroup" % pid) as f:
                    groups.add(f.read().strip())
            except FileNotFoundError:
                return None
        self.assertEqual(len(groups), 1, groups)
        return int(groups.pop().split()[-1])

    def wait_session_nice(self, wanted, what):
        deadline = time.monotonic() + REPLACED_LIMIT
        while (nice := self.session_nice()) is None or not wanted(nice):
            self.assertLess(time.monotonic(), deadline, "%s: nice %s" % (what, nice))
            time.sleep(0.05)

    def test_the_service_weighs_as_its_copying_threads_that_want_to_run(self):
        # Grouped as one session, every user's pairs together would have the share of one program
        # on a busy machine; idle, it weighs no more than one.
        driver = self.driver(USER_A)
        pairs = [self.call_ok(driver, "create_virtual_pair") for _ in range(WEIGHED_STREAMS)]
        self.wait_session_nice(lambda nice: nice == 0, "idle")
        streams = [self.run_load(USER_A, "stream", pair["simulator"]["label"], pair["peer"]["label"], WEIGHED_BYTES)
                   for pair in pairs]
        for stream in streams:
            self.wait_line(stream, "ready")
        for stream in streams:
            stream.stdin.write("go\n")
            stream.stdin.flush()
        self.wait_session_nice(lambda nice: nice < 0, "while %d pairs stream" % WEIGHED_STREAMS)
        for stream in streams:
            self.assertEqual(self.result(stream)["bytes"], WEIGHED_BYTES)
        self.wait_session_nice(lambda nice: nice == 0, "once the streams ended")

    def test_a_program_reopens_its_endpoint_at_once_after_an_exclusive_use(self):
        pair = self.call_ok(self.driver(USER_B), "create_virtual_pair")
        self.check_exclusive_reopens(USER_B, pair["simulator"]["label"])

    def test_a_copier_killed_during_a_stream_loses_no_byte(self):
        pair = self.call_ok(self.driver(USER_A), "create_virtual_pair")
        source, sink = self.check_carries_once_open(pair)
        sent = os.urandom(STREAM_BYTES)
        received = bytearray()

        def write():
            for offset in range(0, STREAM_BYTES, 4096):
                os.write(source, sent[offset:offset + 4096])

        def read_slowly():
            while len(received) < STREAM_BYTES:
                ready, _, _ = select.select([sink], [], [], LIVENESS)
                if not ready:
                    return
                received.extend(os.read(sink, SLOW_READ_BYTES))
                time.sleep(SLOW_READ_PAUSE)

        workers = [threading.Thread(target=write, daemon=True), threading.Thread(target=read_slowly, daemon=True)]
        for worker in workers:
            worker.start()
        for kill in range(1, KILLS + 1):
            deadline = time.monotonic() + LIVENESS
            while len(received) < kill * STREAM_BYTES // (KILLS + 1):
                self.assertLess(time.monotonic(), deadline, "the stream stopped after %d bytes" % len(received))
                time.sleep(0.005)
            copier = self.live_copier()
            try:
                os.kill(copier, signal.SIGKILL)
            except ProcessLookupError:
                pass  # replaced by the keeper meanwhile
            self.wait_copier_replaced(copier)
        for worker in workers:
            worker.join(LIVENESS)
        got = bytes(received)
        if got != sent:
            first = next((i for i, (a, b) in enumerate(zip(got, sent)) if a != b), min(len(got), len(sent)))
            self.fail("%d of %d bytes arrived, the first wrong or missing at %d" % (len(got), len(sent), first))

    def check_service_whole(self, pair, when):
        """Both process id files name live processes of the service, each holding the pair."""
        pids = relay_pids(self.root)
        self.assertEqual(sorted(pids), sorted(SERVICE_FILES), when)
        ptys = {os.readlink(pair[side]["label"]) for side in ("simulator", "peer")}
        for name, pid in pids.items():
            self.assertLessEqual(ptys, ptys_held(pid), "%s: %s" % (when, name))

    def service_when_first_listed(self, seen, stop):
        """Puts in `seen` the live processes that the process id files name the moment a pair is
        first listed (its liveness FIFO has a reader); looks until then or until `stop` is set."""
        while not stop.is_set():
            try:
                buses = os.listdir(self.registry)
            except FileNotFoundError:
                buses = []
            for bus in buses:
                try:
                    os.close(os.open(os.path.join(self.registry, bus, "relay.alive"), os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    continue
                seen["pids"] = relay_pids(self.root)
                return

    def test_a_create_answers_once_both_process_id_files_name_the_service(self):
        driver = self.driver(USER_A)
        for round_ in range(WHOLE_ROUNDS):
            seen, stop = {}, threading.Event()
            watcher = threading.Thread(target=self.service_when_first_listed, args=(seen, stop))
            watcher.start()
            try:
                created = [self.call_ok(driver, "create_virtual_pair")]
                # Answered, the pair is listed: the watcher sees it on its next look, if not before.
                watcher.join(LIVENESS)
            finally:
                stop.set()
                watcher.join()
            self.assertIn("pids", seen, "the pair created was never listed")
            self.assertEqual(sorted(seen["pids"]), sorted(SERVICE_FILES),
                             "the pair that started the service was listed before both files named it, round %d"
                             % round_)
            self.check_service_whole(created[-1], "the create that started the service, round %d" % round_)
            for name in SERVICE_FILES:
                killed = relay_pids(self.root)[name]
                os.kill(killed, signal.SIGKILL)
                deadline = time.monotonic() + REPLACED_LIMIT
                while process_alive(killed):
                    self.assertLess(time.monotonic(), deadline, "%s did not end" % name)
                    time.sleep(0.005)
                created.append(self.call_ok(driver, "create_virtual_pair"))
                self.check_service_whole(created[-1], "a create after %s was killed, round %d" % (name, round_))
            # The last delete ends the service, so that the next round's create starts it.
            ended = list(relay_pids(self.root).values())
            for pair in created:
                self.assertIsNone(self.call_ok(driver, "delete_virtual_pair", self.delete_args(pair)))
            self.assertFalse([pid for pid in ended if process_alive(pid)], "the service outlived its pairs")

    @staticmethod
    def end_stopped(pid, started):
        """Whatever the service did with it, the copier the test stopped does not outlive the test."""
        try:
            if start_time(pid) == started:
                os.kill(pid, signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass

    def test_a_delete_while_the_copier_is_stopped_lets_go_of_its_own_pair_only(self):
        owner, other = self.driver(USER_A), self.driver(USER_B)
        doomed = self.call_ok(owner, "create_virtual_pair")
        kept = [self.call_ok(owner, "create_virtual_pair"), self.call_ok(other, "create_virtual_pair")]
        ends = [self.check_carries_once_open(pair) for pair in kept]
        links = {pair[side]["label"]: os.readlink(pair[side]["label"]) for pair in kept for side in ("simulator", "peer")}

        stopped = self.live_copier()
        started = start_time(stopped)
        self.addCleanup(self.end_stopped, stopped, started)
        os.kill(stopped, signal.SIGSTOP)
        self.assertEqual(self.call_in_background(owner, "delete_virtual_pair", self.delete_args(doomed))()[0],
                         ("ok", None))
        copier = relay_pids(self.root).get("relay.pid")
        self.assertNotIn(copier, (None, stopped), "the delete answered before the stopped copier was replaced")

        listed = self.identities(other)
        self.assertNotIn(doomed["simulator"]["identity"], listed)
        for pair in kept:
            for side in ("simulator", "peer"):
                self.assertIn(pair[side]["identity"], listed)
        self.assertEqual({path: os.readlink(path) for path in links}, links)
        for pair_ends in ends:
            self.check_carries(pair_ends, b"after")


if __name__ == "__main__":
    # A run that comes near ctest's limit (300 s) shows where each of its threads waits, rather than
    # being killed without a word.
    faulthandler.dump_traceback_later(280, exit=True)
    unittest.main()
