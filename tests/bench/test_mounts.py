"""How a case lets go of its mounts (support.mounts.unmount): a mount that
another process holds for a moment after the case is done with it is
unmounted once that process lets go; one held for good fails the case,
naming the process."""

import os
import subprocess
import sys

import pytest

from support import mounts
from support.needs import needs_programs, needs_root
from support.programs import RigError, sh


def holder(path, seconds):
    """A process that holds `path` open for `seconds`, started once it
    holds it."""
    process = subprocess.Popen(
        [sys.executable, "-s", "-E", "-c",
         "import os, sys, time\n"
         "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
         "print('held', flush=True)\n"
         "time.sleep(float(sys.argv[2]))\n", path, str(seconds)],
        stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "held\n"
    return process


@needs_root
@needs_programs("mount", "umount")
@pytest.mark.parametrize("held, patience, unmounted", [
    # Another process still reads a file there for a second: let go, and
    # the mount goes.
    (1.0, 30.0, True),
    # Held past the patience: the case fails and says who holds it.
    (60.0, 1.0, False),
], ids=["held a moment", "held for good"])
def test_a_held_mount_is_unmounted_once_let_go(scratch, monkeypatch, held,
                                               patience, unmounted):
    directory = os.path.join(scratch, "m")
    os.mkdir(directory)
    sh("mount", "-t", "tmpfs", "-o", "size=1m", "ravelmark-test", directory)
    with open(os.path.join(directory, "f"), "w") as f:
        f.write("x")
    process = holder(os.path.join(directory, "f"), held)
    monkeypatch.setattr(mounts, "BUSY_PATIENCE", patience)
    try:
        if unmounted:
            mounts.unmount(directory)
        else:
            with pytest.raises(RigError) as failure:
                mounts.unmount(directory)
            assert f"held by pid {process.pid} " in str(failure.value), \
                str(failure.value)
    finally:
        process.kill()
        process.wait()
        if os.path.ismount(directory):
            sh("umount", directory)
    assert not os.path.ismount(directory)
