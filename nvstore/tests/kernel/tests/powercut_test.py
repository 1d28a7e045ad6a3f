#!/usr/bin/env python3
"""The power-cut rig's runs against a stand-in for the VM (fake_vm.py),
which speaks the guest's console protocol and models the saves of
nvconfig and of a device program, restore and recover on the flash in the
RAM file: the cuts the rig picks, its verdicts, the race's counts, and that
a step that fails ends the run there with its own line. NVBLOCK names the
image tool."""
import contextlib
import io
import os
import runpy
import sys
import tempfile
import unittest
from pathlib import Path
from types import SimpleNamespace

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from vm.flash import HostFlash, HostImages
from vm.guest import Guest
from vm.host import Failure, Nvblock


# The rig's script, its names without its main.
powercut = SimpleNamespace(**runpy.run_path(str(HERE.parent / "powercut"), run_name="powercut"))
NVBLOCK = os.environ.get("NVBLOCK", "")
FLASH_AT = 512 << 10


class FakeVmRun(unittest.TestCase):
    def setUp(self):
        if not os.access(NVBLOCK, os.X_OK):
            self.fail(f"NVBLOCK={NVBLOCK!r} is no program")
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = Path(self.scratch.name)

    def tearDown(self):
        self.scratch.cleanup()

    def run_rig(self, mode, count="", fault=None, journaled=True, nvblock=None, timeout=2):
        """The run's printed lines; the rig's tally and guest in self."""
        run_dir = Path(tempfile.mkdtemp(dir=self.dir))
        images_dir, state, ram = run_dir / "images", run_dir / "state", run_dir / "ram"
        images_dir.mkdir()
        state.mkdir()
        env = {"FAKE_VM_IMAGES": str(images_dir), "FAKE_VM_STATE": str(state), "FAKE_VM_FLASH_AT": str(FLASH_AT),
               "FAKE_VM_NVBLOCK": NVBLOCK, "FAKE_VM_JOURNALED": "1" if journaled else "0",
               "FAKE_VM_FAULT": fault or "none:0"}
        saved = {k: os.environ.get(k) for k in env}
        os.environ.update(env)
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out), open(run_dir / "console.log", "w") as log:
                self.tally = powercut.Tally("powercut-fake")
                images = HostImages(Nvblock(nvblock or NVBLOCK, "big"), images_dir)
                flash = HostFlash(ram, 1 << 20, FLASH_AT, 256 << 10, 128 << 10)
                self.guest = Guest([sys.executable, str(HERE / "fake_vm.py"),
                                    "-object", f"memory-backend-file,id=ram,mem-path={ram},share=on"],
                                   run_dir / "console", log, run_dir / "qemu.log", timeout)
                rig = powercut.PowerCuts(self.guest, flash, images, 0x40000000, journaled, self.tally)
                powercut.run_mode(rig, mode, count)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        self.assertFalse(self.guest.running, "the run left the VM running")
        return out.getvalue().splitlines()

    def assert_each_fault_ends_the_run(self, mode, count, cases):
        """For each (FAULT, LINE) of CASES, the run fails once, with LINE last."""
        for fault, line in cases:
            with self.subTest(fault=fault):
                lines = self.run_rig(mode, count, fault=fault)
                self.assertEqual(lines[-1], line)
                self.assertEqual(self.tally.failed, 1)


class Cuts(FakeVmRun):
    def test_each_save_and_recover_cut_after_each_call_that_changes_something(self):
        # The model's save: open, read, journal write, fsync, erase, two
        # writes of the block (the cut after the first would land where
        # the second does nothing new), rename, close, a write to stdout;
        # device_saver's then says it saved (cut there too) and counts.
        # Its recover over a lost block: open, read, a journal mark, its
        # fsync, erase, two writes, fsync, rename. restore starts from an
        # erased block: before its record, recover writes the confirmed copy.
        self.assertEqual(self.run_rig("cuts"), [
            "PASS first-boot (provisioned, then old)",
            "PASS count-save (10 calls)",
            "PASS save-cut-2 (old, then old)",
            "PASS save-cut-3 (old, its record in place, then old)",
            "PASS save-cut-4 (old, its record in place, then old)",
            "PASS save-cut-5 (erased, its record in place, then new)",
            "PASS save-cut-7 (new, its record in place, then new)",
            "PASS save-cut-8 (new, then new)",
            "powercut-fake: a journaled save of 10 calls: before recover, the cuts left the block:"
            " old 3, new 2, erased 1, cut off 0",
            "PASS save-cuts-land-inside",
            "PASS count-recover (9 calls)",
            "PASS recover-cut-2 (erased, its record in place, then new)",
            "PASS recover-cut-3 (cut-off, its record in place, then new)",
            "PASS recover-cut-4 (erased, its record in place, then new)",
            "PASS recover-cut-5 (erased, its record in place, then new)",
            "PASS recover-cut-7 (new, its record in place, then new)",
            "PASS recover-cut-8 (new, its record in place, then new)",
            "PASS recover-cut-9 (new, then new)",
            "powercut-fake: recover's write-back of 9 calls: before recover, the cuts left the block:"
            " old 0, new 3, erased 3, cut off 1",
            "PASS recover-cuts-land-inside",
            "PASS count-device-save (11 calls)",
            "PASS device-save-cut-2 (old, then old)",
            "PASS device-save-cut-3 (old, its record in place, then old)",
            "PASS device-save-cut-4 (old, its record in place, then old)",
            "PASS device-save-cut-5 (erased, its record in place, then new)",
            "PASS device-save-cut-7 (new, its record in place, then new)",
            "PASS device-save-cut-8 (new, then new)",
            "PASS device-save-cut-10 (new, said saved, then new)",
            "powercut-fake: a device program's journaled config_write of 11 calls: before recover, the cuts left"
            " the block: old 3, new 3, erased 1, cut off 0",
            "PASS device-save-cuts-land-inside",
            "PASS count-restore (10 calls)",
            "PASS restore-cut-2 (erased, then old)",
            "PASS restore-cut-3 (erased, its record in place, then new)",
            "PASS restore-cut-4 (erased, its record in place, then new)",
            "PASS restore-cut-5 (erased, its record in place, then new)",
            "PASS restore-cut-7 (new, its record in place, then new)",
            "PASS restore-cut-8 (new, then new)",
            "powercut-fake: a journaled restore over an erased block of 10 calls: before recover, the cuts left"
            " the block: old 0, new 2, erased 4, cut off 0",
            "PASS restore-cuts-land-inside",
        ])
        self.assertEqual((self.tally.passed, self.tally.failed), (35, 0))

    def test_a_recover_that_loses_a_save_fails_the_cut(self):
        # Boot 5 follows save-cut-5, 21 device-save-cut-10 (after it said
        # it saved), 23 restore-cut-3 (its record in place over the erased
        # block).
        cases = [
            ("recover-writes-confirmed:5", "FAIL save-cut-5: the save's record was in place and the cut left the"
                                           " block erased, but recover made it boot_count=101, not the record's"
                                           " new block"),
            ("recover-writes-confirmed:23", "FAIL restore-cut-3: the save's record was in place and the cut left"
                                            " the block erased, but recover made it boot_count=5000, not the"
                                            " record's new block"),
            ("recover-rolls-back:21", "FAIL device-save-cut-10: the program said boot_count=117 was saved, but"
                                      " after recover the block is boot_count=116"),
            ("recover-leaves-record:5", "FAIL save-cut-5: recover left the save's record in the journal"),
        ]
        self.assert_each_fault_ends_the_run("cuts", "", cases)

    def test_a_failed_step_ends_the_run_there_with_its_own_line(self):
        ended = "qemu ended (exit status 1) while the host waited for /nvpc ready$/"
        cases = [
            ("cut-elsewhere:4", "FAIL save-cut-4: not cut after call 4, fsync as counted: nvcut ended after 3", 4),
            ("panic-at-boot:3", "FAIL save-cut-3: the VM did not come up again: the guest said: "
                                "Kernel panic - not syncing: Attempted to kill init!", 3),
            ("silent-at-boot:2", "FAIL save-cut-2: the VM did not come up again: "
                                 "no console line matched /nvpc ready$/ within 1 s", 2),
            ("exit-at-boot:2", f"FAIL save-cut-2: the VM did not come up again: {ended}", 2),
            ("exit-at-boot:1", f"FAIL boot: {ended}", 0),
            ("recover-fails:1", "FAIL first-boot: recover exited with 1: recover: the journal cannot be read", 0),
            ("recover-half:5", "FAIL save-cut-5: after recover the block is cut-off, "
                               "neither boot_count=101 nor boot_count=102 byte for byte", 5),
        ]
        for fault, line, passes in cases:
            with self.subTest(fault=fault):
                lines = self.run_rig("cuts", fault=fault, timeout=1)
                self.assertEqual(lines[-1], line)
                self.assertEqual(sum(1 for l in lines if l.startswith("PASS ")), passes, lines)
                self.assertEqual(self.tally.failed, 1)

    def test_a_host_step_that_fails_is_said_as_itself(self):
        # The image tool failing to make the next block: said at the cut
        # that needed it (the first after the save-cut-5 brought 102), not
        # later as a block that matches nothing.
        stub = self.dir / "nvblock"
        stub.write_text(f"#!/bin/sh\ncase \" $* \" in *' boot_count 103 '*) echo 'no space left' >&2; exit 1;; esac\n"
                        f"exec {NVBLOCK} \"$@\"\n")
        stub.chmod(0o755)
        lines = self.run_rig("cuts", nvblock=str(stub))
        self.assertRegex(lines[-1], f"^FAIL save-cut-7: making the block boot_count=103: {stub} set "
                                    r"\S+/images/base.bin boot_count 103 -o \S+/images/103.bin "
                                    "--byte-order big exited with 1: no space left$")
        self.assertEqual(self.tally.failed, 1)


class OtherRuns(FakeVmRun):
    def test_unjournaled_cuts_are_counted_not_judged(self):
        lines = self.run_rig("unjournaled", journaled=False)
        self.assertEqual(lines, [
            "PASS first-boot (provisioned, then old)",
            "PASS count-save (7 calls)",
            "SEEN unjournaled-save-cut-1: old",
            "SEEN unjournaled-save-cut-2: old",
            "SEEN unjournaled-save-cut-3: erased",
            "SEEN unjournaled-save-cut-4: cut-off",
            "SEEN unjournaled-save-cut-5: new",
            "SEEN unjournaled-save-cut-6: new",
            "SEEN unjournaled-save-cut-7: new",
            "powercut-fake: a save without a journal: before recover, the cuts left the block:"
            " old 2, new 3, erased 1, cut off 1",
            "PASS unjournaled-cuts-land-inside",
        ])

    def test_random_cuts_each_get_a_verdict(self):
        # Of 3 cuts of each save, 2 let go right before the erase (call 4
        # of the model's save, its record's sync), 1 after a change picked
        # at random.
        lines = self.run_rig("random", "3")
        self.assertEqual(lines[2], "powercut-fake: nvcut holds each save 3000 us after it says it lets it go; the cuts"
                                   " come 1500 to 4500 us after that line, or within 500 us of where the erase came"
                                   " (from 3000 us on, moved by 300 us a cut)")
        landing = r"\((old|erased|cut-off|new)(, its record in place)?(, said saved)?, then (old|new)\)"
        for save, what in (("save", "a journaled save"), ("device-save", "a device program's journaled config_write"),
                           ("restore", "a journaled restore over an erased block")):
            with self.subTest(save=save):
                cuts = [l for l in lines if l.startswith(f"PASS random-{save}-")]
                self.assertEqual(len(cuts), 3, lines)
                for i, line in enumerate(cuts, start=1):
                    call = "4" if i <= 2 else "[0-9]+"
                    self.assertRegex(line, rf"^PASS random-{save}-{i}-after-call-{call}-[0-9]+us {landing}$")
                said = [l for l in lines if l.startswith(f"powercut-fake: {what}: ")]
                self.assertEqual(len(said), 2, lines)
                for line, n, how in zip(said, (2, 1), (r"right before its erase, aimed at it \(last at [0-9]+ us\)",
                                                       "after a change picked at random")):
                    self.assertRegex(line, rf"^powercut-fake: {what}: {n} cuts at random, let go {how}: before recover,"
                                           rf" the cuts left the block: old [0-{n}], new [0-{n}], erased [0-{n}],"
                                           rf" cut off [0-{n}]$")
        self.assertEqual(self.tally.failed, 0)

    def test_race_counts_every_save(self):
        lines = self.run_rig("race", "20")
        self.assertRegex(lines[2], r"^powercut-fake: race: device_saver's config_write 20 saves: 20 landed, 0 refused,"
                                   r" in [0-9.]+ s; nvconfig set 20 saves: 20 landed, 0 refused, the longest run"
                                   r" [0-9]+ ms, [1-9][0-9]* ended while device_saver ran; the last save to land"
                                   r" changed hands [0-9]+ times$")
        self.assertRegex(lines[3], r"^PASS race \(boot_count=(10019, device_saver|20019, nvconfig)'s last\)$")
        self.assertEqual(self.tally.failed, 0)

    def test_a_save_unsaid_or_refused_without_a_line_or_no_race_fails(self):
        cases = [
            ("saver-unsaid:10005", "FAIL race: device_saver said of boot_count=10006 where boot_count=10005 was"
                                   " next; device_saver said of 19 saves, not 20: 1 went unsaid; device_saver's count"
                                   " (20, 0) is not the (19, 0) it said save by save"),
            ("saver-refuses-quietly:10003", "FAIL race: device_saver's save of boot_count=10003 was refused without"
                                            " a line of the library's"),
            ("nvconfig-fails-quietly:20004", "FAIL race: nvconfig set boot_count=20004 exited with 1 without a line"),
            ("saver-alone:1", "FAIL race: no run of nvconfig ended while device_saver's loop ran: they did not run"
                              " side by side"),
        ]
        self.assert_each_fault_ends_the_run("race", "20", cases)

    def test_bench_prints_the_medians(self):
        # The model's saves take 2.5 ms while /etc is hidden, 4 ms with the journal it names.
        lines = self.run_rig("bench")
        for at, what in ((0, "nvconfig set"), (3, "config_write in device_saver")):
            with self.subTest(what=what):
                self.assertEqual(lines[at], f"powercut-fake: a save ({what}, in the VM): median 2.5 ms without a"
                                            " journal, 4 ms with one, over 15 each; the journal adds 1.5 ms")
                self.assertEqual(lines[at + 1], "powercut-fake:   without: " + " ".join(["2.500"] * 15))
                self.assertEqual(lines[at + 2], "powercut-fake:   with:    " + " ".join(["4.000"] * 15))
        self.assertEqual(lines[-1], "PASS bench")


class GuestCommands(FakeVmRun):
    def test_a_word_the_guest_would_split_is_refused(self):
        with open(self.dir / "log", "w") as log:
            guest = Guest(["true"], self.dir / "console", log, self.dir / "qemu.log", 1)
            for words in (["run", "/bin/nvconfig", "set", "hostname=a b"], ["run", ""], ["x"] * 17):
                with self.subTest(words=words), self.assertRaisesRegex(Failure, "the guest cannot take the command"):
                    guest.send(*words)


if __name__ == "__main__":
    unittest.main()
