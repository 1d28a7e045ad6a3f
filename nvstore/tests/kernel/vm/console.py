"""The guest's console as the host reads it: whole lines, each logged with
the time it came, a partial line kept across reads and time-outs."""
import os
import select
import time


class ConsoleTimeout(Exception):
    pass


class ConsoleEnded(Exception):
    """The other side ended (the watched descriptor became readable)."""


class ConsoleReader:
    def __init__(self, fd, log, ended_fd=None):
        """Reads FD; logs each line to LOG, a text file; ENDED_FD, when
        readable, says that no more will come (a pidfd of the VM)."""
        self._fd = fd
        self._log = log
        self._ended_fd = ended_fd
        self._pending = b""

    @property
    def partial(self):
        """What came after the last whole line."""
        return self._pending.decode(errors="replace")

    def line(self, deadline):
        """The next whole line, without its line ending; waits until DEADLINE
        (time.monotonic()) at most."""
        while b"\n" not in self._pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise ConsoleTimeout()
            watched = [self._fd] + ([self._ended_fd] if self._ended_fd is not None else [])
            ready, _, _ = select.select(watched, [], [], remaining)
            if self._fd in ready:
                data = os.read(self._fd, 65536)
                if not data:
                    raise ConsoleEnded()
                self._pending += data
            elif ready:
                raise ConsoleEnded()
        raw, _, self._pending = self._pending.partition(b"\n")
        text = raw.decode(errors="replace").rstrip("\r")
        self.note(text)
        return text

    def lines_now(self):
        """The whole lines that have come and not been read, without
        waiting: what the other side said before it ended."""
        lines = []
        while True:
            ready, _, _ = select.select([self._fd], [], [], 0)
            if not ready:
                break
            data = os.read(self._fd, 65536)
            if not data:
                break
            self._pending += data
        while b"\n" in self._pending:
            raw, _, self._pending = self._pending.partition(b"\n")
            text = raw.decode(errors="replace").rstrip("\r")
            self.note(text)
            lines.append(text)
        return lines

    def note(self, text):
        """A line in the log, with the time."""
        self._log.write(f"{time.time():.6f} {text}\n")
        self._log.flush()

    def close(self):
        """Logs what is left of a line the other side did not end."""
        if self._pending:
            self.note(f"(unfinished) {self.partial}")
            self._pending = b""
