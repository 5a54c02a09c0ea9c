"""A partition of a loop device, which needs no partition table."""

import ctypes
import fcntl
import os
import time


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
    raise AssertionError(f"{node} did not appear after its partition was "
                         "added")
