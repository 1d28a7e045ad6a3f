"""The machines the VM harnesses boot: for each, its kernel, the qemu
command, its byte order, console and where its RAM starts. What is
particular to a machine is in its function below, so that another can be
added beside it."""
import shutil
from dataclasses import dataclass
from pathlib import Path

from .host import Failure, host_run

KERNEL_DIR = Path(__file__).resolve().parent.parent


@dataclass(frozen=True)
class Machine:
    name: str
    kernel: Path           # boot-image, release and modules/ of its kernel
    release: str
    byte_order: str        # of its programs, and of the images made for them
    boot_modules: tuple    # what the guest loads for its disk
    console: str
    ram_base: int          # the guest-physical address its RAM starts at
    disk_device: str       # the qemu device of a virtio disk
    qemu: tuple            # no memory, disk, console or command line; no default
                           # devices; -M and its options last, so more can follow
    user_qemu: tuple       # runs one of its programs on the host

    def host_run_program(self, step, program, *args):
        """One of the guest's programs, run on the host under qemu-user."""
        return host_run(step, [*self.user_qemu, str(program), *map(str, args)])


def _arm():
    kernel = Path(host_run("building the ARM kernel", [str(KERNEL_DIR / "build-arm-kernel")],
                           show_stderr=True).decode().strip())
    return dict(kernel=kernel, byte_order="big",
                boot_modules=(),  # virtio-mmio and the disk driver are built in
                console="ttyAMA0", ram_base=0x40000000, disk_device="virtio-blk-device",
                qemu=("qemu-system-arm", "-nodefaults", "-cpu", "cortex-a15",
                      "-kernel", str(kernel / "boot-image"), "-M", "virt"),
                user_qemu=("qemu-armeb-static", "-cpu", "cortex-a15"))


_MACHINES = {"arm": _arm}
KNOWN = tuple(_MACHINES)


def check_machine_name(name):
    """Refuses a name that is no known machine, before it names any file."""
    if name not in _MACHINES:
        raise Failure(f"no machine '{name}' ({', '.join(KNOWN)}): nothing was built or deleted")


def machine_named(name):
    """The machine, its kernel built when it is not yet."""
    check_machine_name(name)
    parts = _MACHINES[name]()
    try:
        release = (parts["kernel"] / "release").read_text().strip()
    except OSError as error:
        raise Failure(f"the kernel's release: {error}") from None
    return Machine(name=name, release=release, **parts)


def fresh_work_dir(top, leaf):
    """build/vm/LEAF, emptied: LEAF must be one plain name, so that nothing
    outside build/vm is ever deleted."""
    if not leaf or "/" in leaf or leaf.startswith(".") or "\0" in leaf:
        raise Failure(f"'{leaf}' is no name for a directory of build/vm: nothing was deleted")
    work = Path(top) / "build" / "vm" / leaf
    try:
        if work.is_symlink() or work.is_file():
            work.unlink()
        elif work.exists():
            shutil.rmtree(work)
        work.mkdir(parents=True)
    except OSError as error:
        raise Failure(f"making {work} afresh: {error}") from None
    return work


def qemu_option_value(value):
    """A value inside a qemu option list, where a comma separates options."""
    return str(value).replace(",", ",,")
