"""The rig, never installed: a throttled nbdkit disk behind FUSE, loop
devices over files, and the rate such a disk is configured to, which
compare makes its targets of at run time, and the commands the test
suites set a disk up with."""

import collections
import contextlib
import ctypes
import fcntl
import os
import re
import shutil
import stat
import statistics
import subprocess
import time

from .children import completed, end_tree, start
from .drop import drop_cached_pages
from .environment import scratch_directory
from .failures import Failure
from .layers import layers_under
from .signals import signals_deferred
from .sysfs import sys_text
from .text import one_line
from .units import MIB, SPAN

# How far a figure may stray from an independent timing of the same target.
TOLERANCE = 0.05
# The largest request nbdkit's rate filter is handed: the blocksize filter
# in front of it splits whatever FUSE or a loop device sends into pieces no
# larger.
LARGEST_REQUEST = MIB


class Unavailable(Failure):
    """A target cannot be set up on this machine."""


# Where the system keeps the programs that set up disks, which an ordinary
# user's PATH often lacks although they run for that user too.
SYSTEM_PROGRAMS = "/usr/sbin:/sbin"


def find_program(name):
    """A program's path, from PATH and then the system directories."""
    search = os.environ.get("PATH", os.defpath) + ":" + SYSTEM_PROGRAMS
    return shutil.which(name, path=search)


class RigError(subprocess.CalledProcessError):
    """A command of the rig failed; it shows what the command printed."""

    def __str__(self):
        return (f"{' '.join(self.cmd)} exited {self.returncode}: "
                f"{self.stderr.strip() or self.stdout.strip()}")


# A command that sets a disk up and has not ended by then hangs.
SETUP_PATIENCE = 300


def sh(*args, timeout=SETUP_PATIENCE):
    """Runs a command that sets a disk up for a case (mkfs, mount, truncate,
    ...); its own error output is in the failure. Its standard output."""
    program = find_program(args[0]) or args[0]
    done = subprocess.run((program,) + args[1:], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL,
                          timeout=timeout)
    if done.returncode != 0:
        raise RigError(done.returncode, args, done.stdout, done.stderr)
    return done.stdout.strip()


@contextlib.contextmanager
def mounted(device, directory, *options, kind=None, timeout=SETUP_PATIENCE):
    """`device` mounted at `directory` with mount's `options`, made a
    filesystem of `kind` first where one is given, and unmounted when the
    block ends (an unmount that fails fails the case). A mount this machine
    refuses is Unavailable."""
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
        with open(messages, "w") as log, signals_deferred():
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
    with open(partial, "w") as f:
        f.write(f"{rate}\n")
    os.replace(partial, rate_file)


def dd_read_rate(target, kib=1024, prefix=()):
    """The rate in MiB/s at which a plain dd reads the first 100 MiB of
    `target` (or all it has) in blocks of `kib` KiB, its cached pages
    dropped first in every layer under it: an independent timing of the
    target, to judge a figure of the same run by. The time is the whole dd
    process's, as this side's clock sees it. `prefix` runs dd (the strace
    the pass it judges runs under). The block size is the pass's: the start
    each pass pays under a file in layers differs with it (two loop devices
    deep, on an idle machine, 40 MiB/s for 64 KiB reads, 37 for 1 MiB)."""
    return _dd_rate(target, ["of=/dev/null"], "read", kib, prefix)


def dd_rewrite_rate(target, kib=1024, prefix=()):
    """The rate in MiB/s at which a plain dd reads each block of `kib` KiB
    of the first 100 MiB of `target` and writes it back in place, flushed
    to the device before it ends (conv=fdatasync), timed as dd_read_rate()
    times a read."""
    return _dd_rate(target, [f"of={target}", "conv=notrunc,fdatasync"],
                    "rewrite", kib, prefix)


def _dd_rate(target, arguments, what, kib, prefix):
    drop_cached_pages(target)
    start = time.monotonic()
    done = subprocess.run([*prefix, "dd", f"if={target}", f"bs={kib}K",
                           f"count={SPAN // (kib * 1024)}", "iflag=fullblock",
                           *arguments],
                          stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=dict(os.environ, LC_ALL="C"))
    elapsed = time.monotonic() - start
    copied = re.search(r"^(\d+) bytes", done.stderr, re.M)
    if done.returncode != 0 or not copied or int(copied.group(1)) == 0:
        raise Failure(f"dd cannot {what} {target}: {one_line(done.stderr)}")
    return int(copied.group(1)) / MIB / elapsed


def check_rate(figure, oracles, rate, what, shown=""):
    """Fails unless `figure` lies within TOLERANCE of the mean of `oracles`,
    dd_read_rate's timings of the same target in the same run, taken
    around it: a slow rig or a busy machine slows both alike. Where dd
    itself reads below half the configured `rate`, the rig is at fault,
    not the figure, and the failure says so (`rate` None: a rewrite, which
    moves each byte twice, has no such floor). `shown` follows the
    failure's first line: what the run needs to be understood."""
    oracle = statistics.fmean(oracles)
    timings = ", ".join(f"{o:.2f}" for o in oracles)
    set_to = ""
    if rate is not None:
        configured = configured_mib_s(rate)
        set_to = f" (set to {configured:.2f})"
        if oracle < configured / 2:
            raise AssertionError(
                f"the rig is off, not the tool: dd read {what} at {timings} "
                f"MiB/s, set to {configured:.2f} ({figure:.2f} measured)"
                + shown)
    if abs(figure / oracle - 1) > TOLERANCE:
        raise AssertionError(
            f"{what}: {figure:.2f} MiB/s, where dd read the same target at "
            f"{timings} MiB/s in the same run{set_to}" + shown)


# What a measure() of beside_dd() gives: {block size in KiB: the figure to
# judge at it}, the text that shows each pass it ran (its figure and its
# process's time), and whatever the case goes on to check.
Timed = collections.namedtuple("Timed", "figures shown result",
                               defaults=("", None))
# How often beside_dd() measures a pass the rig did not hold steady over.
TRIES = 3


def beside_dd(measure, target, what, sizes=(1024,), oracle=dd_read_rate,
              prefix=(), disk=None):
    """Runs measure(before) between two of `oracle`'s timings (dd_read_rate
    or dd_rewrite_rate) of `target` at each block size of `sizes`, under
    the `prefix` the pass runs under, so that the pass is judged by the rig
    as it was right then; `before` is {kib: dd's rate before}. Where dd's
    timings before and after a pass differ by more than TOLERANCE, the rig
    did not hold steady over it, and the pass is measured again, TRIES
    times at most; a rig that never held steady fails the case, saying so.
    Returns measure()'s Timed, {kib: dd's timings around it}, and the text
    that shows every try (each pass, dd's timings, the machine's load) and
    the rig's log: nbdkit's messages of `disk`, the nbd file under
    `target` where not given."""
    tries = []
    for _ in range(TRIES):
        before = {kib: oracle(target, kib, prefix) for kib in sizes}
        started = time.monotonic()
        timed = measure(before)
        seconds = time.monotonic() - started
        after = {kib: oracle(target, kib, prefix) for kib in sizes}
        readings = {kib: [before[kib], after[kib]] for kib in sizes}
        load = " ".join(f"{n:.2f}" for n in os.getloadavg())
        tries.append(
            f"try {len(tries) + 1}: dd "
            + "; ".join(f"{kib} KiB {a:.2f} then {b:.2f} MiB/s"
                        for kib, (a, b) in readings.items())
            + f"; measured in {seconds:.3f} s: "
            + ", ".join(f"{kib} KiB {figure:.2f} MiB/s"
                        for kib, figure in timed.figures.items())
            + f"; load {load}" + (f"\n{timed.shown}" if timed.shown else ""))
        steady = all(max(pair) / min(pair) - 1 <= TOLERANCE
                     for pair in readings.values())
        if steady:
            return timed, readings, _shown(tries, target, disk)
    raise AssertionError(
        f"{what}: the rig did not hold steady over any of {TRIES} tries: dd's "
        f"timings before and after each differ by more than "
        f"{TOLERANCE * 100:.0f} %" + _shown(tries, target, disk))


def check_beside_dd(measure, target, rate, what, sizes=(1024,),
                    oracle=dd_read_rate, prefix=(), disk=None):
    """beside_dd(), then check_rate() of each figure measure() gave against
    dd's timings at its block size around it; the Timed's result."""
    timed, readings, shown = beside_dd(measure, target, what, sizes, oracle,
                                       prefix, disk)
    for kib, figure in timed.figures.items():
        check_rate(figure, readings[kib], rate, f"{what}, {kib} KiB", shown)
    return timed.result


def _shown(tries, target, disk):
    """Every try of beside_dd() and the rig's log, as lines that follow a
    failure's first."""
    if disk is None:
        disk = next((layer.path for layer in layers_under(target)
                     if layer.path.endswith(f"{os.sep}mnt{os.sep}nbd")),
                    None)
    log = "no nbd file under the target: no rig log"
    if disk is not None:
        path = os.path.join(os.path.dirname(os.path.dirname(disk)),
                            "nbdfuse.log")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            text = None
        log = (f"the rig's log ({path}): "
               + ("not there" if text is None else text.strip() or "empty"))
    return "".join(f"\n{line}" for line in tries) + f"\n{log}"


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


class BlkpgPartition(ctypes.Structure):
    _fields_ = [("start", ctypes.c_longlong), ("length", ctypes.c_longlong),
                ("pno", ctypes.c_int), ("devname", ctypes.c_char * 64),
                ("volname", ctypes.c_char * 64)]


class BlkpgArgument(ctypes.Structure):
    _fields_ = [("op", ctypes.c_int), ("flags", ctypes.c_int),
                ("datalen", ctypes.c_int), ("data", ctypes.c_void_p)]


BLKPG = 0x1269
BLKPG_ADD_PARTITION = 1


def add_partition(device, number, start_sector, sectors):
    """Adds partition `number` of `device` as addpart does, by the kernel's
    BLKPG call, which needs no partition table: Debian 13's util-linux no
    longer ships addpart. Returns the partition's node once it is there
    (loopNpM)."""
    partition = BlkpgPartition(start_sector * 512, sectors * 512, number,
                               b"", b"")
    argument = BlkpgArgument(BLKPG_ADD_PARTITION, 0, ctypes.sizeof(partition),
                             ctypes.addressof(partition))
    fd = os.open(device, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.ioctl(fd, BLKPG, argument)
    finally:
        os.close(fd)
    node = f"{device}p{number}"
    for _ in range(100):
        if os.path.exists(node):
            return node
        time.sleep(0.05)
    raise Failure(f"{node} did not appear after its partition was added")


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
        with signals_deferred():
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


def _holders(device):
    """The processes that have `device` open, as "pid (name)"."""
    try:
        number = os.stat(device).st_rdev
    except OSError:
        return []
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                status = os.stat(f"/proc/{pid}/fd/{fd}")
                if stat.S_ISBLK(status.st_mode) and \
                        status.st_rdev == number:
                    with open(f"/proc/{pid}/comm") as f:
                        found.append(f"{pid} ({f.read().strip()})")
                    break
        except OSError:
            continue
    return found


@contextlib.contextmanager
def throttled_block_device(rate):
    """A loop device over the throttled nbd file: its true rate is `rate`."""
    with nbd_disk(rate) as path:
        with loop_device(path) as device:
            yield device
