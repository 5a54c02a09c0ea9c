"""Mounts a case makes, each gone when its block ends."""

import contextlib
import os
import time

from ravelmark_bench.rig import Unavailable

from support.programs import SETUP_PATIENCE, RigError, sh


@contextlib.contextmanager
def mounted(device, directory, *options, kind=None, timeout=SETUP_PATIENCE):
    """`device` mounted at `directory` (made where it is not there) with
    mount's `options`, made a filesystem of `kind` first where one is
    given, and unmounted when the block ends (an unmount that fails fails
    the case). A mount this machine refuses is Unavailable."""
    os.makedirs(directory, exist_ok=True)
    if kind is not None:
        sh(f"mkfs.{kind}", *(["-q"] if kind == "ext4" else ["-q", "-f"]),
           device, timeout=timeout)
    try:
        sh("mount", *options, device, directory, timeout=timeout)
    except RigError as e:
        raise Unavailable(f"cannot mount {device} on {directory}: "
                          f"{e.stderr.strip()}")
    try:
        yield directory
    finally:
        unmount(directory, timeout=timeout)


# How long a mount may stay busy after its case let go of it: a process
# that looked at it a moment before (another run's tool scanning every
# process's descriptors, a FUSE daemon answering what queued while it was
# stopped) lets go within moments; one still holding it then is a fault.
BUSY_PATIENCE = 30.0


def unmount(directory, timeout=SETUP_PATIENCE):
    """Unmounts `directory`, waiting out a brief hold by another process;
    a mount still held after BUSY_PATIENCE fails the case, naming the
    processes that hold something under it."""
    deadline = time.monotonic() + BUSY_PATIENCE
    while True:
        try:
            sh("umount", directory, timeout=timeout)
            return
        except RigError as e:
            if "busy" not in e.stderr or time.monotonic() > deadline:
                e.stderr += holders(directory)
                raise
        time.sleep(0.2)


def holders(directory):
    """What each process holds under `directory` (descriptors, working and
    root directories), as lines for a failure."""
    lines = []
    inside = os.path.join(os.path.realpath(directory), "")
    for pid in filter(str.isdigit, os.listdir("/proc")):
        names = []
        for link in ("cwd", "root"):
            names.append(os.path.join("/proc", pid, link))
        try:
            fds = os.path.join("/proc", pid, "fd")
            names += [os.path.join(fds, fd) for fd in os.listdir(fds)]
        except OSError:
            continue
        for name in names:
            try:
                held = os.readlink(name)
            except OSError:
                continue
            if os.path.join(held, "").startswith(inside):
                lines.append(f"\nheld by pid {pid} ({name}): {held}")
    return "".join(lines) or "\nno process holds anything under it"


def tmpfs(directory, size, *options):
    """A tmpfs of `size` ("8m") at `directory` for the block, with more of
    mount's -o `options` ("mode=0755"): memory, which nothing drops."""
    return mounted("ravelmark-test", directory, "-t", "tmpfs", "-o",
                   ",".join([f"size={size}", *options]))
