"""Another program writing the bytes a pass rewrites: it rewrites random
4 KiB blocks of PATH (a file, or a block device) with content of its own,
each made durable (fdatasync) before the next, until it is sent SIGTERM.
Then it reads every block it wrote back from the device itself (O_DIRECT,
past any cache) and prints one line, "written N lost M": the blocks whose
last durable content was gone.

    python3 block_writer.py PATH BLOCKS [mapped]

BLOCKS: how many blocks from the start it rewrites. It prints "ready" once
its first block is durable. With "mapped" it writes through a shared
mapping of those blocks instead, its descriptor closed once mapped, and
makes each block durable with msync: a writer that no descriptor shows."""

import ctypes
import mmap
import os
import random
import signal
import struct
import sys

BLOCK = 4096


def content(block, serial):
    return struct.pack("<QQ", block, serial) * (BLOCK // 16)


def descriptor_writer(path):
    fd = os.open(path, os.O_RDWR)

    def write(block, data):
        os.pwrite(fd, data, block * BLOCK)
        os.fdatasync(fd)
    return write, lambda: os.close(fd)


def mapping_writer(path, blocks):
    # Python's mmap keeps a descriptor of its own; libc's keeps none.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                          ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.msync.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    fd = os.open(path, os.O_RDWR)
    size = blocks * BLOCK
    address = libc.mmap(None, size, mmap.PROT_READ | mmap.PROT_WRITE,
                        mmap.MAP_SHARED, fd, 0)
    os.close(fd)
    if address in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), "mmap failed")
    mapped = (ctypes.c_char * size).from_address(address)
    ms_sync = 4

    def write(block, data):
        mapped[block * BLOCK:(block + 1) * BLOCK] = data
        if libc.msync(address + block * BLOCK, BLOCK, ms_sync) != 0:
            raise OSError(ctypes.get_errno(), "msync failed")
    return write, lambda: None


def main():
    path, blocks = sys.argv[1], int(sys.argv[2])
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    last = {}
    write, close = (mapping_writer(path, blocks) if sys.argv[3:] == ["mapped"]
                    else descriptor_writer(path))
    serial = 0
    chooser = random.Random(os.getpid())
    while not stop:
        block = chooser.randrange(blocks)
        serial += 1
        write(block, content(block, serial))
        last[block] = serial
        if serial == 1:
            print("ready", flush=True)
    close()
    # Past every page cache, so that a pass that wrote below a filesystem
    # or behind another device's cache shows.
    try:
        direct = os.open(path, os.O_RDONLY | os.O_DIRECT)
    except OSError:
        # ramfs has no device below its cache, and no O_DIRECT.
        direct = os.open(path, os.O_RDONLY)
    buffer = mmap.mmap(-1, BLOCK)
    lost = 0
    for block, serial in last.items():
        os.preadv(direct, [buffer], block * BLOCK)
        if buffer[:] != content(block, serial):
            lost += 1
    os.close(direct)
    print(f"written {len(last)} lost {lost}", flush=True)


if __name__ == "__main__":
    main()
