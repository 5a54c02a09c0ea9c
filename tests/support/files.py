"""Files of data for a case to read."""

import ctypes
import os

from support import MIB

# A megabyte of bytes with no all-zero 4 KiB block in it, at any offset: a
# span of zeros may be answered without the medium (a memory disk reads as
# zeros where nothing was written), and is not taken for a device's figure.
DATA = bytes(range(1, 256)) * 4113
# `data` for bytes of no pattern at all.
RANDOM = None


def filled(path, size=None, data=DATA):
    """`path` made a file of `size` bytes, or written over whole where
    `size` is None (a device, the nbd file), with `data` repeated (RANDOM:
    fresh random bytes) and written through to its device, with no holes:
    a hole is read without the device. Returns `path`."""
    flags = os.O_WRONLY | os.O_CLOEXEC
    if size is not None:
        flags |= os.O_CREAT | os.O_TRUNC
    fd = os.open(path, flags, 0o644)
    try:
        if size is None:
            size = os.lseek(fd, 0, os.SEEK_END)
        done = 0
        while done < size:
            if data is RANDOM:
                chunk = os.urandom(min(MIB, size - done))
            else:
                # Whole copies of `data`, so that each write begins one.
                repeats = max(1, MIB // len(data))
                chunk = (data * repeats)[:size - done]
            done += os.pwrite(fd, chunk, done)
        os.fsync(fd)
    finally:
        os.close(fd)
    return path


_libc = ctypes.CDLL(None, use_errno=True)


def written_back(path):
    """Every dirty page of the filesystem that holds `path` written to its
    device (syncfs), and no other filesystem's: a whole-system sync would
    start the write-back of whatever else is being written, a second CI
    run's timed pass beside this one."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.syncfs(fd) != 0:
            number = ctypes.get_errno()
            raise OSError(number, f"syncfs {path}: {os.strerror(number)}")
    finally:
        os.close(fd)


def new_directory(parent, name):
    """The directory `name` made in `parent`; its path."""
    path = os.path.join(parent, name)
    os.mkdir(path)
    return path
