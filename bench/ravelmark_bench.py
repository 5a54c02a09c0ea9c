"""What the benchmark scripts share: the span, a cached scratch file, the
throttled nbd disk and the loop device over it, dropping a target's cached
pages before a pass, and ravelmark's own figure read from what it prints."""

import contextlib
import ctypes
import ctypes.util
import mmap
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SPAN = 104857600
MIB = 1048576


class Failure(Exception):
    """A tool did not run as it should: the benchmark stops."""


class Unavailable(Exception):
    """A target cannot be set up on this machine."""


def progress(text):
    """A line on standard error while a long run goes on."""
    print(text, file=sys.stderr, flush=True)


def output_of(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"{command[0]} exited {done.returncode}: {done.stderr}")
    return done.stdout, done.stderr


def ravelmark_command(tool, target, kib, test_type):
    return [tool, target, test_type, "-b", str(kib)]


def ravelmark(tool, target, kib, test_type):
    """The rate ravelmark printed, in MiB/s."""
    out, _ = output_of(ravelmark_command(tool, target, kib, test_type))
    match = re.search(r"^test completed, speed: ([0-9.]+) mb/s$", out, re.M)
    if not match:
        raise Failure(f"ravelmark {target} {test_type} -b {kib} printed {out!r}")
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


def configured_mib_s(rate):
    """nbdkit's rate in bits per second ("800M": binary multiples) as MiB/s."""
    match = re.fullmatch(r"(\d+)([KMG]?)", rate)
    if not match:
        raise Failure(f"cannot read the rate {rate!r}")
    bits = int(match.group(1)) * 1024 ** " KMG".index(match.group(2) or " ")
    return bits / 8 / MIB


def is_mounted(directory):
    """From the mount table, so that a FUSE mount whose server died (which
    os.path.ismount cannot stat) still counts and is unmounted."""
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == directory for line in f)


@contextlib.contextmanager
def nbd_file(nbdkit_arguments, directory):
    """An nbdkit server of `nbdkit_arguments` behind nbdfuse: the file
    `directory`/mnt/nbd, with the server's messages in
    `directory`/nbdfuse.log. Yields the file and the nbdfuse process."""
    for program in ["nbdkit", "nbdfuse", "fusermount3"]:
        if shutil.which(program) is None:
            raise Unavailable(f"{program} is not installed")
    if not os.path.exists("/dev/fuse"):
        raise Unavailable("/dev/fuse is not available")
    mount = os.path.join(directory, "mnt")
    os.mkdir(mount)
    messages = os.path.join(directory, "nbdfuse.log")
    # A file rather than a pipe: nobody reads it while the server runs.
    with open(messages, "w") as log:
        fuse = subprocess.Popen(
            ["nbdfuse", mount, "--command", "nbdkit", "-s"] + nbdkit_arguments,
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    path = os.path.join(mount, "nbd")
    try:
        for _ in range(200):
            if os.path.exists(path) or fuse.poll() is not None:
                break
            time.sleep(0.05)
        if not os.path.exists(path):
            with open(messages) as log:
                raise Unavailable("nbdfuse did not come up: " +
                                  " ".join(log.read().split()))
        yield path, fuse
    finally:
        if is_mounted(mount):
            done = subprocess.run(["fusermount3", "-u", mount],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                fuse.kill()
                fuse.wait()
                raise Failure(f"cannot unmount {mount}: {done.stderr}")
        try:
            fuse.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fuse.kill()
            fuse.wait()
            raise Failure("nbdfuse did not end after its unmount")


@contextlib.contextmanager
def nbd_disk(rate):
    """A 128 MiB nbdkit memory disk, rate-limited, as a file through FUSE."""
    with tempfile.TemporaryDirectory(prefix="ravelmark-nbd-") as directory:
        with nbd_file(["--filter=rate", "memory", "128M", f"rate={rate}",
                       # A bucket that refills while a tool starts up would
                       # give the slower starter a burst the others do not
                       # get.
                       "burstiness=0.01"], directory) as (path, _):
            yield path


@contextlib.contextmanager
def loop_device(path):
    """A loop device over `path`: a real block device with its own cache."""
    if os.geteuid() != 0:
        raise Unavailable("a loop device needs root")
    if shutil.which("losetup") is None:
        raise Unavailable("losetup is not installed")
    done = subprocess.run(["losetup", "--find", "--show", path],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise Unavailable(f"no loop device: {done.stderr.strip()}")
    device = done.stdout.strip()
    try:
        yield device
    finally:
        done = subprocess.run(["losetup", "--detach", device],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise Failure(f"cannot detach {device}: {done.stderr}")


@contextlib.contextmanager
def throttled_block_device(rate):
    """A loop device over the throttled nbd file: its true rate is `rate`."""
    with nbd_disk(rate) as path:
        with loop_device(path) as device:
            yield device


# The cache of a target and of everything beneath it.

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                       ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]


def cache_layers(target):
    """The target, then what a loop device reads from, down to a file."""
    layers = [target]
    while True:
        name = os.path.basename(os.path.realpath(layers[-1]))
        backing = f"/sys/block/{name}/loop/backing_file"
        if not os.path.exists(backing):
            return layers
        with open(backing) as f:
            layers.append(f.read().strip())


def resident_bytes(path):
    """How many bytes of the first span of `path` are in the page cache,
    by mincore over a mapping of it."""
    fd = os.open(path, os.O_RDONLY)
    try:
        span = min(SPAN, os.lseek(fd, 0, os.SEEK_END))
        if span == 0:
            return 0
        address = _libc.mmap(None, span, mmap.PROT_READ, mmap.MAP_SHARED, fd,
                             0)
        if address in (None, ctypes.c_void_p(-1).value):
            raise Failure(f"cannot map {path}: "
                          f"{os.strerror(ctypes.get_errno())}")
        try:
            pages = ctypes.create_string_buffer(
                (span + mmap.PAGESIZE - 1) // mmap.PAGESIZE)
            if _libc.mincore(address, span, pages) != 0:
                raise Failure(f"mincore {path}: "
                              f"{os.strerror(ctypes.get_errno())}")
        finally:
            _libc.munmap(address, span)
        return sum(byte & 1 for byte in pages.raw) * mmap.PAGESIZE
    finally:
        os.close(fd)


def drop_cached_pages(target):
    """Drops the cached pages of the target's first span, and of every file
    a loop device reads it from, so that the next pass reads the device.
    The narrowest means first: each layer's dirty pages written back, then
    POSIX_FADV_DONTNEED on it. Checked with mincore; where pages are left,
    the system's page cache is dropped whole (root only). Returns the means
    that worked; raises Failure where none did."""
    layers = cache_layers(target)
    for path in layers:
        try:
            fd = os.open(path, os.O_RDONLY)
        except OSError as e:
            raise Failure(f"cannot open {path} to drop its cached pages: {e}")
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
    left = [path for path in layers if resident_bytes(path) > 0]
    if not left:
        return "fadvise"
    if os.geteuid() != 0:
        raise Failure(f"{', '.join(left)} still has cached pages and only "
                      "root can drop the system's page cache; run as root, "
                      "or pass --cached to measure the cache instead")
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("1")
    left = [path for path in layers if resident_bytes(path) > 0]
    if left:
        raise Failure(f"cannot drop the cached pages of {', '.join(left)}")
    return "drop_caches"
