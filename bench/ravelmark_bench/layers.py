"""What lies under a target, layer by layer: a file to its filesystem's
device, a partition to its disk, a device-mapper or md device to the
devices under it, a loop device to its backing file, and so on down, each
with the ranges of the span it holds and how its cached pages go.

Run as root on a user's devices, it opens only what it found and checked:
every layer is opened without following a link in its last component, with
O_NONBLOCK, and taken only when what the open gave is the file or device
the layer names (st_dev and st_ino, or st_rdev)."""

import fcntl
import json
import os
import stat
import struct
import subprocess

from .children import completed
from .failures import Failure
from .sysfs import sys_number, sys_text
from .text import shown
from .units import SPAN

# Filesystems whose files live in memory: nothing drops their pages.
MEMORY_FILESYSTEMS = {"tmpfs", "ramfs", "hugetlbfs", "devtmpfs"}

# Filesystems whose files' pages live in the files they stack on, which a
# drop of the stacked file's pages does not reach.
STACKED_FILESYSTEMS = {"overlay"}

# Filesystems whose other side (a server, a host) keeps a cache of its own
# that no call here can drop.
NETWORK_FILESYSTEMS = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p",
                       "virtiofs", "ceph", "afs", "glusterfs", "lustre",
                       "ncpfs", "coda", "davfs", "orangefs", "gfs2", "ocfs2"}

# How a layer's pages are dropped.
RANGES = "ranges"     # fadvise and mincore over its ranges

WHOLE_CACHE = "whole cache"   # only the whole system's page cache reaches it

NEVER = "never"       # nothing this side can drop reaches it

FS_IOC_FIEMAP = 0xC020660B

FIEMAP_FLAG_SYNC = 0x1

FIEMAP_EXTENT_LAST = 0x1

# Extents whose physical offset is not where the bytes lie in the device.
FIEMAP_EXTENT_ELSEWHERE = (0x2 | 0x4 | 0x8 | 0x80 | 0x100 | 0x200 | 0x400)

# Allocated but never written: read as zeros, the device never asked.
FIEMAP_EXTENT_UNWRITTEN = 0x800

# Data that a pass reads as the filesystem unpacks it (compressed, or kept
# in its metadata), not as the device delivers it. Encrypted data, which
# the kernel marks encoded too, is read from the device as it lies there.
FIEMAP_EXTENT_ENCODED = 0x8

FIEMAP_EXTENT_DATA_ENCRYPTED = 0x80

FIEMAP_EXTENT_PACKED = 0x200 | 0x400   # DATA_INLINE, DATA_TAIL

FIEMAP_HEADER = struct.Struct("=QQIIII")

FIEMAP_EXTENT = struct.Struct("=QQQQQIIII")

FIEMAP_BATCH = 512


class Layer:
    """One place a pass may find the span's pages. `path` is its name, to
    open (RANGES) or to show; `identity` what the open must give:
    ("file", st_dev, st_ino) or ("block", st_rdev); `ranges` the
    (offset, length) pairs the span may occupy in it; `drop` how its pages
    go; `reason` why a layer is WHOLE_CACHE or NEVER, one line. A layer
    that `serves` a pass can give it cached pages: the target, and a loop
    device's backing file, which the loop driver reads through its cache.
    A device under a filesystem, a partition or a mapping only ever gets
    bios from above, never a look into its cache: it is dropped where it
    can be opened and left where it cannot (a mounted disk may refuse)."""

    def __init__(self, path, identity, ranges, drop=RANGES, reason="",
                 serves=True, memory=False):
        self.path = path
        self.identity = identity
        self.ranges = ranges
        self.drop = drop
        self.reason = reason
        self.serves = serves
        # A NEVER layer whose pages are the memory itself (tmpfs).
        self.memory = memory
        # Bytes of `ranges` that are holes or unwritten extents: read as
        # zeros without the device.
        self.unbacked = 0

    def __repr__(self):
        return (f"Layer({self.path!r}, {self.identity!r}, {self.drop!r}, "
                f"{len(self.ranges or ())} ranges, {self.reason!r})")


def number_of(device):
    return f"{os.major(device)}:{os.minor(device)}"


def sys_dir(device):
    """/sys/dev/block/MAJ:MIN of a device number, resolved, or None (an
    anonymous device: btrfs, overlay, tmpfs, FUSE, NFS)."""
    found = os.path.realpath(f"/sys/dev/block/{number_of(device)}")
    return found if os.path.isdir(found) else None


def json_of(command, key):
    """The list under `key` in a util-linux tool's --json output; [] where
    the tool is missing or fails."""
    try:
        done = completed(command, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    except OSError:
        return []
    if done.returncode != 0:
        return []
    try:
        return json.loads(os.fsdecode(done.stdout)).get(key) or []
    except ValueError:
        return []


def mount_of(path, device, is_file=True):
    """findmnt's entry (fstype, target, source) for the last mount of a
    device number; for a file (whose st_dev that is) where no mount has it,
    the mount findmnt finds above the path (a btrfs subvolume has a number
    of its own); {} where none."""
    columns = ["-o", "MAJ:MIN,FSTYPE,TARGET,SOURCE"]
    found = [entry for entry in
             json_of(["findmnt", "--json", "--list"] + columns, "filesystems")
             if str(entry.get("maj:min", "")).strip() == number_of(device)]
    if not found and is_file:
        found = json_of(["findmnt", "--json", "--list"] + columns +
                        ["--target", path], "filesystems")
    return found[-1] if found else {}


def kind_of(mount):
    """A mount's filesystem type as the layers' reasons say it, shown: a
    FUSE filesystem's subtype is whatever its mounter chose (fuse.NAME)."""
    return shown(str(mount.get("fstype") or ""))


def loop_status(node):
    """losetup's view of a loop device: back-ino, back-maj:min, offset,
    sizelimit, dio; {} where it has none."""
    found = json_of(["losetup", "--json", "--list", "-O",
                     "NAME,BACK-FILE,BACK-INO,BACK-MAJ:MIN,OFFSET,SIZELIMIT,"
                     "DIO", "--", node], "loopdevices")
    return found[0] if found else {}


def open_layer(layer, follow=False):
    """A read-only descriptor of the layer, or Failure: what was opened must
    be what the layer names. Never blocks (a FIFO put in its place) and
    never follows a link in the last component, but for the target itself,
    which the user named. None for a layer that does not serve the pass and
    cannot be opened as what it is."""
    try:
        return _open_layer(layer, follow)
    except Failure:
        if layer.serves:
            raise
        return None


def _open_layer(layer, follow):
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY
    if not follow:
        flags |= os.O_NOFOLLOW
    try:
        fd = os.open(layer.path, flags)
    except OSError as e:
        raise Failure(f"cannot open {shown(layer.path)} to drop its cached "
                      f"pages: {e.strerror}")
    status = os.fstat(fd)
    if layer.identity[0] == "file":
        same = stat.S_ISREG(status.st_mode) and \
            (status.st_dev, status.st_ino) == layer.identity[1:]
    else:
        same = stat.S_ISBLK(status.st_mode) and \
            status.st_rdev == layer.identity[1]
    if not same:
        os.close(fd)
        raise Failure(f"{shown(layer.path)} is no longer the file or device "
                      "it was: its cached pages are left alone")
    return fd


def size_of(fd):
    return os.lseek(fd, 0, os.SEEK_END)


def span_of(size):
    return [(0, min(SPAN, size))] if size else []


def merged(ranges):
    """Ranges in order, overlapping and touching ones joined."""
    out = []
    for offset, length in sorted(r for r in ranges if r[1] > 0):
        if out and offset <= out[-1][0] + out[-1][1]:
            end = max(out[-1][0] + out[-1][1], offset + length)
            out[-1] = (out[-1][0], end - out[-1][0])
        else:
            out.append((offset, length))
    return out


def packed(flags):
    """Whether an extent's data is the filesystem's to unpack: compressed
    or inline, not encrypted."""
    return bool(flags & FIEMAP_EXTENT_PACKED) or (
        bool(flags & FIEMAP_EXTENT_ENCODED) and
        not flags & FIEMAP_EXTENT_DATA_ENCRYPTED)


class Packed(Exception):
    """A file's span holds compressed or inline data."""


def extents(fd, ranges):
    """Where `ranges` of a file lie in its filesystem's device, by FIEMAP,
    and how many bytes of them are holes or unwritten extents; None for
    the first where the filesystem cannot say (no FIEMAP, data elsewhere
    or encrypted), so that the device is taken whole (and nothing is known
    of its holes: 0). Packed where an extent in the span is compressed or
    inline (see packed())."""
    physical = []
    unbacked = 0
    for start, length in ranges:
        logical = start
        end = start + length
        written = 0
        while logical < end:
            request = bytearray(FIEMAP_HEADER.size +
                                FIEMAP_BATCH * FIEMAP_EXTENT.size)
            FIEMAP_HEADER.pack_into(request, 0, logical, end - logical,
                                    FIEMAP_FLAG_SYNC, 0, FIEMAP_BATCH, 0)
            try:
                fcntl.ioctl(fd, FS_IOC_FIEMAP, request)
            except OSError:
                return None, 0
            mapped = FIEMAP_HEADER.unpack_from(request, 0)[3]
            if mapped == 0:
                break
            asked = logical
            last = False
            for number in range(mapped):
                fields = FIEMAP_EXTENT.unpack_from(
                    request, FIEMAP_HEADER.size + number * FIEMAP_EXTENT.size)
                fe_logical, fe_physical, fe_length, flags = \
                    fields[0], fields[1], fields[2], fields[5]
                if packed(flags) and fe_logical < end and \
                        fe_logical + fe_length > logical:
                    raise Packed()
                if flags & FIEMAP_EXTENT_ELSEWHERE:
                    return None, 0
                low = max(logical, fe_logical)
                high = min(end, fe_logical + fe_length)
                if high > low:
                    physical.append((fe_physical + low - fe_logical,
                                     high - low))
                    if not flags & FIEMAP_EXTENT_UNWRITTEN:
                        written += high - low
                logical = max(logical, fe_logical + fe_length)
                last = last or bool(flags & FIEMAP_EXTENT_LAST)
            if last or logical <= asked:
                break
        # What no written extent covers, between extents or after the
        # last, is a hole.
        unbacked += length - written
    return merged(physical), unbacked


def layers_under(target):
    """Every layer a pass over `target`'s span may find cached, the target
    first, each a Layer; the layers it could not follow say why."""
    status = os.stat(target)
    if stat.S_ISREG(status.st_mode):
        top = Layer(target, ("file", status.st_dev, status.st_ino), None)
    elif stat.S_ISBLK(status.st_mode):
        top = Layer(target, ("block", status.st_rdev), None)
    else:
        check_sweepable(target)
    layers = []
    _follow(top, True, layers)
    return layers


def _follow(layer, is_target, layers):
    """Appends `layer` and what lies under it. A layer whose ranges are None
    is taken whole from its size."""
    if layer.identity[0] == "file":
        _follow_file(layer, is_target, layers)
    else:
        _follow_block(layer, is_target, layers)


def _follow_file(layer, is_target, layers):
    device = layer.identity[1]
    mount = mount_of(layer.path, device)
    kind = kind_of(mount)
    where = str(mount.get("target") or "?")
    if kind in MEMORY_FILESYSTEMS:
        layer.drop = NEVER
        layer.memory = True
        layer.ranges = layer.ranges or []
        layer.reason = (f"{shown(layer.path)} is on {kind}, which keeps its "
                        "files in memory: nothing drops their pages")
        layers.append(layer)
        return
    if kind in STACKED_FILESYSTEMS:
        layer.drop = NEVER
        layer.ranges = layer.ranges or []
        layer.reason = (f"{shown(layer.path)} is on {kind} at {shown(where)}, "
                        "whose pages are those of the files it stacks on and "
                        "survive a drop of its own")
        layers.append(layer)
        return
    fd = open_layer(layer, follow=is_target)
    try:
        if layer.ranges is None:
            layer.ranges = span_of(size_of(fd)) if is_target \
                else [(0, size_of(fd))]
        layers.append(layer)
        if kind in NETWORK_FILESYSTEMS or kind.startswith("fuse") or \
                kind.startswith("nfs"):
            what = "a FUSE" if kind.startswith("fuse") else "a network"
            layers.append(Layer(
                where, None, [], NEVER,
                f"{shown(layer.path)} is on {what} filesystem ({kind}) at "
                f"{shown(where)}, whose other side may keep a cache of its "
                "own"))
            return
        try:
            below, layer.unbacked = extents(fd, layer.ranges)
        except Packed:
            # Judged as a layer nothing reaches: what a pass reads there is
            # the filesystem's work on fewer bytes of the device.
            layers.append(Layer(
                where, None, [], NEVER,
                f"{shown(layer.path)} holds compressed or inline data on "
                f"{kind or 'its filesystem'} at {shown(where)}, read as the "
                "filesystem unpacks it, not as the device delivers it"))
            below = None
        directory = sys_dir(device)
        members = btrfs_devices(fd) if directory is None and \
            kind == "btrfs" else None
        if directory is None and not members:
            layers.append(Layer(
                where, None, [], WHOLE_CACHE,
                f"{shown(layer.path)} is on {kind or 'a filesystem'} at "
                f"{shown(where)}, whose devices cannot be followed from its "
                "files"))
            return
    finally:
        os.close(fd)
    if members:
        # Where the span lies in each of the filesystem's devices is its
        # own (chunks, profiles): each is taken whole, as a mapping's are.
        for name, number in members:
            _follow(Layer(f"/dev/{name}", ("block", number), None,
                          serves=False), False, layers)
        return
    node = f"/dev/{os.path.basename(directory)}"
    _follow(Layer(node, ("block", device), below, serves=False), False,
            layers)


# BTRFS_IOC_FS_INFO: _IOR(0x94, 31, struct btrfs_ioctl_fs_info_args), whose
# 1024 bytes hold the filesystem's id from byte 16.
BTRFS_IOC_FS_INFO = 0x8400941F

BTRFS_FS_INFO_SIZE = 1024


def btrfs_devices(fd):
    """The block devices of the btrfs filesystem that holds the open file
    `fd`, as the kernel lists them (/sys/fs/btrfs/FSID/devices, no root
    needed): [(name, device number)], or None where they cannot be read."""
    info = bytearray(BTRFS_FS_INFO_SIZE)
    try:
        fcntl.ioctl(fd, BTRFS_IOC_FS_INFO, info)
    except OSError:
        return None
    fsid = info[16:32].hex()
    fsid = "-".join([fsid[:8], fsid[8:12], fsid[12:16], fsid[16:20],
                     fsid[20:]])
    directory = os.path.join("/sys/fs/btrfs", fsid, "devices")
    try:
        names = sorted(os.listdir(directory))
    except OSError:
        return None
    found = []
    for name in names:
        number = sys_text(os.path.join(directory, name), "dev") or ""
        major, _, minor = number.partition(":")
        if not (major.isdigit() and minor.isdigit()):
            return None
        found.append((name, os.makedev(int(major), int(minor))))
    return found or None


def _follow_block(layer, is_target, layers):
    device = layer.identity[1]
    entries = block_entries(layer.path)
    this = entry_of(entries, device)
    size = number_or_none(this.get("size"))
    if size is None:
        layers.append(Layer(layer.path, layer.identity, [], WHOLE_CACHE,
                            f"{shown(layer.path)} cannot be followed: lsblk "
                            "cannot say what it is"))
        return
    if layer.ranges is None:
        layer.ranges = span_of(size) if is_target else [(0, size)]
    layer.ranges = [(o, min(n, size - o)) for o, n in layer.ranges
                    if o < size]
    layers.append(layer)
    if this.get("type") == "part":
        name = str(this.get("pkname") or "")
        disk = next((entry for entry in entries if entry is not this and
                     entry.get("kname") == name), {})
        major, _, minor = str(disk.get("maj:min") or "").strip() \
            .partition(":")
        start = start_bytes_of(this)
        if not (major.isdigit() and minor.isdigit()) or start is None:
            layers.append(Layer(f"/dev/{name or '?'}", None, [], WHOLE_CACHE,
                                f"the disk of {shown(layer.path)} cannot be "
                                "found"))
            return
        _follow(Layer(f"/dev/{name}",
                      ("block", os.makedev(int(major), int(minor))),
                      [(start + o, n) for o, n in layer.ranges],
                      serves=False), False, layers)
        return
    # A mapping's (dm, md) devices are the kernel's own list in sysfs; lsblk
    # would give them only as a tree to be read back into that list, which
    # has not been checked against sysfs for a mapping over several devices.
    directory = sys_dir(device)
    if directory is None:
        layers.append(Layer(layer.path, layer.identity, [], WHOLE_CACHE,
                            f"{shown(layer.path)} is not in /sys/dev/block"))
        return
    slaves = os.path.join(directory, "slaves")
    names = sorted(os.listdir(slaves)) if os.path.isdir(slaves) else []
    for name in names:
        number = sys_text(os.path.join(slaves, name), "dev") or ""
        major, _, minor = number.partition(":")
        if not (major.isdigit() and minor.isdigit()):
            layers.append(Layer(f"/dev/{name}", None, [], WHOLE_CACHE,
                                f"{shown(name)} under {shown(layer.path)} "
                                "cannot be found"))
            continue
        # Where the span lies in each is the mapping's (linear, striped,
        # mirrored): each is taken whole.
        _follow(Layer(f"/dev/{name}",
                      ("block", os.makedev(int(major), int(minor))), None,
                      serves=False), False, layers)
    if names or not os.path.isdir(os.path.join(directory, "loop")):
        return
    _follow_loop(layer, directory, layers)


def _follow_loop(layer, directory, layers):
    # sysfs's name loses nothing but its newline (a trailing space stays);
    # losetup gives the inode and device the name must lead to.
    name = sys_text(directory, "loop/backing_file")
    status = loop_status(layer.path)
    inode = status.get("back-ino")
    number = str(status.get("back-maj:min") or "").strip()
    major, _, minor = number.partition(":")
    if not name:
        layers.append(Layer("?", None, [], WHOLE_CACHE,
                            f"the backing file of {shown(layer.path)} cannot "
                            "be found"))
        return
    if not isinstance(inode, int) or \
            not (major.isdigit() and minor.isdigit()):
        # Only losetup, which opens the device, knows the file's inode.
        layers.append(Layer(name, None, [], WHOLE_CACHE,
                            f"the backing file of {shown(layer.path)} "
                            f"({shown(name)}) cannot be checked: losetup "
                            "cannot say which file it is"))
        return
    identity = ("file", os.makedev(int(major), int(minor)), int(inode))
    try:
        found = os.stat(name, follow_symlinks=False)
        there = (stat.S_ISREG(found.st_mode) or stat.S_ISBLK(found.st_mode)) \
            and (found.st_dev, found.st_ino) == identity[1:]
    except OSError:
        there = False
    if there and stat.S_ISBLK(found.st_mode):
        # A loop device over a block device reads it through that device's
        # own cache.
        identity = ("block", found.st_rdev)
    if not there:
        gone = "is deleted" if name.endswith(" (deleted)") \
            else "is no longer at its name"
        said = (f"the backing file of {shown(layer.path)} ({shown(name)}) "
                f"{gone}")
        # Whatever became of the name, losetup's device number is the
        # backing file's filesystem: one that nothing here can drop stays
        # that way.
        kind = kind_of(mount_of(name, identity[1], is_file=False))
        if kind in MEMORY_FILESYSTEMS:
            layers.append(Layer(name, identity, [], NEVER,
                                f"{said}, on {kind}, which keeps its files in "
                                "memory: nothing drops their pages"))
        elif kind in NETWORK_FILESYSTEMS or kind.startswith("fuse") or \
                kind.startswith("nfs") or kind in STACKED_FILESYSTEMS:
            layers.append(Layer(name, identity, [], NEVER,
                                f"{said}, on {kind}, whose pages nothing here "
                                "can drop"))
        else:
            layers.append(Layer(name, identity, [], WHOLE_CACHE, said))
        return
    offset = int(status.get("offset") or 0)
    limit = int(status.get("sizelimit") or 0)
    ranges = []
    for o, n in layer.ranges:
        if limit:
            n = min(n, limit - o)
        if n > 0:
            ranges.append((offset + o, n))
    _follow(Layer(name, identity, ranges), False, layers)


KINDS = {stat.S_ISFIFO: "a FIFO", stat.S_ISCHR: "a character device",
         stat.S_ISSOCK: "a socket", stat.S_ISDIR: "a directory"}


def check_sweepable(target):
    """Failure, one line naming the target, unless it is a regular file or a
    block device: only those are opened to drop pages. Looked at, never
    opened (a FIFO would hold the open for ever)."""
    try:
        mode = os.stat(target).st_mode
    except OSError as e:
        raise Failure(f"cannot look at {shown(target)}: {e.strerror}")
    if stat.S_ISREG(mode) or stat.S_ISBLK(mode):
        return
    kind = next((name for test, name in KINDS.items() if test(mode)),
                "neither a file nor a block device")
    raise Failure(f"{shown(target)} is {kind}: only a regular file or a "
                  "block device can be swept")


def span_bytes_of(target):
    """How much of the 100 MiB span the target has: a file's size, a block
    device's as sysfs gives it; None for a device node that no device
    answers (its number names none here)."""
    status = os.stat(target)
    if stat.S_ISREG(status.st_mode):
        return min(SPAN, status.st_size)
    directory = sys_dir(status.st_rdev)
    size = None if directory is None else sys_number(directory, "size")
    return None if size is None else min(SPAN, size * 512)


def flattened(entries):
    """lsblk's entries with the children nested in them, in order."""
    for entry in entries:
        if isinstance(entry, dict):
            yield entry
            yield from flattened(entry.get("children") or [])


def block_entries(node):
    """lsblk's view of a block device and the devices it lies on (a
    partition's disk); [] where lsblk is missing or fails."""
    return list(flattened(json_of(
        ["lsblk", "--json", "--inverse", "--bytes", "-o",
         "KNAME,MAJ:MIN,TYPE,SIZE,START,PKNAME,ROTA", "--", node],
        "blockdevices")))


def entry_of(entries, device):
    """The entry of a device number among lsblk's; {} where none is: the
    node lsblk read is no longer that device."""
    return next((entry for entry in entries
                 if str(entry.get("maj:min") or "").strip() ==
                 number_of(device)), {})


def start_bytes_of(entry):
    """A partition's start in bytes. lsblk prints START in 512-byte sectors,
    --bytes or not (as sysfs does)."""
    start = number_or_none(entry.get("start"))
    return None if start is None else start * 512


def number_or_none(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value
    try:
        return int(str(value).strip())
    except (TypeError, ValueError):
        return None
