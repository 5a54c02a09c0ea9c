"""The facts that explain a target's figure, from lsblk, losetup, findmnt
and sysfs, and the host they were measured on."""

import os
import socket
import stat

from .layers import (json_of, layers_under, loop_status, mount_of,
                     number_or_none, start_bytes_of, sys_dir)
from .sysfs import disk_directory, disk_identity, sys_text
from .text import as_text

# Every key describe() gives, in this order, each always present: None where
# it is unknown or does not apply.
FACTS = ["kind", "bytes", "layers", "filesystem", "filesystem_block_size",
         "mounted", "device", "disk", "start_bytes", "vendor", "model",
         "firmware", "capacity_bytes", "serial", "rotational",
         "logical_block_size", "physical_block_size", "read_ahead_kb",
         "scheduler", "loop_backing_file", "loop_backing_inode",
         "loop_offset", "loop_direct_io"]


def lsblk(node):
    found = json_of(["lsblk", "--json", "--bytes", "--nodeps", "-o",
                     "KNAME,MAJ:MIN,TYPE,SIZE,START,PKNAME,VENDOR,MODEL,"
                     "ROTA,LOG-SEC,PHY-SEC,RA,SCHED", "--", node],
                    "blockdevices")
    return found[0] if found else {}


def text_or_none(value):
    if value is None:
        return None
    return as_text(str(value)).strip() or None


def flag_or_none(value):
    if isinstance(value, bool):
        return value
    return {"1": True, "0": False, "true": True,
            "false": False}.get(str(value).strip().lower())


def host_name():
    """The machine's host name as text, None where it has none."""
    return text_or_none(socket.gethostname())


def disk_facts(directory, serial=False):
    """The model, firmware, capacity_bytes and serial (only where `serial`
    asks) of the whole disk under the block device whose sysfs directory
    this is, as JSON holds them; each None where sysfs has none, all of
    them where no one disk lies under it."""
    disk = disk_directory(directory)
    if disk is None:
        return dict.fromkeys(["model", "firmware", "capacity_bytes",
                              "serial"])
    identity = disk_identity(disk, serial)
    return {"model": text_or_none(identity["model"]),
            "firmware": text_or_none(identity["firmware"]),
            "capacity_bytes": identity["capacity_bytes"],
            "serial": text_or_none(identity["serial"])}


def describe(target, serial=False):
    """What explains a target's figure, JSON-typed under the keys of FACTS:
    its kind and size; the layers under it; for a file its filesystem and
    that filesystem's block size (statvfs's); the device (the target, or
    the file's filesystem's device), its disk, vendor, model, sector sizes,
    read-ahead in KiB, scheduler and start from lsblk; the whole disk's
    model (where lsblk has none), firmware revision, capacity and, only
    where `serial` asks, serial number from sysfs, found from the device's
    number; a loop device's backing file, its inode, offset and direct I/O
    from losetup; what is mounted from findmnt."""
    facts = dict.fromkeys(FACTS)
    status = os.stat(target)
    layers = layers_under(target)
    facts["layers"] = [as_text(layer.path) for layer in layers]
    if stat.S_ISREG(status.st_mode):
        facts["kind"] = "file"
        facts["bytes"] = status.st_size
        mount = mount_of(target, status.st_dev)
        facts["filesystem"] = text_or_none(mount.get("fstype"))
        facts["filesystem_block_size"] = os.statvfs(target).f_bsize
        number = status.st_dev
    else:
        number = status.st_rdev
        directory = sys_dir(number)
        is_partition = directory is not None and \
            os.path.exists(os.path.join(directory, "partition"))
        facts["kind"] = "partition" if is_partition else "block device"
        mount = mount_of(target, number, is_file=False)
        facts["mounted"] = text_or_none(mount.get("fstype"))
    directory = sys_dir(number)
    if directory is None:
        return facts
    node = f"/dev/{os.path.basename(directory)}"
    device = lsblk(node)
    if facts["kind"] != "file":
        facts["bytes"] = number_or_none(device.get("size"))
    facts["device"] = text_or_none(device.get("kname"))
    facts["start_bytes"] = start_bytes_of(device)
    disk = device
    if device.get("pkname"):
        disk = lsblk(f"/dev/{device['pkname']}") or device
    facts["disk"] = text_or_none(disk.get("kname"))
    for key, column, kind in [
            ("vendor", "vendor", text_or_none),
            ("model", "model", text_or_none),
            ("rotational", "rota", flag_or_none),
            ("logical_block_size", "log-sec", number_or_none),
            ("physical_block_size", "phy-sec", number_or_none),
            ("read_ahead_kb", "ra", number_or_none),
            ("scheduler", "sched", text_or_none)]:
        value = device.get(column)
        facts[key] = kind(disk.get(column) if value is None else value)
    identity = disk_facts(directory, serial)
    facts.update(identity, model=facts["model"] or identity["model"])
    if os.path.exists(os.path.join(directory, "partition")):
        directory = os.path.dirname(directory)
    if os.path.isdir(os.path.join(directory, "loop")):
        status = loop_status(f"/dev/{os.path.basename(directory)}")
        facts["loop_backing_file"] = as_text(
            sys_text(directory, "loop/backing_file") or "") or None
        facts["loop_backing_inode"] = number_or_none(status.get("back-ino"))
        facts["loop_offset"] = number_or_none(status.get("offset"))
        facts["loop_direct_io"] = flag_or_none(status.get("dio"))
    return facts
