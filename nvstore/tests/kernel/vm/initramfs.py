"""The guest's root: its programs, the kernel modules each driver needs
(their dependencies resolved on the host), packed as an initramfs."""
import gzip
import lzma
import shutil

from .host import Failure, host_run, host_tool


def module_files(machine, module):
    """The module files to load for MODULE, in order, the module last:
    paths under the kernel's modules directory."""
    modules = machine.kernel / "modules"
    said = host_run(f"the modules {module} needs",
                    [host_tool("modprobe", "kmod"), "-d", str(modules), "-S", machine.release,
                     "--show-depends", module]).decode()
    files = []
    for line in said.splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == "insmod" and words[1].startswith(f"{modules}/"):
            files.append(words[1][len(str(modules)):])
    if not files:
        raise Failure(f"{module} is not a module of this kernel ({machine.release})")
    return files


def _uncompressed_name(path):
    for suffix in (".xz", ".zst"):
        if path.endswith(suffix):
            return path[:-len(suffix)]
    return path


def _copy_module(machine, path, root):
    source = machine.kernel / "modules" / path.lstrip("/")
    target = root / _uncompressed_name(path).lstrip("/")
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        if path.endswith(".xz"):
            with lzma.open(source) as packed, open(target, "wb") as out:
                shutil.copyfileobj(packed, out)
        elif path.endswith(".zst"):
            target.write_bytes(host_run(f"unpacking {path}", ["zstd", "-qdc", str(source)]))
        else:
            shutil.copyfile(source, target)
    except (OSError, lzma.LZMAError) as error:
        raise Failure(f"copying the module {path} into the guest's root: {error}") from None


def pack_root(machine, root, initramfs, modules):
    """Writes ROOT/modules/MODULE for each of MODULES (and "boot" for the
    machine's boot modules): the files /init loads for it, in order; copies
    those files into ROOT and packs ROOT into INITRAMFS (cpio, gzip)."""
    lists = {module: module_files(machine, module) for module in modules}
    if machine.boot_modules:
        lists["boot"] = [f for m in machine.boot_modules for f in module_files(machine, m)]
    copied = set()
    try:
        (root / "modules").mkdir(parents=True, exist_ok=True)
        for module, files in lists.items():
            files = list(dict.fromkeys(files))
            (root / "modules" / module).write_text("".join(_uncompressed_name(f) + "\n" for f in files))
            for path in files:
                if path not in copied:
                    _copy_module(machine, path, root)
                    copied.add(path)
        names = sorted(str(p.relative_to(root)) for p in root.rglob("*"))
    except OSError as error:
        raise Failure(f"making the guest's root {root}: {error}") from None
    # Each directory before what it holds: sorted, "a" comes before "a/b".
    archive = host_run("packing the initramfs", ["cpio", "-o", "-H", "newc", "--quiet"],
                       stdin="".join(f"./{n}\n" for n in names).encode(), cwd=root)
    try:
        with open(initramfs, "wb") as out:
            out.write(gzip.compress(archive, compresslevel=1))
    except OSError as error:
        raise Failure(f"writing {initramfs}: {error}") from None
