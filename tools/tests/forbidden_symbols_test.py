#!/usr/bin/env python3
"""tools/check-heap-free when nm cannot read an object: the check fails
and says so; it does not report a module free of the heap that it never
looked at. A stub arm-linux-gnueabi-nm first on PATH reads the check's
own bad probe object with the real one and fails on everything else."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

TOOLS = Path(__file__).resolve().parent.parent
CROSS = "arm-linux-gnueabi"


class NmFails(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = Path(self.scratch.name)
        source = self.dir / "plain.c"
        source.write_text("int next(int x) { return x + 1; }\n")
        subprocess.run([f"{CROSS}-gcc", "-mbig-endian", "-c", str(source), "-o", str(self.dir / "plain.o")], check=True)
        self.objects = self.dir / "objects.txt"
        self.objects.write_text(f"{self.dir / 'plain.o'}\n")
        real_nm = shutil.which(f"{CROSS}-nm")
        self.stubs = self.dir / "bin"
        self.stubs.mkdir()
        stub = self.stubs / f"{CROSS}-nm"
        stub.write_text("#!/bin/sh\n"
                        f"case \"$*\" in *bad.o*) exec {real_nm} \"$@\" ;; esac\n"
                        "echo \"$0: plain.o: file format not recognized\" >&2\n"
                        "exit 1\n")
        stub.chmod(0o755)

    def tearDown(self):
        self.scratch.cleanup()

    def check(self, path):
        return subprocess.run([str(TOOLS / "check-heap-free"), str(self.objects)], capture_output=True, text=True,
                              env={**os.environ, "PATH": path})

    def test_an_object_nm_cannot_read_fails_the_check(self):
        done = self.check(f"{self.stubs}:{os.environ['PATH']}")
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertNotIn("heap-free:", done.stdout)
        self.assertIn(f"FAIL: {CROSS}-nm -u {self.dir / 'plain.o'} could not read its input", done.stderr)

    def test_the_same_object_read_passes(self):
        done = self.check(os.environ["PATH"])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout, "heap-free: 1 objects for big-endian ARM, no heap, no C++ runtime\n")


if __name__ == "__main__":
    unittest.main()
