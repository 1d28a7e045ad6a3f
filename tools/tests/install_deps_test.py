#!/usr/bin/env python3
"""tools/install-deps as it runs on a machine that lacks packages.

Stubs stand in for sudo, id, dpkg-query, apt-get and the cross compiler
that names the gcc source package. PATH holds the stubs and links to the
few plain tools the script uses, nothing else, so a real package tool is
never reached: a call of one fails the script as a command not found.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "install-deps")
PLAIN_TOOLS = ["bash", "sed", "tr", "mktemp", "tail", "rm", "cat"]

# dpkg-query as Debian's behaves for -W -f=FORMAT PACKAGE...: a line in
# FORMAT for each package it knows, "no packages found matching P" on
# standard error for each it does not, and exit status 1 when there was one.
DPKG_QUERY = r'''
import json, os, sys
log, state = os.environ["STUB_LOG"], os.environ["STUB_STATE"]
args = sys.argv[1:]
with open(os.path.join(log, "dpkg-query"), "a") as f:
    f.write(json.dumps(args) + "\n")
if os.path.exists(os.path.join(state, "dpkg-query-fails")):
    sys.stderr.write("dpkg-query: error: the status database is locked\n")
    sys.exit(2)
fmt, packages = None, []
i = 0
while i < len(args):
    a = args[i]
    if a == "-W":
        pass
    elif a.startswith("-f="):
        fmt = a[3:]
    elif a in ("-f", "--showformat"):
        i += 1
        fmt = args[i]
    elif a.startswith("--showformat="):
        fmt = a[len("--showformat="):]
    elif a.startswith("-"):
        sys.stderr.write("stub dpkg-query: option %s not modelled\n" % a)
        sys.exit(2)
    else:
        packages.append(a)
    i += 1
installed = set(open(os.path.join(state, "installed")).read().split())
known = set(open(os.path.join(state, "known")).read().split())
status = 0
for p in packages:
    if p in installed:
        st = "install ok installed"
    elif p in known:
        st = "unknown ok not-installed"
    else:
        sys.stderr.write("dpkg-query: no packages found matching %s\n" % p)
        status = 1
        continue
    sys.stdout.write(fmt.replace("${Status}", st).replace("${Package}", p).replace("\\n", "\n"))
sys.exit(status)
'''

# apt-get records its arguments and fails when the test says so.
APT_GET = r'''
import os, sys
log, state = os.environ["STUB_LOG"], os.environ["STUB_STATE"]
with open(os.path.join(log, "apt-get"), "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\n")
if sys.argv[1:2] == ["install"] and os.path.exists(os.path.join(state, "apt-get-fails")):
    sys.stdout.write("Reading package lists...\n")
    sys.stderr.write("E: Unable to locate package g++-s390x-linux-gnu\n")
    sys.exit(100)
'''

SUDO = r'''
import os, sys
with open(os.path.join(os.environ["STUB_LOG"], "sudo"), "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\n")
os.execvp(sys.argv[1], sys.argv[1:])
'''

ID = r'''
import os, sys
print(os.environ["STUB_UID"] if sys.argv[1:] == ["-u"] else "uid=%s" % os.environ["STUB_UID"])
'''

GCC = r'''
import sys
print("12" if sys.argv[1:] == ["-dumpversion"] else "stub compiler")
'''


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.bin = os.path.join(self.dir, "bin")
        self.log = os.path.join(self.dir, "log")
        self.state = os.path.join(self.dir, "state")
        for d in (self.bin, self.log, self.state):
            os.mkdir(d)
        for tool in PLAIN_TOOLS:
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        for name, body in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET), ("sudo", SUDO), ("id", ID),
                           ("arm-linux-gnueabi-gcc", GCC)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!%s\n%s" % (sys.executable, body))
            os.chmod(path, 0o755)
        self.set_packages(installed=[], known=[])

    def set_packages(self, installed, known):
        with open(os.path.join(self.state, "installed"), "w") as f:
            f.write("\n".join(installed))
        with open(os.path.join(self.state, "known"), "w") as f:
            f.write("\n".join(known))

    def run_script(self, uid="0"):
        env = {"PATH": self.bin, "STUB_LOG": self.log, "STUB_STATE": self.state, "STUB_UID": uid}
        return subprocess.run([SCRIPT], env=env, capture_output=True, text=True, timeout=60)

    def logged(self, tool):
        path = os.path.join(self.log, tool)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def asked_about(self):
        """The packages of each dpkg-query call, in order."""
        return [[a for a in json.loads(line) if not a.startswith("-")] for line in self.logged("dpkg-query")]

    def package_list(self):
        """The packages the script asks for first, learnt from a run on a
        machine that has none of them."""
        result = self.run_script()
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = self.asked_about()[0]
        for tool in ("dpkg-query", "apt-get"):
            os.remove(os.path.join(self.log, tool))
        return listed

    def test_names_no_package_tool_by_path(self):
        # PATH keeps the stubs in front only for tools called by name.
        with open(SCRIPT) as f:
            text = f.read()
        for tool in ("apt-get", "dpkg-query", "sudo", "apt "):
            self.assertNotIn("/bin/" + tool, text)

    def test_fresh_machine_installs_exactly_the_missing_packages(self):
        # A package dpkg does not know at all, and one it knows but that is
        # not installed (removed, say), are both missing.
        self.set_packages(installed=["cmake", "make", "bash"], known=["cpio"])
        result = self.run_script(uid="1000")
        self.assertEqual(result.returncode, 0, result.stderr)
        listed, source = self.asked_about()
        self.assertIn("cpio", listed)
        self.assertEqual(source, ["gcc-12-source"])
        missing = [p for p in listed if p not in ("cmake", "make")]
        self.assertEqual(self.logged("apt-get"), [
            "update -qq",
            "install -y -qq --no-install-recommends " + " ".join(missing),
            "install -y -qq --no-install-recommends gcc-12-source",
        ])
        # Not root: every apt-get call goes through sudo.
        self.assertEqual([line.split()[0] for line in self.logged("sudo")], ["apt-get"] * 3)
        self.assertIn("installing " + " ".join(missing), result.stdout)

    def test_nothing_to_install(self):
        self.set_packages(installed=self.package_list() + ["gcc-12-source"], known=[])
        result = self.run_script()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.logged("apt-get"), [])
        self.assertEqual(result.stdout + result.stderr, "")

    def test_not_root_without_sudo_and_nothing_missing(self):
        self.set_packages(installed=self.package_list() + ["gcc-12-source"], known=[])
        os.remove(os.path.join(self.bin, "sudo"))
        result = self.run_script(uid="1000")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout + result.stderr, "")

    def test_not_root_without_sudo_and_a_package_missing(self):
        self.set_packages(installed=[p for p in self.package_list() if p != "cpio"], known=[])
        os.remove(os.path.join(self.bin, "sudo"))
        result = self.run_script(uid="1000")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("packages are missing (cpio) and this user is not root; there is no sudo", result.stderr)
        self.assertEqual(self.logged("apt-get"), [])

    def test_apt_get_failure_names_the_packages_and_what_apt_get_said(self):
        self.set_packages(installed=["cmake"], known=[])
        open(os.path.join(self.state, "apt-get-fails"), "w").close()
        result = self.run_script()
        self.assertNotEqual(result.returncode, 0)
        listed = self.asked_about()[0]
        missing = " ".join(p for p in listed if p != "cmake")
        self.assertIn("'apt-get install' failed while installing: " + missing, result.stderr)
        self.assertIn("E: Unable to locate package g++-s390x-linux-gnu", result.stderr)
        self.assertEqual(len(self.asked_about()), 1)  # it stopped there

    def test_dpkg_query_failure_is_said(self):
        open(os.path.join(self.state, "dpkg-query-fails"), "w").close()
        result = self.run_script()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("dpkg-query could not tell which packages are installed (exit status 2)", result.stderr)
        self.assertEqual(self.logged("apt-get"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
