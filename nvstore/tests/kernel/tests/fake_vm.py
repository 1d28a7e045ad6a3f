#!/usr/bin/env python3
"""A stand-in for qemu and the guest of the power cuts, for the host rig's
tests: it speaks /init's console protocol (flash_test.c, nvserve=1) over
the FIFOs of -serial pipe:PATH, and runs a model of nvconfig and nvcut on
the flash in the RAM file of -object ...,mem-path=FILE.

The model's save, journaled: a record of the new block, synced; the erase;
the block in two writes; the record confirmed by a rename. Its recover
writes the newest block the journal knows back, after a synced mark, when
the flash holds neither. The journal lives in FAKE_VM_STATE, the blocks it writes are
made from FAKE_VM_IMAGES/base.bin with FAKE_VM_NVBLOCK, the flash starts at
FAKE_VM_FLASH_AT in the RAM file. FAKE_VM_FAULT=KIND:N makes one fault:
  panic-at-boot:N      boot N says "Kernel panic" and stops
  silent-at-boot:N     boot N says nothing
  exit-at-boot:N       qemu ends with status 1 at boot N
  cut-elsewhere:K      a cut at call K ends the command first ("nvcut ended after")
  recover-fails:N      recover exits 1 at boot N
  recover-half:N       recover writes half the block and exits 0 at boot N
"""
import json
import os
import subprocess
import sys
import time

BLOCK = 8192
WRITE, READ, OPEN, CLOSE, IOCTL, FSYNC, RENAME = 4, 3, 5, 6, 54, 118, 38
MEMERASE = 0x40084D02
FLASH_FD, JOURNAL_FD = 3, 4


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
            return {"confirmed": None, "pending": None}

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
    """The value of boot_count of a block the host made."""
    directory = os.environ["FAKE_VM_IMAGES"]
    for name in os.listdir(directory):
        if name[:-4].isdigit() and image(name[:-4]) == block:
            return int(name[:-4])
    raise SystemExit("fake VM: the flash holds none of the host's blocks")


def save_calls(flash, journal, value, journaled):
    """The calls of nvconfig set boot_count=VALUE: (number, first, second, effect)."""
    def record(_):
        state = journal.load()
        state["pending"] = value
        journal.store(state)

    def confirm(_):
        journal.store({"confirmed": value, "pending": None})

    calls = [(OPEN, -100, 0, None), (READ, FLASH_FD, 0, None)]
    if journaled:
        calls += [(WRITE, JOURNAL_FD, 0, record), (FSYNC, JOURNAL_FD, 0, None)]
    calls += [(IOCTL, FLASH_FD, MEMERASE, lambda _: flash.write(0, b"\xff" * BLOCK)),
              (WRITE, FLASH_FD, 0, lambda _: flash.write(0, image(value)[:BLOCK // 2])),
              (WRITE, FLASH_FD, 0, lambda _: flash.write(BLOCK // 2, image(value)[BLOCK // 2:]))]
    if journaled:
        calls.append((RENAME, 0, 0, confirm))
    calls += [(CLOSE, FLASH_FD, 0, None), (WRITE, 1, 0, None)]
    return calls


def recover_calls(flash, journal, fault):
    """The calls of nvconfig recover on what the flash and the journal hold."""
    state = journal.load()
    now = flash.block()
    known = [v for v in (state["pending"], state["confirmed"]) if v is not None]
    calls = [(OPEN, -100, 0, None), (READ, FLASH_FD, 0, None)]
    # A journal that knows nothing yet keeps the block that is there.
    sound = [v for v in known if image(v) == now] or ([] if known else [value_of(now)])
    if sound:
        calls.append((RENAME, 0, 0, lambda _: journal.store({"confirmed": sound[0], "pending": None})))
        return calls
    value = known[0]
    calls += [(WRITE, JOURNAL_FD, 0, None), (FSYNC, JOURNAL_FD, 0, None),  # the mark that it writes back
              (IOCTL, FLASH_FD, MEMERASE, lambda _: flash.write(0, b"\xff" * BLOCK)),
              (WRITE, FLASH_FD, 0, lambda _: flash.write(0, image(value)[:BLOCK // 2]))]
    if fault != "recover-half":
        calls.append((WRITE, FLASH_FD, 0, lambda _: flash.write(BLOCK // 2, image(value)[BLOCK // 2:])))
    calls += [(FSYNC, FLASH_FD, 0, None), (RENAME, 0, 0, lambda _: journal.store({"confirmed": value, "pending": None}))]
    return calls


class Vm:
    def __init__(self, console, flash, journal, boot, fault):
        self.console, self.flash, self.journal, self.boot, self.fault = console, flash, journal, boot, fault

    def say(self, text):
        os.write(self.console, (text + "\r\n").encode())

    def fault_here(self, kind):
        return self.fault[0] == kind and self.fault[1] == self.boot

    def calls_of(self, command):
        journaled = "--journal" in command
        if command[:2] == ["/bin/nvconfig", "set"]:
            return save_calls(self.flash, self.journal, int(command[2].split("=")[1]), journaled)
        if command[:2] == ["/bin/nvconfig", "recover"]:
            return recover_calls(self.flash, self.journal, self.fault[0] if self.fault_here("recover-half") else None)
        if command[:2] == ["/bin/nvconfig", "init-journal"]:
            return []  # the directory is made; its files are what the model keeps
        return None

    def run(self, argv):
        self.say("nvpc started")
        cut_at, kill_there, command = None, False, argv
        if argv[0] == "/bin/nvcut":
            kill_there = argv[1] == "--kill"
            at = 2 if kill_there else 1
            cut_at, command = int(argv[at]), argv[at + 1:]
        if command[:2] == ["/bin/nvconfig", "recover"] and self.fault_here("recover-fails"):
            self.say("nvpc | recover: the journal cannot be read")
            self.say("nvpc exit 1 ms 1.000")
            return
        calls = self.calls_of(command)
        if calls is None:
            self.say(f"nvpc | cannot run {command[0]}")
            self.say("nvpc exit 127 ms 0.100")
            return
        for k, (number, _, _, effect) in enumerate(calls, start=1):
            if cut_at and k == cut_at and self.fault[0] == "cut-elsewhere" and self.fault[1] == k:
                self.say(f"nvcut ended after {k - 1}")
                self.say("nvpc exit 0 ms 1.000")
                return
            if effect:
                effect(None)
            if cut_at and k == cut_at:
                if kill_there:
                    self.say(f"nvcut killed {k} {number}")
                    self.say("nvpc exit 0 ms 1.000")
                    return
                self.say(f"nvcut {k} {number}")
                while True:
                    time.sleep(60)  # stopped until the host kills the machine
        if cut_at == 0:
            self.say(f"nvcut count {len(calls)}:" + "".join(f" {n}/{a}/{b:#x}" for n, a, b, _ in calls))
        self.say("nvpc | done")
        self.say("nvpc exit 0 ms 2.500")

    def serve(self, commands):
        self.say("nvpc ready")
        for line in commands:
            words = line.split()
            if words[0] in ("load", "flash", "mount"):
                self.say("nvpc ok")
            elif words[0] == "run":
                self.run(words[1:])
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
