"""What the sweep and compare share at run time, installed with the sweep:
the span, a cached scratch file, dropping a target's cached pages before a
pass, ravelmark's own figure read from what it prints, and the entry every
script runs through (one-line errors, signals that clean up)."""

import argparse
import contextlib
import ctypes
import ctypes.util
import mmap
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile

SPAN = 104857600
MIB = 1048576
# Cached pages of the span that a pass may find and still give the device's
# figure: 1 MiB of 100 MiB moves a rate by 1 % at most.
NEGLIGIBLE_BYTES = SPAN // 100


class Failure(Exception):
    """A tool did not run as it should: the benchmark stops."""


class Interrupted(BaseException):
    """A signal that ends the run; raised where the script is, so that every
    context manager on the way out cleans up what it made."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def one_line(text):
    return " ".join(str(text).split())


def shown(text):
    """A name as the user typed it, for a terminal, a title or a CSV: bytes
    that are not UTF-8 (which Python keeps as surrogates) become U+FFFD."""
    return os.fsencode(text).decode("utf-8", "replace")


def progress(text):
    """A line on standard error while a long run goes on."""
    print(text, file=sys.stderr, flush=True)


class Parser(argparse.ArgumentParser):
    """argparse whose usage errors are one line and exit status 2."""

    def error(self, message):
        print(f"{self.prog}: {one_line(message)} (see --help)",
              file=sys.stderr)
        sys.exit(2)


def _interrupted(signum, _frame):
    # Once: the cleanup that follows is not to be cut short by a second one.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_IGN)
    raise Interrupted(signum)


def entry(main):
    """Runs main() as a script's whole life: SIGINT, SIGTERM and SIGHUP
    unwind it as an exception (the rig and the scratch files are removed on
    the way) and end it with 128 + the signal; a failure is one line on
    standard error and exit status 1. Usage errors are the Parser's."""
    prog = os.path.basename(sys.argv[0])
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, _interrupted)
    try:
        status = main()
        sys.stdout.flush()
    except Interrupted as interruption:
        name = signal.Signals(interruption.signum).name
        print(f"{prog}: stopped by {name}; removed what it had set up",
              file=sys.stderr)
        status = 128 + interruption.signum
    except KeyboardInterrupt:
        # Before the handlers were in place.
        status = 128 + signal.SIGINT
    except BrokenPipeError:
        # Whoever read the output went away: nothing left to tell them.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 1
    except (Failure, OSError) as failure:
        print(f"{prog}: {shown(one_line(failure))}", file=sys.stderr)
        status = 1
    sys.exit(status)


def output_of(command):
    done = subprocess.run(command, capture_output=True, text=True,
                          errors="replace", stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        said = one_line(done.stderr or done.stdout) or "nothing"
        raise Failure(f"{shown(' '.join(command))} exited "
                      f"{done.returncode}: {said}")
    return done.stdout, done.stderr


def ravelmark_command(tool, target, kib, test_type):
    return [tool, target, test_type, "-b", str(kib)]


def ravelmark(tool, target, kib, test_type):
    """The rate ravelmark printed, in MiB/s."""
    command = ravelmark_command(tool, target, kib, test_type)
    out, _ = output_of(command)
    match = re.search(r"^test completed, speed: ([0-9.]+) mb/s$", out, re.M)
    if not match:
        raise Failure(f"{shown(' '.join(command))} printed "
                      f"{one_line(out)!r}")
    return float(match.group(1))


@contextlib.contextmanager
def cached_file():
    """A 100 MiB file of random bytes, read once so that it is cached."""
    with tempfile.TemporaryDirectory(prefix="ravelmark-bench-") as scratch:
        path = os.path.join(scratch, "cached.img")
        with open(path, "wb") as f:
            for _ in range(SPAN // MIB):
                f.write(os.urandom(MIB))
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
        yield path


# A block device as /sys describes it.

def sys_block_dir(path):
    """/sys/class/block/NAME of a block device node, or None for anything
    else (found by its device number: the node's own name may be a link such
    as /dev/disk/by-id/...)."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    if not stat.S_ISBLK(status.st_mode):
        return None
    number = f"{os.major(status.st_rdev)}:{os.minor(status.st_rdev)}"
    name = os.path.basename(os.path.realpath(f"/sys/dev/block/{number}"))
    directory = f"/sys/class/block/{name}"
    return directory if os.path.isdir(directory) else None


def sys_value(directory, name):
    try:
        with open(os.path.join(directory, name)) as f:
            return f.read().strip()
    except OSError:
        return ""


def whole_disk(directory):
    """The disk of a partition's /sys directory (its parent), else itself."""
    if os.path.exists(os.path.join(directory, "partition")):
        return os.path.dirname(os.path.realpath(directory))
    return directory


# The cache of a target and of everything beneath it.

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                       ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]


def cache_layers(target):
    """Where a pass over `target`'s span may find cached pages: the target,
    then for a partition its disk, for a loop device its backing file, and
    so on down. Each layer is (path, offset of the span in it)."""
    layers = [(target, 0)]
    while True:
        path, offset = layers[-1]
        directory = sys_block_dir(path)
        if directory is None:
            return layers
        if os.path.exists(os.path.join(directory, "partition")):
            disk = whole_disk(directory)
            start = int(sys_value(directory, "start") or 0) * 512
            layers.append((f"/dev/{os.path.basename(disk)}", offset + start))
            continue
        backing = sys_value(directory, "loop/backing_file")
        if not backing:
            return layers
        loop_offset = int(sys_value(directory, "loop/offset") or 0)
        layers.append((backing, offset + loop_offset))


def resident_bytes(path, offset=0):
    """How many bytes of the span at `offset` in `path` are in the page
    cache, by mincore over a mapping of it."""
    fd = os.open(path, os.O_RDONLY)
    try:
        aligned = offset - offset % mmap.PAGESIZE
        end = min(offset + SPAN, os.lseek(fd, 0, os.SEEK_END))
        if end <= offset:
            return 0
        length = end - aligned
        address = _libc.mmap(None, length, mmap.PROT_READ, mmap.MAP_SHARED,
                             fd, aligned)
        if address in (None, ctypes.c_void_p(-1).value):
            raise Failure(f"cannot map {shown(path)}: "
                          f"{os.strerror(ctypes.get_errno())}")
        try:
            pages = ctypes.create_string_buffer(
                (length + mmap.PAGESIZE - 1) // mmap.PAGESIZE)
            if _libc.mincore(address, length, pages) != 0:
                raise Failure(f"mincore {shown(path)}: "
                              f"{os.strerror(ctypes.get_errno())}")
        finally:
            _libc.munmap(address, length)
        return sum(byte & 1 for byte in pages.raw) * mmap.PAGESIZE
    finally:
        os.close(fd)


def drop_cached_pages(target):
    """Drops the cached pages of the target's span, and of every layer
    beneath it (a partition's disk, a loop device's backing file), so that
    the next pass reads the device. Each layer's dirty pages are written
    back, then POSIX_FADV_DONTNEED over the span. Pages a mounted
    filesystem holds (its metadata) stay; up to NEGLIGIBLE_BYTES of them are
    left alone. Beyond that the whole system's page cache is dropped (root
    only, and said on standard error). Returns the most bytes of the span
    still cached in any layer; raises Failure where too many stay."""
    layers = cache_layers(target)
    for path, offset in layers:
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError as e:
            raise Failure(f"cannot open {shown(path)} to drop its cached "
                          f"pages: {e.strerror}")
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, offset, SPAN, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)

    def left():
        return {path: resident_bytes(path, offset) for path, offset in layers}

    resident = left()
    if max(resident.values()) <= NEGLIGIBLE_BYTES:
        return max(resident.values())
    held = ", ".join(f"{shown(path)} ({size // 1024} KiB)"
                     for path, size in resident.items()
                     if size > NEGLIGIBLE_BYTES)
    if os.geteuid() != 0:
        raise Failure(f"{held} stays cached after the drop and only root can "
                      "drop the system's page cache; run as root, or pass "
                      "--cached to measure the cache instead")
    progress(f"{held} stays cached after the drop: dropping the whole "
             "system's page cache")
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("1")
    resident = left()
    if max(resident.values()) > NEGLIGIBLE_BYTES:
        held = ", ".join(f"{shown(path)} ({size // 1024} KiB)"
                         for path, size in resident.items()
                         if size > NEGLIGIBLE_BYTES)
        raise Failure(f"cannot drop the cached pages of {held}")
    return max(resident.values())


CACHE_NOTE = ("a regular file, a device held open elsewhere (mounted, or "
              "open in another process) and a loop device's backing file "
              "keep their cached pages between passes; a block device that "
              "nothing else holds open loses them at its last close")


def mount_of(device_number):
    """The filesystem type of the last mount of a device number, from the
    mount table."""
    kind = ""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[2] == device_number and " - " in line:
                kind = line.split(" - ", 1)[1].split()[0]
    return kind


def describe(target):
    """What explains a target's figure, from /sys and the mount table: its
    size, the disk's identity (no serial), sector sizes, readahead, the I/O
    scheduler; for a file, its filesystem and that filesystem's block
    size."""
    facts = {}
    status = os.stat(target)
    directory = sys_block_dir(target)
    if directory is None:
        facts["kind"] = "file"
        facts["bytes"] = status.st_size
        number = f"{os.major(status.st_dev)}:{os.minor(status.st_dev)}"
        facts["filesystem"] = mount_of(number)
        facts["filesystem_block_size"] = os.statvfs(target).f_bsize
        found = os.path.realpath(f"/sys/dev/block/{number}")
        directory = found if os.path.isdir(found) else None
    else:
        is_partition = os.path.exists(os.path.join(directory, "partition"))
        facts["kind"] = "partition" if is_partition else "block device"
        fd = os.open(target, os.O_RDONLY)
        try:
            facts["bytes"] = os.lseek(fd, 0, os.SEEK_END)
        finally:
            os.close(fd)
        number = f"{os.major(status.st_rdev)}:{os.minor(status.st_rdev)}"
        mounted = mount_of(number)
        if mounted:
            facts["mounted"] = mounted
    if directory is None:
        return facts
    disk = whole_disk(directory)
    facts["device"] = os.path.basename(directory)
    for key, name in [("vendor", "device/vendor"), ("model", "device/model"),
                      ("rotational", "queue/rotational"),
                      ("logical_block_size", "queue/logical_block_size"),
                      ("physical_block_size", "queue/physical_block_size"),
                      ("read_ahead_kb", "queue/read_ahead_kb"),
                      ("scheduler", "queue/scheduler")]:
        facts[key] = sys_value(disk, name)
    chosen = re.search(r"\[([^]]*)\]", facts["scheduler"])
    if chosen:
        facts["scheduler"] = chosen.group(1)
    backing = sys_value(disk, "loop/backing_file")
    if backing:
        facts["loop_backing_file"] = backing
        facts["loop_direct_io"] = sys_value(disk, "loop/dio")
    return facts
