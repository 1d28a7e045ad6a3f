#!/usr/bin/env python3
"""The guest's system calls by name: the table against the ARM kernel
headers of the cross compiler, the count line nvcut prints, and where the
rig cuts."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from vm.syscalls import (ARM_NUMBERS, MEMERASE, NUMBERS, Call, TraceError, cut_points, first_erase, first_output,
                         last_erase, parse_trace)

CROSS_COMPILER = "arm-linux-gnueabi-gcc"
W, R, IOCTL, FSYNC, RENAME, UNLINKAT, CLOSE = (NUMBERS[n] for n in ("write", "read", "ioctl", "fsync", "rename",
                                                                    "unlinkat", "close"))


class Table(unittest.TestCase):
    def test_every_number_is_the_arm_kernels(self):
        checks = [f'_Static_assert(__NR_{name} == {number}, "{name}");' for name, number in NUMBERS.items()]
        checks += [f'_Static_assert(__ARM_NR_{name} == {number}, "{name}");' for name, number in ARM_NUMBERS.items()]
        checks.append(f'_Static_assert(MEMERASE == {MEMERASE}u, "MEMERASE");')
        source = "#include <asm/unistd.h>\n#include <linux/ioctl.h>\n#include <mtd/mtd-abi.h>\n" + "\n".join(checks) + "\n"
        with tempfile.NamedTemporaryFile("w", suffix=".c") as c:
            c.write(source)
            c.flush()
            done = subprocess.run([CROSS_COMPILER, "-fsyntax-only", c.name], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)


class Trace(unittest.TestCase):
    def test_a_count_line_gives_each_call(self):
        calls = parse_trace("nvcut count 3: 3/0/0x2000 54/3/0x40084d02 4/-1/0x0")
        self.assertEqual(calls, (Call(R, 0, 0x2000), Call(IOCTL, 3, MEMERASE), Call(W, -1, 0)))
        self.assertEqual([c.name for c in calls], ["read", "ioctl", "write"])

    def test_a_line_that_is_no_count_line_is_refused(self):
        for line in ("nvcut count 2: 3/0/0x0", "nvcut count 1: 3/0", "nvcut count x: 3/0/0x0",
                     "nvcut 4 54", "nvcut count 1: 3/zero/0x0"):
            with self.subTest(line=line), self.assertRaises(TraceError):
                parse_trace(line)


class Cuts(unittest.TestCase):
    def test_where_the_cuts_go(self):
        journal, flash, stdout = 4, 3, 1
        cases = [
            # After each change, and right before the first; writes to
            # stdout and a read change nothing.
            ("a save", [Call(R, flash, 0), Call(W, stdout, 0), Call(W, journal, 0), Call(FSYNC, journal, 0),
                        Call(IOCTL, flash, MEMERASE), Call(W, flash, 0), Call(RENAME, -100, 0), Call(CLOSE, flash, 0)],
             [2, 3, 4, 5, 6, 7]),
            # Of writes in a row to one file, the last; not across files.
            ("writes in a row", [Call(W, flash, 0), Call(W, flash, 0), Call(W, journal, 0), Call(W, journal, 0),
                                 Call(W, flash, 0)], [2, 4, 5]),
            # A change first: nothing to cut before it.
            ("a change first", [Call(UNLINKAT, -100, 0), Call(R, 3, 0)], [1]),
            ("writes in a row first", [Call(W, flash, 0), Call(W, flash, 0), Call(R, 3, 0), Call(FSYNC, flash, 0)],
             [2, 4]),
            ("nothing changes", [Call(R, flash, 0), Call(IOCTL, stdout, 0)], []),
        ]
        for what, calls, points in cases:
            with self.subTest(what):
                self.assertEqual(cut_points(calls), points)
                self.assertEqual(cut_points(calls, every=True), list(range(1, len(calls) + 1)))

    def test_the_first_and_the_last_erase(self):
        calls = [Call(W, 3, 0), Call(IOCTL, 3, MEMERASE), Call(IOCTL, 3, 0x40084D06), Call(IOCTL, 3, MEMERASE)]
        self.assertEqual((first_erase(calls), last_erase(calls)), (2, 4))
        self.assertEqual((first_erase(calls[2:3]), last_erase(calls[2:3])), (None, None))

    def test_the_first_output(self):
        # A write to standard output, not to standard error or a file.
        calls = [Call(W, 2, 0), Call(W, 3, 0), Call(NUMBERS["writev"], 1, 0), Call(W, 1, 0)]
        self.assertEqual(first_output(calls), 3)
        self.assertIsNone(first_output(calls[:2]))


if __name__ == "__main__":
    unittest.main()
