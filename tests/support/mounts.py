"""Mounts a case makes, each gone when its block ends."""

import contextlib
import os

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
        sh("umount", directory, timeout=timeout)


def tmpfs(directory, size, *options):
    """A tmpfs of `size` ("8m") at `directory` for the block, with more of
    mount's -o `options` ("mode=0755"): memory, which nothing drops."""
    return mounted("ravelmark-test", directory, "-t", "tmpfs", "-o",
                   ",".join([f"size={size}", *options]))
