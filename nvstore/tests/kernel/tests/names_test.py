#!/usr/bin/env python3
"""The VM harnesses check every name before they delete anything: a
machine that is no known one (such as "..", which once made `run` empty
a directory outside build/vm) or a case filter the guest cannot take
stops them with a reason, and the tree is as it was. They run from a copy
in a scratch tree, so that a fault deletes only there."""
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

KERNEL_DIR = Path(__file__).resolve().parent.parent
HARNESSES = ("run", "powercut", "build-arm-kernel", "vm")


def snapshot(top):
    return sorted(str(p.relative_to(top)) for p in top.rglob("*"))


class Names(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.top = Path(self.scratch.name)
        kernel = self.top / "nvstore" / "tests" / "kernel"
        kernel.mkdir(parents=True)
        for name in HARNESSES:
            source = KERNEL_DIR / name
            if source.is_dir():
                shutil.copytree(source, kernel / name, ignore=shutil.ignore_patterns("__pycache__"))
            elif source.exists():
                shutil.copy2(source, kernel / name)
        for kept in ("build/vm/arm/console.log", "build/vm/arm-powercut-cuts/ram", "build/kernel/arm-0/ready",
                     "build/other", "nvstore/core/record_block.cpp", "programs/nvconfig", "nvblock"):
            (self.top / kept).parent.mkdir(parents=True, exist_ok=True)
            (self.top / kept).write_text("kept\n")
        (self.top / "nvblock").chmod(0o755)
        self.harness_dir = kernel

    def tearDown(self):
        self.scratch.cleanup()

    def refused(self, harness, *args):
        """Runs HARNESS with ARGS: it must exit 2 and leave the tree as it was."""
        before = snapshot(self.top)
        done = subprocess.run([str(self.harness_dir / harness), *args], capture_output=True, text=True, timeout=60)
        self.assertEqual(snapshot(self.top), before, f"{harness} {args} changed the tree: {done.stdout}{done.stderr}")
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        return done.stdout

    def test_a_machine_that_is_not_known_deletes_nothing(self):
        programs, nvblock = str(self.top / "programs"), str(self.top / "nvblock")
        for machine in ("..", "../kernel", "../../nvstore", "arm/..", "arm/../../kernel", "/tmp", ".", "", "ARM", "arm "):
            with self.subTest(machine=machine):
                said = self.refused("run", machine, programs, nvblock)
                self.assertIn(f"no machine '{machine}' (arm): nothing was built or deleted", said)
                said = self.refused("powercut", machine, programs, nvblock, "cuts")
                self.assertIn(f"no machine '{machine}' (arm): nothing was built or deleted", said)

    def test_a_case_filter_the_kernel_command_line_cannot_carry_deletes_nothing(self):
        for pattern in ("a b", "nandsim-2k-page/* x", "x'y", 'x"y', "a\tb"):
            with self.subTest(pattern=pattern):
                said = self.refused("run", "arm", str(self.top / "programs"), str(self.top / "nvblock"), pattern)
                self.assertIn("which the kernel's command line cannot carry: nothing was deleted", said)


if __name__ == "__main__":
    unittest.main()
