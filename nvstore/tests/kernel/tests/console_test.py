#!/usr/bin/env python3
"""The console reader: whole lines, a partial line kept across reads and
time-outs, the end of the VM seen only after what it wrote."""
import io
import os
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from vm.console import ConsoleEnded, ConsoleReader, ConsoleTimeout


class Reader(unittest.TestCase):
    def setUp(self):
        self.read_end, self.write_end = os.pipe()
        self.ended_read, self.ended_write = os.pipe()
        self.log = io.StringIO()
        self.reader = ConsoleReader(self.read_end, self.log, self.ended_read)

    def tearDown(self):
        for fd in (self.read_end, self.write_end, self.ended_read, self.ended_write):
            os.close(fd)

    def soon(self):
        return time.monotonic() + 0.2

    def test_a_line_cut_by_a_time_out_goes_on_in_the_next_read(self):
        os.write(self.write_end, b"nvcut 2")
        with self.assertRaises(ConsoleTimeout):
            self.reader.line(self.soon())
        self.assertEqual(self.reader.partial, "nvcut 2")
        os.write(self.write_end, b"6 6\r\nnvpc ok\r\n")
        self.assertEqual(self.reader.line(self.soon()), "nvcut 26 6")
        self.assertEqual(self.reader.line(self.soon()), "nvpc ok")
        self.assertEqual([l.split(" ", 1)[1] for l in self.log.getvalue().splitlines()], ["nvcut 26 6", "nvpc ok"])

    def test_lines_of_one_read_come_one_at_a_time(self):
        os.write(self.write_end, b"a\nb\r\n\nc")
        self.assertEqual([self.reader.line(self.soon()) for _ in range(3)], ["a", "b", ""])
        with self.assertRaises(ConsoleTimeout):
            self.reader.line(self.soon())

    def test_the_end_is_seen_after_the_lines_written_before_it(self):
        os.write(self.write_end, b"nvpc | last words\nnvpc exit 0 ms 1.000\nhalf")
        os.write(self.ended_write, b"x")
        self.assertEqual(self.reader.line(self.soon()), "nvpc | last words")
        self.assertEqual(self.reader.line(self.soon()), "nvpc exit 0 ms 1.000")
        with self.assertRaises(ConsoleEnded):
            self.reader.line(self.soon())
        self.reader.close()
        self.assertTrue(self.log.getvalue().endswith(" (unfinished) half\n"), self.log.getvalue())


if __name__ == "__main__":
    unittest.main()
