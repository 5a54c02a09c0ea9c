"""Dropping the cached pages of every layer under a target over the span,
and checking with mincore what stayed."""

import ctypes
import ctypes.util
import errno
import mmap
import os

from .failures import Failure
from .layers import (NEVER, RANGES, WHOLE_CACHE, layers_under, open_layer,
                     size_of)
from .streams import progress
from .text import shown
from .units import NEGLIGIBLE_BYTES

# mincore over at most this much of a mapping at once.
CHUNK = 1 << 30
# The largest folio the page cache keeps, a page table's worth of pages
# (2 MiB of 4 KiB pages): a folio only part of which lies in a range is not
# dropped, so each range is dropped from and to a multiple of it, and
# checked as it is.
FOLIO = mmap.PAGESIZE * (mmap.PAGESIZE // 8)

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                       ctypes.c_int, ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]


def checkable(layer, follow=False):
    """Whether mincore tells of the layer's pages: for a file the caller
    can neither write nor owns the kernel reports every page resident,
    cached or not. `follow` for the target, which the drop opens through a
    link the user named."""
    if os.geteuid() == 0:
        return True
    try:
        if os.stat(layer.path, follow_symlinks=follow).st_uid == \
                os.geteuid():
            return True
        return os.access(layer.path, os.W_OK, effective_ids=True,
                         follow_symlinks=follow)
    except OSError:
        return False


def resident_bytes(fd, ranges):
    """How many bytes of `ranges` of an open file or device are in the page
    cache, by mincore over a mapping of each (at most CHUNK at once)."""
    total = 0
    page = mmap.PAGESIZE
    end_of_file = size_of(fd)
    for offset, length in ranges:
        end = min(offset + length, end_of_file)
        position = offset - offset % page
        while position < end:
            piece = min(CHUNK, end - position)
            address = _libc.mmap(None, piece, mmap.PROT_READ, mmap.MAP_SHARED,
                                 fd, position)
            if address in (None, ctypes.c_void_p(-1).value):
                raise Failure(f"cannot map what is to be checked: "
                              f"{os.strerror(ctypes.get_errno())}")
            try:
                pages = ctypes.create_string_buffer((piece + page - 1) // page)
                if _libc.mincore(address, piece, pages) != 0:
                    raise Failure(f"mincore: "
                                  f"{os.strerror(ctypes.get_errno())}")
            finally:
                _libc.munmap(address, piece)
            total += sum(byte & 1 for byte in pages.raw) * page
            position += piece
    return total


def drop_whole_cache():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("1")


def drop_cached_pages(target):
    """Drops the cached pages of the span in every layer under `target`
    (each layer's dirty pages written back, then POSIX_FADV_DONTNEED over
    its ranges), so that the next pass reads the device; as root also the
    whole system's page cache where a layer that it reaches cannot be
    followed (whose_figures said so). Pages a mounted filesystem holds (its
    metadata) stay; up to NEGLIGIBLE_BYTES of them are let pass, beyond
    that the whole system's page cache is dropped (root only, and said on
    standard error) unless a layer it cannot reach lies under the target.
    Returns the most bytes of the span still cached in any layer it
    checked, None where it could check none (mincore cannot tell of a file
    the caller can neither write nor owns, and says every page is there);
    raises Failure where too many stay."""
    layers = layers_under(target)
    dropped = [layer for layer in layers if layer.drop == RANGES]
    reachable = not any(layer.drop == NEVER for layer in layers)
    for layer in dropped:
        fd = open_layer(layer, follow=layer is layers[0])
        if fd is None:
            continue
        try:
            try:
                os.fsync(fd)
            except OSError as e:
                if e.errno not in (errno.EINVAL, errno.EROFS):
                    raise Failure(f"cannot write back {shown(layer.path)}: "
                                  f"{e.strerror}")
            for offset, length in layer.ranges:
                start = offset - offset % FOLIO
                end = -(-(offset + length) // FOLIO) * FOLIO
                os.posix_fadvise(fd, start, end - start,
                                 os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
    root = os.geteuid() == 0
    if reachable and root and \
            any(layer.drop == WHOLE_CACHE for layer in layers):
        drop_whole_cache()

    checked = [layer for layer in dropped
               if checkable(layer, follow=layer is layers[0])]

    def left():
        found = {}
        for layer in checked:
            fd = open_layer(layer, follow=layer is layers[0])
            if fd is None:
                continue
            try:
                found[layer.path] = resident_bytes(fd, layer.ranges)
            finally:
                os.close(fd)
        return found

    def held(resident):
        return ", ".join(f"{shown(path)} ({size // 1024} KiB)"
                         for path, size in resident.items()
                         if size > NEGLIGIBLE_BYTES)

    resident = left()
    if not resident:
        return None
    most = max(resident.values())
    if most <= NEGLIGIBLE_BYTES:
        return most
    if not reachable:
        raise Failure(f"{held(resident)} stays cached after the drop")
    if not root:
        raise Failure(f"{held(resident)} stays cached after the drop and "
                      "only root can drop the system's page cache; run as "
                      "root, or pass --cached to measure the cache instead")
    progress(f"{held(resident)} stays cached after the drop: dropping the "
             "whole system's page cache")
    drop_whole_cache()
    resident = left()
    most = max(resident.values(), default=0)
    if most > NEGLIGIBLE_BYTES:
        raise Failure(f"cannot drop the cached pages of {held(resident)}")
    return most
