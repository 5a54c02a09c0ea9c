"""The rig, never installed: a throttled nbdkit disk behind FUSE, loop
devices over files, and the rate such a disk is configured to, which
compare makes its targets of at run time and the test suites take their
devices from."""

import contextlib
import fcntl
import os
import re
import shutil
import stat
import subprocess
import time

from .children import completed, end_tree, start
from .environment import scratch_directory
from .failures import Failure
from .signals import signals_deferred
from .sysfs import sys_text
from .text import one_line
from .units import MIB

# The largest request nbdkit's rate filter is handed: the blocksize filter
# in front of it splits whatever FUSE or a loop device sends into pieces no
# larger.
LARGEST_REQUEST = MIB

# How the rig makes a file of its own: new, through no link.
_NEW_FILE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


class Unavailable(Failure):
    """A target cannot be set up on this machine."""


def configured_mib_s(rate):
    """nbdkit's rate in bits per second ("800M": binary multiples) as MiB/s."""
    match = re.fullmatch(r"(\d+)([KMG]?)", rate)
    if not match or int(match.group(1)) == 0:
        raise Failure(f"cannot read the rate {rate!r}: a whole number of "
                      "bits per second, with K, M or G")
    bits = int(match.group(1)) * 1024 ** " KMG".index(match.group(2) or " ")
    return bits / 8 / MIB


def unescaped(field):
    """A mount table field as the name it stands for: the kernel writes a
    space, tab, newline and backslash in it as octal escapes (\\040 ...)."""
    return os.fsdecode(re.sub(rb"\\([0-7]{3})",
                              lambda m: bytes([int(m.group(1), 8) & 0xff]),
                              field))


def mount_points():
    """Every mount point in this process's mount table, as names."""
    with open("/proc/self/mountinfo", "rb") as f:
        return [unescaped(line.split()[4]) for line in f]


def is_mounted(directory):
    """From the mount table, so that a FUSE mount whose server died (which
    os.path.ismount cannot stat) still counts and is unmounted."""
    return directory in mount_points()


def nbd_file_unavailable():
    """Why nbd_file cannot serve a file here, or None where it can."""
    for program in ["nbdkit", "nbdfuse", "fusermount3"]:
        if shutil.which(program) is None:
            return f"{program} is not installed"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is not available"
    # Where the device is root's alone (mode 0600), FUSE refuses this
    # user, fusermount3's own mount included.
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse cannot be opened by this user"
    return None


@contextlib.contextmanager
def nbd_file(nbdkit_arguments, directory):
    """An nbdkit server of `nbdkit_arguments` behind nbdfuse: the file
    `directory`/mnt/nbd, with the server's messages in
    `directory`/nbdfuse.log. Yields the file and the nbdfuse process."""
    reason = nbd_file_unavailable()
    if reason is not None:
        raise Unavailable(reason)
    mount = os.path.join(directory, "mnt")
    os.mkdir(mount)
    messages = os.path.join(directory, "nbdfuse.log")
    # A file rather than a pipe: nobody reads it while the server runs. A
    # process group of its own: a Ctrl-C meant for the run must not end the
    # server before what uses its mount has ended and the mount is gone.
    fuse = None
    path = os.path.join(mount, "nbd")
    try:
        # Made here, never a file or link already at the name.
        with open(os.open(messages, _NEW_FILE, 0o644), "w") as log, \
                signals_deferred():
            fuse = start(["nbdfuse", mount, "--command", "nbdkit", "-s"] +
                         nbdkit_arguments, stdin=subprocess.DEVNULL,
                         stdout=log, stderr=log, process_group=0)
        for _ in range(200):
            if os.path.exists(path) or fuse.poll() is not None:
                break
            time.sleep(0.05)
        if not os.path.exists(path):
            with open(messages) as log:
                raise Unavailable("nbdfuse did not come up: " +
                                  one_line(log.read()))
        yield path, fuse
    finally:
        if fuse is not None:
            with signals_deferred():
                _unmounted(mount, fuse)


def _unmounted(mount, fuse):
    """Unmounts the rig's FUSE mount, then ends its server: a server ended
    first would leave a dead mount behind. A server still coming up is
    ended first, and the mount it may have made meanwhile removed."""
    if not is_mounted(mount):
        end_tree(fuse)
    for _ in range(50):
        if not is_mounted(mount):
            break
        done = completed(["fusermount3", "-u"] +
                         (["-z"] if fuse.poll() is not None else []) +
                         [mount], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
        if done.returncode == 0:
            break
        # A child that held the mount may still be going away.
        time.sleep(0.1)
    else:
        end_tree(fuse)
        raise Failure(f"cannot unmount {mount}: {one_line(done.stderr)}")
    try:
        fuse.wait(timeout=30)
    except subprocess.TimeoutExpired:
        end_tree(fuse)
        raise Failure("nbdfuse did not end after its unmount")
    end_tree(fuse)


def rate_limited(plugin_arguments, rate, rate_file=None, slowest=None):
    """nbdkit's arguments for the plugin of `plugin_arguments` held to
    `rate` (as configured_mib_s reads it); with `rate_file`, a rate written
    into that file while the server runs replaces it, down to `slowest` at
    the least.

    The rate filter's bucket holds `burstiness` seconds of the rate. One
    smaller than a request under-delivers: the filter sleeps for the whole
    request but refills no more than the bucket holds, so the disk ran at
    half its rate where FUSE sent 1 MiB requests into a 384 KiB bucket. The
    bucket holds one and a half of the largest request at the slowest rate
    it is set to, room for the clock's rounding, and no more: what it lets
    through at full speed after a pause (while a tool starts) is 1.5 % of a
    100 MiB pass at that rate."""
    bits_per_second = configured_mib_s(slowest or rate) * MIB * 8
    burstiness = 1.5 * LARGEST_REQUEST * 8 / bits_per_second
    return (["--filter=blocksize", "--filter=rate"] + list(plugin_arguments) +
            [f"maxdata={LARGEST_REQUEST}", f"rate={rate}",
             f"burstiness={burstiness:.6f}"] +
            ([f"rate-file={rate_file}"] if rate_file else []))


@contextlib.contextmanager
def nbd_disk(rate, size="128M", directory=None, rate_file=None,
             slowest=None):
    """An nbdkit memory disk of `size`, held to `rate`, as a file through
    FUSE: in `directory`, or in a scratch directory of its own. With
    `rate_file`, set_rate() changes the rate while it runs (see
    rate_limited())."""
    with contextlib.ExitStack() as stack:
        if directory is None:
            directory = stack.enter_context(
                scratch_directory("ravelmark-nbd-"))
        with nbd_file(rate_limited(["memory", size], rate, rate_file,
                                   slowest), directory) as (path, _):
            yield path


def set_rate(rate_file, rate):
    """The rate of a disk made with `rate_file`, from now on: written whole
    and renamed over the file, as nbdkit asks, so that it never reads half
    a number. It takes effect a moment later."""
    configured_mib_s(rate)
    partial = f"{rate_file}.partial"
    # One an earlier call left goes; a link at the name is not followed.
    with contextlib.suppress(FileNotFoundError):
        os.unlink(partial)
    with open(os.open(partial, _NEW_FILE, 0o644), "w") as f:
        f.write(f"{rate}\n")
    os.replace(partial, rate_file)


def filled_with_data(path):
    """`path` (the nbd file, or a device over it) written over, whole, with
    bytes of no all-zero block, and written through: a memory disk reads
    as zeros where nothing was written, and a span of zeros is not taken
    for the device's figure."""
    block = bytes(range(1, 256)) * 4113
    fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
    try:
        size = os.lseek(fd, 0, os.SEEK_END)
        done = 0
        while done < size:
            done += os.pwrite(fd, block[:min(MIB, size - done)], done)
        os.fsync(fd)
    finally:
        os.close(fd)
    return path


# Where loop devices are set up one at a time, machine-wide (/run is
# root's alone): two `losetup --find` at once can be handed the same free
# device, and the one that loses it still holds it open for writing a
# moment after the other has set it up, so that the tool, seeing another
# writer there, refuses a -rw pass.
SETUP_LOCK = "/run/ravelmark-rig-loop-setup.lock"


@contextlib.contextmanager
def one_loop_setup_at_a_time():
    """Held by whatever runs `losetup --find`, for as long as it runs."""
    fd = os.open(SETUP_LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW |
                 os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


@contextlib.contextmanager
def loop_device(path, options=()):
    """A loop device over `path`: a real block device with its own cache.
    `options` go to losetup (--partscan, --direct-io=on)."""
    if os.geteuid() != 0:
        raise Unavailable("a loop device needs root")
    if shutil.which("losetup") is None:
        raise Unavailable("losetup is not installed")
    device = None
    try:
        # A signal while losetup runs would leave a device nobody knows of.
        with signals_deferred(), one_loop_setup_at_a_time():
            done = completed(["losetup", "--find", "--show", *options, path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
            if done.returncode != 0:
                raise Unavailable(f"no loop device: {one_line(done.stderr)}")
            device = done.stdout.strip()
        yield device
    finally:
        if device is not None:
            with signals_deferred():
                _detached(device)


# How often, 50 ms apart, a detach looks for the device to be let go: on a
# loaded machine udev's probe of a device, or a filesystem's release of one
# it was mounted from, takes seconds (a btrfs over tmpfs took more than 5).
DETACH_POLLS = 600


def _detached(device):
    """Detaches a loop device once nothing holds it open: one still held is
    only marked to go at its last close (losetup succeeds all the same), and
    would hold its backing file, a FUSE mount say, past the detach. Every
    child that used it has ended by now; what else holds it is waited for,
    then named. The kernel lets go of the backing file when the device's
    loop directory goes; a run beside this one may have set the free device
    up again by then, over a file of its own, which is no sign of ours."""
    loop = f"/sys/block/{os.path.basename(device)}/loop"
    ours = sys_text(loop, "backing_file")
    holders = []
    for _ in range(DETACH_POLLS):
        holders = _holders(device)
        if not holders:
            break
        time.sleep(0.05)
    done = completed(["losetup", "--detach", device], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise Failure(f"cannot detach {device}: {one_line(done.stderr)}")
    for _ in range(DETACH_POLLS):
        if ours is None or sys_text(loop, "backing_file") != ours:
            return
        time.sleep(0.05)
    raise Failure(f"{device} is still in use after its detach"
                  + (f" (held by {', '.join(holders)})" if holders else ""))


def _holders(device, writing=False):
    """The processes that have `device` open (with `writing`, open for
    writing: what the tool, as root, refuses a -rw pass for), as "pid
    (name)"."""
    try:
        number = os.stat(device).st_rdev
    except OSError:
        return []
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                status = os.stat(f"/proc/{pid}/fd/{fd}")
                if not stat.S_ISBLK(status.st_mode) or \
                        status.st_rdev != number:
                    continue
                if writing and not _open_for_writing(pid, fd):
                    continue
                with open(f"/proc/{pid}/comm") as f:
                    found.append(f"{pid} ({f.read().strip()})")
                break
        except OSError:
            continue
    return found


def _open_for_writing(pid, fd):
    with open(f"/proc/{pid}/fdinfo/{fd}") as f:
        flags = re.search(r"^flags:\s*([0-7]+)", f.read(), re.M)
    # A mode that cannot be read may write.
    return flags is None or \
        int(flags.group(1), 8) & os.O_ACCMODE != os.O_RDONLY


@contextlib.contextmanager
def throttled_block_device(rate):
    """A loop device over the throttled nbd file: its true rate is `rate`."""
    with nbd_disk(rate) as path:
        with loop_device(path) as device:
            yield device
