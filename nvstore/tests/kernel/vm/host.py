"""Steps the host takes, each checked: a failed one raises Failure with
the step and the reason, and the harness ends there."""
import os
import shlex
import subprocess
from pathlib import Path


class Failure(Exception):
    """A step that failed, with why; `case` is the case it failed in, set
    where the case is known."""

    def __init__(self, why, case=None):
        super().__init__(why)
        self.why = why
        self.case = case


def host_run(step, argv, stdin=None, show_stderr=False, cwd=None):
    """Runs a host command to its end and returns its standard output;
    a start that fails or an exit status other than 0 fails STEP, with
    what the command said (unless its standard error was shown as it ran)."""
    try:
        done = subprocess.run(argv, input=stdin, stdout=subprocess.PIPE,
                              stderr=None if show_stderr else subprocess.PIPE, cwd=cwd)
    except OSError as error:
        raise Failure(f"{step}: cannot run {argv[0]}: {error.strerror}") from None
    if done.returncode != 0:
        said = "" if show_stderr else done.stderr.decode(errors="replace").strip()
        raise Failure(f"{step}: {shlex.join(map(str, argv))} exited with {done.returncode}"
                      + (f": {said}" if said else ""))
    return done.stdout


class Nvblock:
    """The image tool, in the machine's byte order."""

    def __init__(self, program, byte_order):
        self.program = str(program)
        self.byte_order = byte_order

    def __call__(self, step, *args, settings=None):
        argv = [self.program, *map(str, args), "--byte-order", self.byte_order]
        return host_run(step, argv, stdin=settings.encode() if settings is not None else None)


def host_tool(name, package):
    """A system tool on PATH or in its usual place, whatever PATH holds."""
    for directory in [*os.environ.get("PATH", "").split(os.pathsep), "/usr/sbin", "/sbin", "/usr/bin", "/bin"]:
        path = Path(directory or ".") / name
        if path.is_file() and os.access(path, os.X_OK):
            return str(path)
    raise Failure(f"{name} not found (is {package} installed?)")
