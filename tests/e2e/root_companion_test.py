"""What root's side of a create keeps out of the reach of the user who asked for it, with real
processes: the caller's terminal (its Ctrl+Z, Ctrl+C and hang-up), the caller's cgroup v1 groups,
and a file size limit of 0 where the relay service starts."""

import fcntl
import os
import select
import subprocess
import termios
import time
import unittest

from relay_processes import SERVICE_FILES, relay_pids
from virtual_pairs_test import USER_A, USER_B, TwoUsers, open_raw, process_alive

BUSY = "Another Wrenport window is changing virtual COM ports."
CTRL_Z, CTRL_C = b"\x1a", b"\x03"
# What a shell does with a foreground job: the job in a process group of its own, which the
# terminal's keys reach, and the shell in the same session waiting for it. Tells descriptor
# argv[1] the job's process id once the job has the terminal, then runs argv[2:] as the job. The
# system's own interpreter: the one running the tests may lie where the users cannot go.
SHELL = """
import os, sys
ready, go = os.pipe()
job = os.fork()
if job == 0:
    os.setpgid(0, 0)
    os.read(ready, 1)
    os.execv(sys.argv[2], sys.argv[2:])
os.setpgid(job, job)
os.tcsetpgrp(0, job)
os.write(go, b"x")
with os.fdopen(int(sys.argv[1]), "w") as told:
    told.write(str(job))
os.waitpid(job, 0)
"""


def mounted_hierarchy(controller):
    """The mount point of the cgroup v1 hierarchy that carries `controller`, or None."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            separator = fields.index("-")
            if fields[separator + 1] == "cgroup" and controller in fields[separator + 3].split(","):
                return fields[4]
    return None


def cgroups_of(pid):
    """The cgroup of `pid` in each hierarchy, as /proc/PID/cgroup names them (by their controllers)."""
    with open("/proc/%d/cgroup" % pid) as f:
        return dict(line.rstrip("\n").split(":", 2)[1:] for line in f)


def create_within(driver, seconds):
    """`driver`'s create, asked again while another window holds the provisioning lock, for `seconds`
    at most: its last answer."""
    deadline = time.monotonic() + seconds
    answer = driver.call("create_virtual_pair")
    while answer == ("error", BUSY) and time.monotonic() < deadline:
        time.sleep(0.05)
        answer = driver.call("create_virtual_pair")
    return answer


class RootCompanionOutOfReach(TwoUsers):
    def freezer_group_of(self, user):
        """A new group of the v1 freezer hierarchy that `user` owns, removed after the test; the test
        is skipped where no such hierarchy is mounted."""
        freezer = mounted_hierarchy("freezer")
        if freezer is None:
            self.skipTest("no cgroup v1 freezer hierarchy is mounted")
        group = os.path.join(freezer, "wrenport-test-%d-%d" % (user, os.getpid()))
        os.mkdir(group)
        self.addCleanup(os.rmdir, group)
        for path in (group, os.path.join(group, "cgroup.procs"), os.path.join(group, "tasks")):
            os.chown(path, user, user)
        return group

    def tapline(self):
        return os.path.join(self.folder.name, "bin", "tapline")

    def pairs_without_owner(self):
        """The installed pairs whose bus carries no property, and any half-made folder."""
        names = os.listdir(self.registry) if os.path.isdir(self.registry) else []
        properties = [os.path.join(self.registry, name, "properties") for name in names]
        return [name for name, folder in zip(names, properties)
                if name.startswith(".") or not os.path.isdir(folder) or not os.listdir(folder)]

    def start_in_terminal(self, user, number):
        """`pkexec tapline --virtual-create NUMBER` of `user`, as the foreground job of a new
        pseudo-terminal whose session a stand-in for the user's shell leads; the job's process and
        the master, once the job has its terminal."""
        master, terminal = os.openpty()
        started, told = os.pipe()
        env = dict(self.env, HOME=self.homes[user], PATH=self.elevations[user] + ":/usr/bin:/bin")
        command = [os.path.join(self.elevations[user], "pkexec"), self.tapline(), "--virtual-create", str(number)]
        shell = subprocess.Popen(
            ["/usr/bin/python3", "-c", SHELL, str(told)] + command,
            stdin=terminal, stdout=terminal, stderr=terminal, pass_fds=[told], env=env, cwd=self.homes[user],
            user=user, group=user, extra_groups=[], start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.addCleanup(shell.wait, 30)
        os.close(terminal)
        os.close(told)
        with os.fdopen(started) as f:
            job = int(f.read())
        return job, master

    def test_the_callers_terminal_neither_stops_nor_ends_a_create_half_way(self):
        other = self.driver(USER_B)
        number = 100
        for key, name in ((CTRL_Z, "Ctrl+Z"), (CTRL_C, "Ctrl+C")):
            for delay in (0.005, 0.02, 0.05):
                with self.subTest(key=name, delay=delay):
                    number += 1
                    job, master = self.start_in_terminal(USER_A, number)
                    try:
                        time.sleep(delay)  # when the key is pressed, not a wait for anything
                        os.write(master, key)
                        # Another user's create gets through: no stopped companion holds the lock.
                        answer = create_within(other, 5)
                    finally:
                        os.close(master)  # the hang-up
                    # The job has ended, its pair (if it made one) complete.
                    deadline = time.monotonic() + 30
                    while process_alive(job) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertFalse(process_alive(job))
                    self.assertEqual(self.pairs_without_owner(), [])
                    self.assertEqual(answer[0], "ok", answer[1])

    def test_the_relays_leave_the_users_freezer_group(self):
        group = self.freezer_group_of(USER_A)
        driver = self.driver(USER_A)
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(driver.process.pid))
        pair = self.call_ok(driver, "create_virtual_pair")

        pids = relay_pids(self.root)
        self.assertEqual(sorted(pids), sorted(SERVICE_FILES))
        inside = "/" + os.path.basename(group)
        for name, pid in pids.items():
            groups = cgroups_of(pid)
            self.assertEqual(groups["freezer"], "/", name)
            self.assertNotIn(inside, groups.values(), name)

        # The user freezes their group; the pair goes on carrying traffic.
        state = os.path.join(group, "freezer.state")
        with open(state, "w") as f:
            f.write("FROZEN")
        ends = [open_raw(pair[side]["label"]) for side in ("simulator", "peer")]
        try:
            os.write(ends[0], b"not frozen")
            ready, _, _ = select.select([ends[1]], [], [], 10)
            self.assertTrue(ready)
            self.assertEqual(os.read(ends[1], 64), b"not frozen")
        finally:
            for fd in ends:
                os.close(fd)
            with open(state, "w") as f:
                f.write("THAWED")

    def test_a_create_started_from_a_freezer_group_the_user_owns_cannot_be_frozen_half_way(self):
        group = self.freezer_group_of(USER_A)
        state = os.path.join(group, "freezer.state")
        procs = os.path.join(group, "cgroup.procs")
        other = self.driver(USER_B)
        env = dict(self.env, HOME=self.homes[USER_A], PATH=self.elevations[USER_A] + ":/usr/bin:/bin")
        command = [os.path.join(self.elevations[USER_A], "pkexec"), self.tapline(), "--virtual-create"]

        def join_group():
            with open(procs, "w") as f:
                f.write(str(os.getpid()))

        for number, delay in ((201, 0.005), (202, 0.02), (203, 0.05)):
            with self.subTest(delay=delay):
                job = subprocess.Popen(command + [str(number)], env=env, cwd=self.homes[USER_A], user=USER_A,
                                       group=USER_A, extra_groups=[], preexec_fn=join_group,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    time.sleep(delay)  # when the user freezes the group, not a wait for anything
                    with open(state, "w") as f:
                        f.write("FROZEN")
                    # Another user's create gets through: no frozen companion holds the lock.
                    answer = create_within(other, 5)
                finally:
                    with open(state, "w") as f:
                        f.write("THAWED")
                job.wait(timeout=30)
                self.assertEqual(answer[0], "ok", answer[1])
                self.assertEqual(self.pairs_without_owner(), [])

    def test_a_file_size_limit_of_zero_where_the_service_starts_leaves_no_half_made_pair(self):
        """PID 1's limits are what root's side takes on: here PID 1 of a PID namespace of the test's
        own, with a soft file size limit of 0, starts the companion."""
        script = 'ulimit -S -f 0; "$0" --virtual-create 7; echo $?'
        done = subprocess.run(["unshare", "--pid", "--fork", "--kill-child", "sh", "-c", script, self.tapline()],
                              env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        # Refused as a setup tool that failed: nothing was killed half-way.
        self.assertEqual(done.stdout.split(), ["3"], done.stderr)
        self.assertEqual(os.listdir(self.registry) if os.path.isdir(self.registry) else [], [])


if __name__ == "__main__":
    unittest.main()
