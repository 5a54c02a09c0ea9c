"""Another user, and root without the privileges of the whole system."""

import contextlib
import os
import shutil
import subprocess
import tempfile

from ravelmark_bench.rig import Unavailable

from support.needs import MachineKind
from support.programs import find_program

AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# Root in a user namespace of its own: no capability over files whose owner
# it does not map.
IN_A_USER_NAMESPACE = ["unshare", "--user", "--map-root-user"]


@contextlib.contextmanager
def runnable_by_any_user(*paths):
    """The programs (files, or directories of them) at `paths` copied, by
    their names, into a directory of their own where any user can run
    them: the tree they come from may lie where only its owner can look
    (root's home is 0700). Yields the directory, which a case may also
    keep its files in; it goes when the block ends."""
    directory = tempfile.mkdtemp(prefix="ravelmark-user-", dir="/tmp")
    try:
        os.chmod(directory, 0o755)
        for path in paths:
            copy = os.path.join(directory, os.path.basename(path))
            if os.path.isdir(path):
                shutil.copytree(path, copy, ignore=shutil.ignore_patterns(
                    "__pycache__"))
            else:
                shutil.copy(path, copy)
        yield directory
    finally:
        shutil.rmtree(directory)


def chrooted():
    """Whether this process runs below a root of its own, as Debian's
    ischroot tells (init's root, which it compares with ours, is hidden from
    a process without the privilege to trace init)."""
    program = find_program("ischroot")
    return program is not None and subprocess.run(
        [program], stdin=subprocess.DEVNULL,
        capture_output=True).returncode == 0


def need_user_namespace():
    """Where IN_A_USER_NAMESPACE cannot start, the case cannot run: the
    kernel makes none for a process in a chroot, whoever it is; anywhere
    else, a refusal is the machine's set-up, which CI must not have."""
    done = subprocess.run(IN_A_USER_NAMESPACE + ["true"],
                          stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)
    if done.returncode == 0:
        return
    if chrooted():
        raise MachineKind("in a chroot, the kernel makes no user namespace")
    raise Unavailable(f"no user namespace here: {done.stderr.strip()}")
