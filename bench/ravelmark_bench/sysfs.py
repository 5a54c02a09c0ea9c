"""sysfs attributes as the kernel wrote them. Every reader takes the
directory, so that a tree built elsewhere stands in for /sys."""

import os

# Where each driver keeps a disk's identity, relative to the disk's own
# directory, first found first: SCSI and ATA (through libata) in the SCSI
# device as model and rev, NVMe in its controller as model, firmware_rev
# and serial, MMC as name, fwrev and serial, virtio as serial on the disk.
MODEL = ["device/model", "device/name"]
FIRMWARE = ["device/rev", "device/firmware_rev", "device/fwrev"]
SERIAL = ["device/serial", "serial"]
# A SCSI disk's serial is in its Unit Serial Number page as it read it.
SERIAL_PAGE = "device/vpd_pg80"

# sysfs gives a disk's size in 512-byte sectors, whatever its own.
SECTOR = 512

# How deep a stack of partitions and mappings is followed to its disk.
DEEPEST = 16


def sys_bytes(directory, name):
    """A sysfs attribute's bytes, or None where there is none."""
    try:
        with open(os.path.join(directory, name), "rb") as f:
            return f.read()
    except OSError:
        return None


def sys_text(directory, name):
    """A sysfs attribute as the kernel wrote it, less its one newline; None
    where there is none."""
    text = sys_bytes(directory, name)
    if text is None:
        return None
    return os.fsdecode(text[:-1] if text.endswith(b"\n") else text)


def sys_number(directory, name):
    text = sys_text(directory, name)
    try:
        return int(text)
    except (TypeError, ValueError):
        return None


def disk_directory(directory):
    """The directory of the disk under a block device's: a partition's
    disk, a mapping's one device below it, followed down; the device's own
    where it is neither (a loop device is its own disk). None where a
    mapping lies over several devices: no one disk is its."""
    for _ in range(DEEPEST):
        if os.path.exists(os.path.join(directory, "partition")):
            directory = os.path.dirname(directory)
            continue
        slaves = os.path.join(directory, "slaves")
        names = os.listdir(slaves) if os.path.isdir(slaves) else []
        if not names:
            return directory
        if len(names) > 1:
            return None
        directory = os.path.realpath(os.path.join(slaves, names[0]))
    return None


def first_text(directory, names):
    """The first of the attributes `names` that holds more than blanks
    (SCSI pads its model with spaces), or None."""
    for name in names:
        text = sys_text(directory, name)
        if text is not None and text.strip():
            return text
    return None


def serial_page(directory):
    """The serial in a SCSI disk's Unit Serial Number page (0x80): its
    length in bytes 2 and 3, the number after them."""
    page = sys_bytes(directory, SERIAL_PAGE)
    if page is None or len(page) < 4 or page[1] != 0x80:
        return None
    return os.fsdecode(page[4:4 + int.from_bytes(page[2:4], "big")]) or None


def disk_identity(directory, serial=False):
    """A disk's model, firmware revision, size in bytes and, only where
    `serial` asks, its serial number, each None where sysfs has none; the
    text as the kernel wrote it."""
    size = sys_number(directory, "size")
    return {"model": first_text(directory, MODEL),
            "firmware": first_text(directory, FIRMWARE),
            "capacity_bytes": None if size is None else size * SECTOR,
            "serial": (first_text(directory, SERIAL) or
                       serial_page(directory)) if serial else None}
