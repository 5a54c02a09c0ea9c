"""Another program writing the bytes a pass rewrites: it rewrites random
4 KiB blocks of PATH (a file, or a block device) with content of its own,
each made durable (fdatasync) before the next, until it is sent SIGTERM.
Then it reads every block it wrote back from the device itself (O_DIRECT,
past any cache) and prints one line, "written N lost M": the blocks whose
last durable content was gone.

    python3 block_writer.py PATH BLOCKS

BLOCKS: how many blocks from the start it rewrites. It prints "ready" once
its first block is durable."""

import mmap
import os
import random
import signal
import struct
import sys

BLOCK = 4096


def content(block, serial):
    return struct.pack("<QQ", block, serial) * (BLOCK // 16)


def main():
    path, blocks = sys.argv[1], int(sys.argv[2])
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    last = {}
    fd = os.open(path, os.O_RDWR)
    serial = 0
    chooser = random.Random(os.getpid())
    while not stop:
        block = chooser.randrange(blocks)
        serial += 1
        os.pwrite(fd, content(block, serial), block * BLOCK)
        os.fdatasync(fd)
        last[block] = serial
        if serial == 1:
            print("ready", flush=True)
    os.close(fd)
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
