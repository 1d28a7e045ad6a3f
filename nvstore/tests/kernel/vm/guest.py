"""The VM as the host drives it over its console: /init serves the host
(flash_test.c with nvserve=1), a command a line, each answered with a line
(nvpc ok, nvpc fail WHY, or a program's output and nvpc exit). The host
cuts the power by killing qemu."""
import os
import re
import subprocess
import time
from dataclasses import dataclass

from .console import ConsoleEnded, ConsoleReader, ConsoleTimeout
from .host import Failure

MAX_WORDS = 16      # the guest's limit of words in a command
MAX_LINE = 1023     # and of bytes in a line
POWER_OFF_SECONDS = 10


@dataclass(frozen=True)
class Ran:
    """A program run in the guest: its exit status and time (ms, as the
    guest printed it), what it printed, what nvcut printed."""
    status: int
    ms: str
    output: str
    cut_line: str


class Guest:
    def __init__(self, qemu, console_path, log, qemu_log_path, timeout):
        """QEMU: the whole command but its console, which is the FIFO pair
        CONSOLE_PATH.in and .out; LOG: the console's log, a text file."""
        self._qemu = list(qemu)
        self._console_path = str(console_path)
        self._log = log
        self._qemu_log_path = qemu_log_path
        self.timeout = timeout
        self.boots = 0
        self._vm = None
        self._fds = []
        self._to_vm = self._reader = None

    @property
    def running(self):
        return self._vm is not None

    def boot(self):
        """Starts the VM and waits for /init to say it serves."""
        if self._vm is not None:
            raise Failure("the VM is booted twice without a power cut or power-off between")
        self.boots += 1
        self._log.write(f"{time.time():.6f} --- boot {self.boots}\n")
        self._log.flush()
        to_vm_path, from_vm_path = self._console_path + ".in", self._console_path + ".out"
        try:
            for path in (to_vm_path, from_vm_path):
                if os.path.lexists(path):
                    os.unlink(path)
                os.mkfifo(path)
            # Read and write ends of our own: opening them never waits for qemu.
            self._to_vm = os.open(to_vm_path, os.O_RDWR | os.O_CLOEXEC)
            self._fds.append(self._to_vm)
            from_vm = os.open(from_vm_path, os.O_RDWR | os.O_CLOEXEC)
            self._fds.append(from_vm)
            with open(self._qemu_log_path, "ab") as qemu_log:
                self._vm = subprocess.Popen([*self._qemu, "-serial", f"pipe:{self._console_path}"],
                                            stdin=subprocess.DEVNULL, stdout=qemu_log, stderr=qemu_log)
            ended = os.pidfd_open(self._vm.pid)
            self._fds.append(ended)
        except OSError as error:
            self.cut_power()
            raise Failure(f"starting the VM: {error}") from None
        self._reader = ConsoleReader(from_vm, self._log, ended)
        self.expect(r"nvpc ready$")

    def send(self, *words):
        """One command line; a word the guest would split or cut is refused."""
        words = [str(w) for w in words]
        line = " ".join(words) + "\n"
        if (not words or len(words) > MAX_WORDS or len(line) > MAX_LINE
                or any(not w or any(c.isspace() for c in w) for w in words)):
            raise Failure(f"the guest cannot take the command {words!r}: "
                          f"at most {MAX_WORDS} words without blanks, {MAX_LINE} bytes")
        if self._vm is None:
            raise Failure(f"'{words[0]}' sent to a VM that is not running")
        data = line.encode()
        while data:
            try:
                data = data[os.write(self._to_vm, data):]
            except OSError as error:
                raise Failure(f"sending '{line.strip()}' to the VM: {error}") from None

    def expect(self, pattern, timeout=None, passed=None):
        """Reads console lines until one matches PATTERN (from its start);
        returns that line, and adds those before it to the list PASSED. A
        panic, "nvpc fail", the end of qemu or the time running out fails,
        saying so."""
        timeout = self.timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._reader.line(deadline)
            except ConsoleTimeout:
                partial = self._reader.partial
                raise Failure(f"no console line matched /{pattern}/ within {timeout} s"
                              + (f" (an unfinished line: {partial!r})" if partial else "")) from None
            except ConsoleEnded:
                raise Failure(f"qemu ended ({self._ended_how()}) while the host waited for /{pattern}/") from None
            if re.match(pattern, line):
                return line
            if "Kernel panic" in line or line.startswith("nvpc fail"):
                raise Failure(f"the guest said: {line}")
            if passed is not None:
                passed.append(line)

    def command(self, *words):
        """A command of the guest's own (load, flash, mount), answered ok."""
        self.send(*words)
        self.expect(r"nvpc ok$")

    def start(self, *argv):
        """Starts a program; returns once the guest says it started it."""
        self.send("run", *argv)
        self.expect(r"nvpc started$")

    def spawn(self, tag, *argv):
        """Starts a program beside the next commands: its lines are
        "nvpc TAG started", "nvpc TAG | LINE", "nvpc TAG exit ..."."""
        self.send("spawn", tag, *argv)

    def exists(self, path):
        """Whether PATH is there in the guest (a link not followed)."""
        self.send("exists", path)
        return self.expect(r"nvpc (yes|no)$") == "nvpc yes"

    def run(self, *argv):
        """Runs a program to its end."""
        self.send("run", *argv)
        return self.collect()

    def collect(self):
        """The rest of a program's run, up to its exit line."""
        output, cut_line = [], ""
        while True:
            line = self.expect(r"nvpc (\| |exit )|nvcut ")
            if line.startswith("nvpc exit "):
                exit_line = re.fullmatch(r"nvpc exit ([0-9]+) ms ([0-9]+\.[0-9]+)", line)
                if not exit_line:
                    raise Failure(f"the guest's exit line cannot be read: {line}")
                return Ran(int(exit_line[1]), exit_line[2], "; ".join(output), cut_line)
            if line.startswith("nvcut "):
                cut_line = line
            else:
                output.append(line[len("nvpc | "):])

    def expect_cut(self, k, calls, released=False, passed=None):
        """Waits for nvcut to stop its command after call K (and, RELEASED,
        to let it go on), which must be the call counted there: a command
        that made other calls this time would be cut somewhere else. The
        lines before nvcut's go to the list PASSED."""
        line = self.expect(r"nvcut |nvpc exit ", passed=passed)
        counted = calls[k - 1]
        if line != f"nvcut {'released ' if released else ''}{k} {counted.number}":
            raise Failure(f"not {'released' if released else 'cut'} after call {k}, {counted.name} as counted: {line}")

    def cut_power(self):
        """kill -9: the power cut. Nothing is left running. Returns the
        console's lines that came before and had not been read."""
        said = []
        if self._vm is not None:
            self._vm.kill()
            self._vm.wait()
            self._vm = None
            said = self._reader.lines_now() if self._reader is not None else []
        self._close()
        return said

    def power_off(self):
        """The guest syncs and powers off; qemu must end within 10 s."""
        self.command("off")
        try:
            self._vm.wait(POWER_OFF_SECONDS)
        except subprocess.TimeoutExpired:
            self.cut_power()
            raise Failure(f"qemu did not end within {POWER_OFF_SECONDS} s after the guest powered off") from None
        self._vm = None
        self._close()

    def _ended_how(self):
        status = self._vm.wait()
        try:
            with open(self._qemu_log_path, errors="replace") as qemu_log:
                last = [line.strip() for line in qemu_log if line.strip()][-1:]
        except OSError:
            last = []
        return f"exit status {status}" + (f", it said: {last[0]}" if last else "")

    def _close(self):
        if self._reader is not None:
            self._reader.close()
            self._reader = None
        for fd in self._fds:
            os.close(fd)
        self._fds = []
        self._to_vm = None
