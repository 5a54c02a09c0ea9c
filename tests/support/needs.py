"""What a case needs of the machine, said once, as the mark `needs`:

  @needs_root                      root
  @needs_programs("strace")        programs, on PATH or in the system's own
                                   directories
  @needs_devices("/dev/fuse")      device nodes that can be opened
  @needs_modules("matplotlib")     Python modules

on a case or on one row of its table (pytest.param(..., marks=...)).
tests/conftest.py reads the marks before the case starts: a case whose
machine lacks one is skipped with what it lacks, and fails under CI, whose
machine has them all.

What only running shows is an exception of the rig's: Unavailable, where
the rig cannot come up here; MachineKind, where no machine of this kind can
run the case (the emulator's own system calls, an address space its
runtime reserves), the one skip CI accepts.
"""

import importlib.util
import os

import pytest

from ravelmark_bench.rig import Unavailable

from support.programs import find_program
from unavailable import MACHINE_KIND


def needs(root=False, programs=(), devices=(), modules=()):
    return pytest.mark.needs(root=root, programs=tuple(programs),
                             devices=tuple(devices), modules=tuple(modules))


needs_root = needs(root=True)


def needs_programs(*names):
    return needs(programs=names)


def needs_devices(*paths):
    return needs(devices=paths)


def needs_modules(*names):
    return needs(modules=names)


# The nbdkit disks behind FUSE, and a loop device over a file.
needs_nbd_disk = needs(programs=["nbdkit", "nbdfuse", "fusermount3"],
                       devices=["/dev/fuse"])
needs_loop_device = needs(root=True, programs=["losetup"])

# A package's name where it is not the module's.
PACKAGES = {"matplotlib": "python3-matplotlib"}


def device_missing(path):
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY
                          | os.O_CLOEXEC))
    except OSError as e:
        return f"{path} cannot be opened: {e.strerror}"
    return None


def missing(item):
    """What the case's `needs` marks name that this machine lacks, as the
    reasons a skip gives."""
    reasons = []
    marks = list(item.iter_markers("needs"))
    if any(mark.kwargs.get("root") for mark in marks) and os.geteuid() != 0:
        reasons.append("needs root")
    for mark in marks:
        for name in mark.kwargs.get("programs", ()):
            reason = f"{name} is not installed"
            if find_program(name) is None and reason not in reasons:
                reasons.append(reason)
        for name in mark.kwargs.get("modules", ()):
            reason = f"{PACKAGES.get(name, name)} is not installed"
            if (importlib.util.find_spec(name) is None
                    and reason not in reasons):
                reasons.append(reason)
        for path in mark.kwargs.get("devices", ()):
            reason = device_missing(path)
            if reason and reason not in reasons:
                reasons.append(reason)
    return reasons


class MachineKind(Unavailable):
    """No machine of this kind can run the case: CI accepts the skip."""

    def __str__(self):
        return f"{super().__str__()} ({MACHINE_KIND})"
