"""The host's side of the power cuts' flash: the guest's RAM is a host
file, and the kernel's phram driver makes flash of its top, which the
kernel is kept off (mem=). The host provisions the block there and reads
what a cut left; the blocks it compares with are images made with nvblock."""
from pathlib import Path

from .host import Failure

BLOCK = 8192
ERASED = 0xFF


class HostImages:
    """Blocks made on the host with nvblock: a base block, and the same
    block with boot_count V for each value the saves write."""

    BASE_SETTINGS = """\
%header=4844523101020304
%trailer=54524c52
%enable=1:EN
hostname:3=unit-1
serial:3=SN-4711
boot_count:2=100
"""

    def __init__(self, nvblock, directory):
        self._nv = nvblock
        self._dir = Path(directory)
        self.base = self._dir / "base.bin"
        self._nv("making the base block", "new", self.base, "--from", "-", settings=self.BASE_SETTINGS)
        self._blocks = {}

    def path_of(self, value):
        """The block with boot_count VALUE, made once."""
        path = self._dir / f"{value}.bin"
        if not path.exists():
            self._nv(f"making the block boot_count={value}", "set", self.base, "boot_count", value, "-o", path)
        return path

    def block_of(self, value):
        if value not in self._blocks:
            path = self.path_of(value)
            try:
                block = path.read_bytes()
            except OSError as error:
                raise Failure(f"reading {path}: {error}") from None
            if len(block) != BLOCK:
                raise Failure(f"the block boot_count={value} made by nvblock is {len(block)} bytes, not {BLOCK}")
            self._blocks[value] = block
        return self._blocks[value]


class HostFlash:
    """The RAM file: SIZE bytes, the flash FLASH_SIZE bytes of it from
    FLASH_AT, in erase blocks of ERASE_SIZE; the block at the flash's start."""

    def __init__(self, path, size, flash_at, flash_size, erase_size):
        self.path = Path(path)
        self.size, self.flash_at, self.flash_size, self.erase_size = size, flash_at, flash_size, erase_size

    def provision(self, block):
        """The flash as a provisioning tool leaves it: erased, BLOCK at its start.
        The rest of the RAM file is new (zeros): call it with the VM off."""
        try:
            if self.path.exists():
                self.path.unlink()
            with open(self.path, "wb") as ram:
                ram.truncate(self.size)
                ram.seek(self.flash_at)
                ram.write(bytes([ERASED]) * self.flash_size)
                ram.seek(self.flash_at)
                ram.write(block)
        except OSError as error:
            raise Failure(f"provisioning the flash in {self.path}: {error}") from None

    def block(self):
        return _read(self.path, self.flash_at, BLOCK)

    def state(self, old, new):
        """Where the flash's block stands: old, new, erased or cut-off
        (anything else)."""
        now = self.block()
        if now == old:
            return "old"
        if now == new:
            return "new"
        if now == bytes([ERASED]) * BLOCK:
            return "erased"
        return "cut-off"

    def rest_erased(self):
        """Whether the rest of the block's erase block is erased."""
        rest = _read(self.path, self.flash_at + BLOCK, self.erase_size - BLOCK)
        return rest == bytes([ERASED]) * (self.erase_size - BLOCK)

    def erase_block(self):
        """The block erased, as a cut erase or a damaged unit leaves it."""
        self.write_into_block(bytes([ERASED]) * BLOCK)

    def write_into_block(self, data):
        """Writes DATA at the block's start, as a write cut off part way."""
        try:
            with open(self.path, "r+b") as ram:
                ram.seek(self.flash_at)
                ram.write(data)
        except OSError as error:
            raise Failure(f"writing into the flash in {self.path}: {error}") from None


def _read(path, offset, size):
    try:
        with open(path, "rb") as source:
            source.seek(offset)
            data = source.read(size)
    except OSError as error:
        raise Failure(f"reading {path}: {error}") from None
    if len(data) < size:
        raise Failure(f"{path} ends before {offset + size} bytes")
    return data
