"""The guest's system calls by name (32-bit ARM, EABI), and the calls of a
command as nvcut counts them: which may change the flash or the journal,
and where to cut."""
from dataclasses import dataclass

# Numbers of the ARM EABI calls, by name (the kernel's asm/unistd-eabi.h).
NUMBERS = {
    "exit": 1, "read": 3, "write": 4, "open": 5, "close": 6, "unlink": 10,
    "lseek": 19, "getpid": 20, "rename": 38, "mkdir": 39, "brk": 45,
    "ioctl": 54, "munmap": 91, "fsync": 118, "_llseek": 140, "flock": 143,
    "readv": 145, "writev": 146, "fdatasync": 148, "rt_sigaction": 174,
    "rt_sigprocmask": 175, "pread64": 180, "pwrite64": 181, "mmap2": 192,
    "fstat64": 197, "geteuid32": 201, "getdents64": 217, "fcntl64": 221,
    "exit_group": 248, "set_tid_address": 256, "clock_gettime": 263,
    "statfs64": 266, "fstatfs64": 267, "openat": 322, "mkdirat": 323,
    "unlinkat": 328, "renameat": 329, "renameat2": 382, "statx": 397,
}
# ARM's own calls (asm/unistd.h, __ARM_NR_...).
ARM_NUMBERS = {"set_tls": 0x0F0005}
NAMES = {number: name for name, number in {**NUMBERS, **ARM_NUMBERS}.items()}


def _ioc_write(kind, number, size):
    """An ioctl request that passes SIZE bytes to the kernel (_IOW)."""
    return 1 << 30 | size << 16 | ord(kind) << 8 | number


# The MTD request that erases a range: struct erase_info_user, two 32-bit words.
MEMERASE = _ioc_write("M", 2, 8)

# Calls that may change the flash or the journal when made on a file (not
# standard input, output or error), and those that do on any arguments.
_CHANGE_ON_A_FILE = {NUMBERS[n] for n in ("write", "writev", "pwrite64", "ioctl", "fsync", "fdatasync")}
_CHANGE_ALWAYS = {NUMBERS[n] for n in ("rename", "renameat", "renameat2", "unlink", "unlinkat")}
_FIRST_FILE = 3


def call_name(number):
    return NAMES.get(number, f"call {number}")


@dataclass(frozen=True)
class Call:
    number: int
    first: int   # its first argument, signed
    second: int  # its second argument

    @property
    def name(self):
        return call_name(self.number)

    def changes(self):
        """Whether the call may change the flash or the journal."""
        if self.number in _CHANGE_ALWAYS:
            return True
        return self.number in _CHANGE_ON_A_FILE and self.first >= _FIRST_FILE

    def continues(self, earlier):
        """Whether this call writes on where EARLIER wrote, with nothing
        between that could sync it: writes in a row to one file."""
        return self.number == earlier.number == NUMBERS["write"] and self.first == earlier.first


class TraceError(ValueError):
    pass


def parse_trace(line):
    """The calls of a command from nvcut's count line,
    "nvcut count N: NR/ARG0/0xARG1 ...", the K-th call at index K - 1."""
    head, colon, rest = line.partition(":")
    words = head.split()
    if not colon or len(words) != 3 or words[:2] != ["nvcut", "count"] or not words[2].isdigit():
        raise TraceError(f"not a count line: {line}")
    calls = []
    for item in rest.split():
        parts = item.split("/")
        try:
            if len(parts) != 3:
                raise ValueError
            calls.append(Call(int(parts[0]), int(parts[1]), int(parts[2], 16)))
        except ValueError:
            raise TraceError(f"not a call in the count line: {item}") from None
    if len(calls) != int(words[2]):
        raise TraceError(f"the count line lists {len(calls)} calls, not the {words[2]} it counted")
    return tuple(calls)


def cut_points(calls, every=False):
    """The K to cut at (1 for right after the first call): with EVERY, after
    each call; else right after each call that may change something (of
    writes in a row to one file, the last) and right before the first."""
    if every:
        return list(range(1, len(calls) + 1))
    points, started = [], False
    for k, call in enumerate(calls, start=1):
        if not call.changes():
            continue
        if not started and k > 1:
            points.append(k - 1)
        started = True
        if k < len(calls) and calls[k].continues(call):
            continue
        points.append(k)
    return points


def _erases(calls):
    return [k for k, call in enumerate(calls, start=1) if call.number == NUMBERS["ioctl"] and call.second == MEMERASE]


def first_erase(calls):
    """The K of the first erase of the flash (ioctl MEMERASE), or None."""
    return next(iter(_erases(calls)), None)


def last_erase(calls):
    """The K of the last erase of the flash (ioctl MEMERASE), or None."""
    return next(reversed(_erases(calls)), None)


def first_output(calls):
    """The K of the first write to standard output, or None."""
    return next((k for k, call in enumerate(calls, start=1)
                 if call.number in (NUMBERS["write"], NUMBERS["writev"]) and call.first == 1), None)
