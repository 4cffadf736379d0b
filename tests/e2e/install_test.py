"""tools/install-wrenport into a temporary system root: the program and its companion side by side,
and pkexec's action for the companion, which polkit's own document type accepts and which names the
exact file installed, asks for an administrator in every kind of session and names Wrenport."""

import filecmp
import os
import stat
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

SOURCE = os.environ.get("WREN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BUILD = os.environ.get("WRENPORT_BUILD_DIR", os.path.join(SOURCE, "build"))
INSTALL = os.path.join(SOURCE, "tools/install-wrenport")
ACTION = "usr/share/polkit-1/actions/org.wrenport.tapline.policy"
POLKIT_DTD = "/usr/share/polkit-1/policyconfig-1.dtd"


def installed(root):
    """Every file under `root` with its mode, owner and content."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = (info.st_mode, info.st_uid, f.read())
    return found


class InstallWrenport(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.root = os.path.join(self.folder.name, "system")

    def install(self, root):
        return subprocess.run([INSTALL, root], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def test_the_action_names_the_installed_companion_and_a_second_run_changes_nothing(self):
        self.assertEqual(self.install(self.root).returncode, 0)
        companion = os.path.join(self.root, "opt/wrenport/tapline")
        for name, built in (("tapline", "companion/tapline"), ("wren_port", "app/wren_port")):
            path = os.path.join(self.root, "opt/wrenport", name)
            self.assertTrue(filecmp.cmp(path, os.path.join(BUILD, built), shallow=False), name)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755, name)
            self.assertEqual(os.stat(path).st_uid, os.geteuid(), name)
        # Nobody but the installer's user may replace the companion or its folder.
        for folder in ("opt", "opt/wrenport"):
            self.assertEqual(os.stat(os.path.join(self.root, folder)).st_mode & 0o022, 0, folder)

        action_file = os.path.join(self.root, ACTION)
        checked = subprocess.run(["xmllint", "--noout", "--dtdvalid", POLKIT_DTD, action_file],
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        action = ElementTree.parse(action_file).getroot().find("action")
        annotations = {a.get("key"): a.text for a in action.findall("annotate")}
        self.assertEqual(annotations, {"org.freedesktop.policykit.exec.path": companion})
        defaults = {d.tag: d.text for d in action.find("defaults")}
        self.assertEqual(defaults, {"allow_any": "auth_admin", "allow_inactive": "auth_admin",
                                    "allow_active": "auth_admin"})
        self.assertIn("Wrenport", action.find("message").text)

        first = installed(self.root)
        self.assertEqual(self.install(self.root).returncode, 0)
        self.assertEqual(installed(self.root), first)

    def test_a_root_the_action_file_could_not_hold_as_it_stands_is_refused(self):
        for name in ("a root", "a&b", "a|b", "a<b"):
            with self.subTest(name=name):
                root = os.path.join(self.folder.name, name)
                done = self.install(root)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(installed(root), {})


if __name__ == "__main__":
    unittest.main()
