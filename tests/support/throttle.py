"""A block device whose reads run at a set rate, and whose figures are the
device's: a loop device over a file of data on the machine's own disk, its
reads held back by a cgroup of its own (the block I/O controller of cgroup
v1, or io.max of v2) for what runs under its prefix. The nbd rig is behind
FUSE, whose other side may cache: its figures are never the device's."""

import contextlib
import itertools
import os

from ravelmark_bench.rig import Unavailable, loop_device

from support import MIB
from support.files import filled

V1 = "/sys/fs/cgroup/blkio"
V2 = "/sys/fs/cgroup"
NAMES = itertools.count(1)


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _group():
    """A new cgroup's directory and the file and line format that throttle
    a device's reads in it; Unavailable where neither version can."""
    name = f"ravelmark-test-{os.getpid()}-{next(NAMES)}"
    if os.path.exists(os.path.join(V1, "blkio.throttle.read_bps_device")):
        directory = os.path.join(V1, name)
        os.mkdir(directory)
        return directory, "blkio.throttle.read_bps_device", "{} {}"
    try:
        with open(os.path.join(V2, "cgroup.controllers")) as f:
            controllers = f.read().split()
        if "io" not in controllers:
            raise Unavailable("cgroup v2 has no io controller here")
        _write(os.path.join(V2, "cgroup.subtree_control"), "+io")
        directory = os.path.join(V2, name)
        os.mkdir(directory)
    except OSError as e:
        raise Unavailable(f"no cgroup can throttle a device's reads: {e}")
    return directory, "io.max", "{} rbps={}"


@contextlib.contextmanager
def throttled_loop_device(image, mib_s, size=128 * MIB):
    """A loop device over `image`, made a file of `size` bytes of data,
    its reads throttled to `mib_s` MiB/s for what runs under the prefix:
    (the device, the prefix, set_rate(mib_s))."""
    filled(image, size)
    with loop_device(image) as device:
        number = os.stat(device).st_rdev
        key = f"{os.major(number)}:{os.minor(number)}"
        directory, control, line = _group()

        def set_rate(rate):
            _write(os.path.join(directory, control),
                   line.format(key, int(rate * MIB)))

        try:
            set_rate(mib_s)
            procs = os.path.join(directory, "cgroup.procs")
            yield device, ["sh", "-c", f'echo $$ > {procs} && exec "$@"',
                           "sh"], set_rate
        finally:
            # Whatever ran under the prefix has ended: the group is empty.
            os.rmdir(directory)
