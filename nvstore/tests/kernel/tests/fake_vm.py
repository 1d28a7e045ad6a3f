#!/usr/bin/env python3
"""A stand-in for qemu and the guest of the power cuts, for the host rig's
tests: it speaks /init's console protocol (flash_test.c, nvserve=1) over
the FIFOs of -serial pipe:PATH, and runs a model of nvconfig, device_saver
and nvcut on the flash in the RAM file of -object ...,mem-path=FILE.

The model's save, journaled: a record of the old and the new block, synced;
the erase; the block in two writes; the record confirmed by a rename;
device_saver then says that it saved. restore is the same save from an
image. Its recover writes the newest block the journal knows back, after a
synced mark, when the flash holds neither. Programs spawned run in threads
of their own, one save at a time (the partition's lock). The journal lives
in FAKE_VM_STATE, the blocks it writes are made from FAKE_VM_IMAGES/base.bin
with FAKE_VM_NVBLOCK, the flash starts at FAKE_VM_FLASH_AT in the RAM file;
FAKE_VM_JOURNALED=1 stands for an /etc/nvstore.conf that names the journal
(hidden while a file system is mounted on /etc). A save journaled takes
4 ms by its exit line, one without a journal 2.5 ms. FAKE_VM_FAULT=KIND:N
makes one fault:
  panic-at-boot:N           boot N says "Kernel panic" and stops
  silent-at-boot:N          boot N says nothing
  exit-at-boot:N            qemu ends with status 1 at boot N
  cut-elsewhere:K           a cut at call K ends the command first ("nvcut ended after")
  recover-fails:N           recover exits 1 at boot N
  recover-half:N            recover writes half the block and exits 0 at boot N
  recover-writes-confirmed:N  recover at boot N writes the confirmed copy back
                            over an erased block, whatever record is in place
  recover-rolls-back:N      recover at boot N writes the copy confirmed before
                            the last one back over a sound block
  recover-leaves-record:N   recover at boot N keeps the record of the save
  saver-unsaid:V            device_saver says nothing of its save of V
  saver-refuses-quietly:V   device_saver refuses its save of V without the library's line
  nvconfig-fails-quietly:V  nvconfig set of V exits 1 and says nothing
  saver-alone:N             at boot N nvconfig set waits until device_saver's loop has ended
"""
import json
import os
import subprocess
import sys
import threading
import time

BLOCK = 8192
WRITE, READ, OPEN, CLOSE, IOCTL, FSYNC, RENAME = 4, 3, 5, 6, 54, 118, 38
MEMERASE = 0x40084D02
FLASH_FD, JOURNAL_FD, STDOUT = 3, 4, 1
ERASED = b"\xff" * BLOCK
PARTITION_LOCK = threading.Lock()  # flock on /dev/mtd5, and the model's files


class Flash:
    def __init__(self, ram, at):
        self.ram, self.at = ram, at

    def block(self):
        with open(self.ram, "rb") as f:
            f.seek(self.at)
            return f.read(BLOCK)

    def write(self, offset, data):
        with open(self.ram, "r+b") as f:
            f.seek(self.at + offset)
            f.write(data)


class Journal:
    def __init__(self, directory):
        self.path = os.path.join(directory, "journal.json")

    def load(self):
        try:
            with open(self.path) as f:
                return json.load(f)
        except FileNotFoundError:
            return {"confirmed": None, "pending": None, "previous": None}

    def store(self, state):
        with open(self.path + ".new", "w") as f:
            json.dump(state, f)
        os.rename(self.path + ".new", self.path)


def image(value):
    """The block with boot_count VALUE, made by the guest's own means (here
    nvblock, into a directory of its own) from the host's base block."""
    path = os.path.join(os.environ["FAKE_VM_STATE"], f"{value}.bin")
    if not os.path.exists(path):
        subprocess.run([os.environ["FAKE_VM_NVBLOCK"], "set", os.path.join(os.environ["FAKE_VM_IMAGES"], "base.bin"),
                        "boot_count", str(value), "-o", path, "--byte-order", "big"], check=True, stdout=subprocess.DEVNULL)
    with open(path, "rb") as f:
        return f.read()


def value_of(block):
    """The value of boot_count of a block the host or the model made, or None."""
    for directory in (os.environ["FAKE_VM_IMAGES"], os.environ["FAKE_VM_STATE"]):
        for name in os.listdir(directory):
            if name[:-4].isdigit() and image(name[:-4]) == block:
                return int(name[:-4])
    return None


class Vm:
    def __init__(self, console, flash, journal, boot, fault):
        self.console, self.flash, self.journal, self.boot, self.fault = console, flash, journal, boot, fault
        self.journaled = os.environ.get("FAKE_VM_JOURNALED") == "1"
        self.etc_hidden = False
        self.saver_ended = threading.Event()

    def say(self, text):
        os.write(self.console, (text + "\r\n").encode())

    def fault_here(self, kind, at=None):
        return self.fault[0] == kind and self.fault[1] == (self.boot if at is None else at)

    @property
    def uses_journal(self):
        return self.journaled and not self.etc_hidden

    # --- The programs' calls: (number, first, second, effect) ---

    def save_calls(self, value, say, device=False):
        """The calls of a save of boot_count=VALUE (nvconfig set or restore,
        or device_saver's with DEVICE), SAY what the program prints."""
        flash, journal = self.flash, self.journal

        def record(_):
            state = journal.load()
            state["pending"] = value
            journal.store(state)

        def confirm(_):
            state = journal.load()
            journal.store({"confirmed": value, "pending": None, "previous": state["confirmed"]})

        calls = [(OPEN, -100, 0, None), (READ, FLASH_FD, 0, None)]
        if self.uses_journal:
            calls += [(WRITE, JOURNAL_FD, 0, record), (FSYNC, JOURNAL_FD, 0, None)]
        calls += [(IOCTL, FLASH_FD, MEMERASE, lambda _: flash.write(0, ERASED)),
                  (WRITE, FLASH_FD, 0, lambda _: flash.write(0, image(value)[:BLOCK // 2])),
                  (WRITE, FLASH_FD, 0, lambda _: flash.write(BLOCK // 2, image(value)[BLOCK // 2:]))]
        if self.uses_journal:
            calls.append((RENAME, 0, 0, confirm))
        calls.append((CLOSE, FLASH_FD, 0, None))
        if device:
            if not self.fault_here("saver-unsaid", value):
                calls.append((WRITE, STDOUT, 0, lambda _: say(f"saver saved boot_count={value}")))
            calls.append((WRITE, STDOUT, 0, lambda _: say("saver: 1 saved, 0 refused")))
        else:
            calls.append((WRITE, STDOUT, 0, None))
        return calls

    def recover_calls(self):
        """The calls of nvconfig recover on what the flash and the journal hold."""
        flash, journal = self.flash, self.journal
        state = journal.load()
        now = flash.block()
        known = [v for v in (state["pending"], state["confirmed"]) if v is not None]
        keep_record = self.fault_here("recover-leaves-record")

        def settle(value):
            journal.store({"confirmed": value, "pending": state["pending"] if keep_record else None,
                           "previous": state["previous"]})

        calls = [(OPEN, -100, 0, None), (READ, FLASH_FD, 0, None)]
        # A journal that knows nothing yet keeps the block that is there.
        sound = [v for v in known if image(v) == now] or ([] if known else [value_of(now)])
        if sound and self.fault_here("recover-rolls-back") and state["previous"] is not None:
            sound = []
            known = [state["previous"]]
        elif sound:
            calls.append((RENAME, 0, 0, lambda _: settle(sound[0])))
            return calls
        if now == ERASED and self.fault_here("recover-writes-confirmed") and state["confirmed"] is not None:
            known = [state["confirmed"]]
        value = known[0]
        calls += [(WRITE, JOURNAL_FD, 0, None), (FSYNC, JOURNAL_FD, 0, None),  # the mark that it writes back
                  (IOCTL, FLASH_FD, MEMERASE, lambda _: flash.write(0, ERASED)),
                  (WRITE, FLASH_FD, 0, lambda _: flash.write(0, image(value)[:BLOCK // 2]))]
        if not self.fault_here("recover-half"):
            calls.append((WRITE, FLASH_FD, 0, lambda _: flash.write(BLOCK // 2, image(value)[BLOCK // 2:])))
        calls += [(FSYNC, FLASH_FD, 0, None), (RENAME, 0, 0, lambda _: settle(value))]
        return calls

    def calls_of(self, command, say):
        """The calls of COMMAND, or None for a command the model lacks."""
        if command[:2] == ["/bin/nvconfig", "set"]:
            return self.save_calls(int(command[2].split("=")[1]), say)
        if command[:2] == ["/bin/nvconfig", "restore"]:
            return self.save_calls(int(os.path.basename(command[2])[:-4]), say)
        if command[:1] == ["/bin/device_saver"] and len(command) == 3:
            return self.save_calls(int(command[2]), say, device=True)
        if command[:2] == ["/bin/nvconfig", "recover"]:
            return self.recover_calls()
        if command[:2] == ["/bin/nvconfig", "init-journal"]:
            return []  # the directory is made; its files are what the model keeps
        return None

    # --- Running them ---

    def run(self, argv, prefix="nvpc"):
        """Runs ARGV as the guest's run and spawn do, its lines after PREFIX."""
        self.say(f"{prefix} started")
        say = lambda text: self.say(f"{prefix} | {text}")
        ms = "4.000" if self.uses_journal else "2.500"

        def exit_with(status, ms=ms):
            self.say(f"{prefix} exit {status} ms {ms}")

        if argv[0] == "/bin/device_saver" and len(argv) == 4:
            return exit_with(self.saver_loop(argv[1], int(argv[2]), int(argv[3]), say))
        if argv[:2] == ["/bin/nvconfig", "set"] and self.fault_here("nvconfig-fails-quietly",
                                                                  int(argv[2].split("=")[1])):
            return exit_with(1)
        if argv[:2] == ["/bin/nvconfig", "set"] and self.fault_here("saver-alone"):
            self.saver_ended.wait()
        if argv[:2] == ["/bin/nvconfig", "verify"]:
            sound = value_of(self.flash.block()) is not None
            say("/dev/mtd5: the block is sound" if sound else "/dev/mtd5: damaged")
            return exit_with(0 if sound else 1)
        cut_at, how, command = None, "stop", argv
        if argv[0] == "/bin/nvcut":
            if argv[1] == "--kill":
                how, cut_at, command = "kill", int(argv[2]), argv[3:]
            elif argv[1] == "--release":
                how, hold_us, cut_at, command = "release", int(argv[2]), int(argv[3]), argv[4:]
            else:
                cut_at, command = int(argv[1]), argv[2:]
        if command[:2] == ["/bin/nvconfig", "recover"] and self.fault_here("recover-fails"):
            say("recover: the journal cannot be read")
            return exit_with(1, "1.000")
        with PARTITION_LOCK:
            calls = self.calls_of(command, say)
            if calls is None:
                say(f"cannot run {command[0]}")
                return exit_with(127, "0.100")
            for k, (number, _, _, effect) in enumerate(calls, start=1):
                if cut_at and k == cut_at and self.fault_here("cut-elsewhere", k):
                    self.say(f"nvcut ended after {k - 1}")
                    return exit_with(0, "1.000")
                if how == "release" and cut_at and k > cut_at:
                    time.sleep(0.0005)  # the save runs on, a call every half millisecond
                if effect:
                    effect(None)
                if cut_at and k == cut_at:
                    if how == "kill":
                        self.say(f"nvcut killed {k} {number}")
                        return exit_with(0, "1.000")
                    if how == "release":
                        self.say(f"nvcut released {k} {number}")
                        time.sleep(hold_us / 1e6)
                        continue
                    self.say(f"nvcut {k} {number}")
                    while True:
                        time.sleep(60)  # stopped until the host kills the machine
        if cut_at == 0:
            self.say(f"nvcut count {len(calls)}:" + "".join(f" {n}/{a}/{b:#x}" for n, a, b, _ in calls))
        if not command[0].endswith("device_saver"):
            say("done")
        exit_with(0)

    def saver_loop(self, key, first, count, say):
        """device_saver KEY FIRST COUNT, beside what else runs; its exit status."""
        saved = refused = 0
        for value in range(first, first + count):
            if self.fault_here("saver-refuses-quietly", value):
                say(f"saver refused {key}={value}")
                refused += 1
                continue
            with PARTITION_LOCK:
                for _, _, _, effect in self.save_calls(value, lambda text: None):
                    if effect:
                        effect(None)
            if not self.fault_here("saver-unsaid", value):
                say(f"saver saved {key}={value}")
            saved += 1
            time.sleep(0.001)
        say(f"saver: {saved} saved, {refused} refused")
        self.saver_ended.set()
        return 0 if refused == 0 else 1

    def serve(self, commands):
        self.say("nvpc ready")
        for line in commands:
            words = line.split()
            if words[0] in ("load", "flash"):
                self.say("nvpc ok")
            elif words[:3] == ["mount", "none", "/etc"]:
                self.etc_hidden = True
                self.say("nvpc ok")
            elif words == ["umount", "/etc"]:
                self.etc_hidden = False
                self.say("nvpc ok")
            elif words[0] == "mount":
                self.say("nvpc ok")
            elif words[0] == "exists":
                with PARTITION_LOCK:
                    pending = self.journal.load()["pending"] is not None
                self.say("nvpc yes" if words[1].endswith("/save") and pending else "nvpc no")
            elif words[0] == "run":
                self.run(words[1:])
            elif words[0] == "spawn":
                threading.Thread(target=self.run, args=(words[2:], f"nvpc {words[1]}"), daemon=True).start()
            elif words[0] == "off":
                self.say("nvpc ok")
                return
            else:
                self.say("nvpc fail no such command")


def lines_of(fd):
    pending = b""
    while True:
        data = os.read(fd, 4096)
        if not data:
            return
        pending += data
        while b"\n" in pending:
            line, _, pending = pending.partition(b"\n")
            yield line.decode()


def main(argv):
    console = next(a.split(":", 1)[1] for a in argv if a.startswith("pipe:"))
    ram = next(part.split("=", 1)[1] for a in argv for part in a.split(",") if part.startswith("mem-path="))
    state = os.environ["FAKE_VM_STATE"]
    fault = os.environ.get("FAKE_VM_FAULT", "none:0").split(":")
    fault = (fault[0], int(fault[1]))
    boots_file = os.path.join(state, "boots")
    boot = int(open(boots_file).read()) + 1 if os.path.exists(boots_file) else 1
    with open(boots_file, "w") as f:
        f.write(str(boot))
    to_guest = os.open(console + ".in", os.O_RDONLY)
    from_guest = os.open(console + ".out", os.O_WRONLY)
    vm = Vm(from_guest, Flash(ram, int(os.environ["FAKE_VM_FLASH_AT"])), Journal(state), boot, fault)
    if vm.fault_here("exit-at-boot"):
        return 1
    if vm.fault_here("panic-at-boot"):
        vm.say("Kernel panic - not syncing: Attempted to kill init!")
        time.sleep(600)
    if vm.fault_here("silent-at-boot"):
        time.sleep(600)
    vm.serve(lines_of(to_guest))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
