"""The link a target's device negotiated, read from sysfs, and the most
data it can carry: the ceiling a sweep's figure is set against, beside the
rate the user expects. A PCIe function's current speed and width (NVMe
through its function), a SATA disk's ata link, a SAS disk's port, a USB
device's speed; the rate after line encoding, in MiB/s, is an upper bound
(packets, commands and the protocol take their share too). Nothing is
guessed: where the path names no link, or a speed whose encoding is not
known here, no ceiling is given and the sentence says so. Whether the disk
spins is what it says of itself, believed only where the disk speaks for
itself (SATA and SAS).

Every function takes the sysfs root as a parameter, so that a tree built
elsewhere stands in for /sys."""

import os
import re

from .sysfs import sys_text
from .units import MIB

# A PCI function's directory: domain:bus:device.function.
PCI_FUNCTION = re.compile(r"[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]")
# A USB device (a root hub, or a port path), not one of its interfaces
# (N-P:C.I), which has no speed of its own.
USB_DEVICE = re.compile(r"usb\d+|\d+-\d+(\.\d+)*")
# A libata port: its link is /sys/class/ata_link/linkN.
ATA_PORT = re.compile(r"ata(\d+)")
# A SAS end device (its rphy, under the port that leads to it) and the
# phys of that port, named by host (and expander) and number.
SAS_END_DEVICE = re.compile(r"end_device-\d+(:\d+)+")
SAS_PHY = re.compile(r"phy-\d+(:\d+)+")
# virtio's PCI vendor: a device of the host's, with no physical link.
VIRTIO_VENDOR = "0x1af4"

# GT/s per lane: the generation's name, and the share of the bits that are
# data after line encoding. PCIe 6 (64 GT/s) moves flits of PAM4 symbols,
# whose overhead is no line code: no ceiling is computed for it.
PCIE = {2.5: ("1.0", 8 / 10, "8b/10b"), 5.0: ("2.0", 8 / 10, "8b/10b"),
        8.0: ("3.0", 128 / 130, "128b/130b"),
        16.0: ("4.0", 128 / 130, "128b/130b"),
        32.0: ("5.0", 128 / 130, "128b/130b"),
        64.0: ("6.0", None, None)}
# SATA's three speeds, in Gbit/s, all 8b/10b.
SATA = {1.5: "1.5 Gbps", 3.0: "3.0 Gbps", 6.0: "6.0 Gbps"}
# SAS's rates as its transport names them (negotiated_linkrate, "6.0
# Gbit"), in Gbit/s: the link's name, the data share, the line code. 24G
# SAS signals at 22.5 Gbit/s with 128b/150b (128b/130b and its forward
# error correction); the slower ones are 8b/10b.
SAS = {1.5: ("SAS 1.5 Gbit/s", 8 / 10, "8b/10b"),
       3.0: ("SAS 3.0 Gbit/s", 8 / 10, "8b/10b"),
       6.0: ("SAS 6.0 Gbit/s", 8 / 10, "8b/10b"),
       12.0: ("SAS 12 Gbit/s", 8 / 10, "8b/10b"),
       22.5: ("24G SAS (22.5 Gbit/s)", 128 / 150, "128b/150b")}
# The buses whose disks say themselves whether they spin (ATA's rotation
# rate, SCSI's block device characteristics page). A virtio disk says 1
# whatever its medium, and USB bridges and RAID controllers speak for the
# disks behind them: there the flag tells nothing.
SPINNING_SAID_BY = ("SATA", "SAS")
# USB's speeds in Mbit/s: its name, the data share. Low, full and high
# speed send NRZI bits with no line code (bit stuffing takes its share, as
# packets do); SuperSpeed 8b/10b, SuperSpeedPlus 128b/132b.
USB = {1.5: ("USB 1.1 low speed", 1.0, "none"),
       12.0: ("USB 1.1 full speed", 1.0, "none"),
       480.0: ("USB 2.0", 1.0, "none"),
       5000.0: ("USB 3.2 Gen 1", 8 / 10, "8b/10b"),
       10000.0: ("USB 3.2 Gen 2", 128 / 132, "128b/132b"),
       20000.0: ("USB 3.2 Gen 2x2", 128 / 132, "128b/132b")}

# Every key a link's context holds, in this order, each always present:
# None where it is unknown or does not apply.
LINK_FACTS = ["device", "bus", "at", "link", "speed", "width", "max_speed",
              "max_width", "encoding", "ceiling_mib_s", "downgraded", "note",
              "rotational", "medium", "said"]

# At this share of the expected rate or more (and no more than its
# inverse above), a figure is said to be within 5 % of it.
WITHIN = 0.95


def _text(directory, name):
    """A sysfs attribute without the white space around it, or None."""
    text = sys_text(directory, name)
    return None if text is None else text.strip()


def _number(text, pattern):
    match = re.match(pattern, text or "")
    return float(match.group(1)) if match else None


def _width(text):
    return int(text) if text and text.isdigit() and int(text) > 0 else None


def rate(mib_s):
    """A rate as the sentence gives it: whole MiB/s from 1000 up, one
    decimal below, two figures below 0.1 (where one decimal says 0.0)."""
    if mib_s >= 1000:
        return f"{mib_s:.0f}"
    return f"{mib_s:.1f}" if mib_s >= 0.1 else f"{mib_s:.2g}"


def _link(name, **facts):
    link = dict.fromkeys(LINK_FACTS)
    link["device"] = name
    link.update(facts)
    return link


def _pcie(name, function):
    at = os.path.basename(function)
    said = _text(function, "current_link_speed")
    speed = _number(said, r"([0-9.]+) GT/s")
    width = _width(_text(function, "current_link_width"))
    max_speed = _number(_text(function, "max_link_speed"), r"([0-9.]+) GT/s")
    max_width = _width(_text(function, "max_link_width"))
    if speed is None or width is None:
        return _link(name, bus="PCIe", at=at,
                     said=f"no link speed found for {name} (its PCIe "
                     f"function {at} says {said or 'nothing'})")
    generation, share, encoding = PCIE.get(speed, (None, None, None))
    what = f"PCIe {generation}" if generation else f"PCIe {speed:g} GT/s"
    desc = f"{what} x{width}"
    ceiling = None if share is None \
        else speed * 1e9 * width * share / 8 / MIB
    better = []
    if max_speed is not None and max_speed > speed:
        faster = PCIE.get(max_speed, (None,))[0]
        better.append(f"PCIe {faster}" if faster else f"{max_speed:g} GT/s")
    if max_width is not None and max_width > width:
        better.append(f"x{max_width}")
    downgraded = None if max_speed is None and max_width is None \
        else bool(better)
    note = f"the device can run at {' '.join(better)}" if better else None
    said = f"its {desc} link" + (f" ({note})" if note else "")
    if ceiling is None:
        said += f", at {speed:g} GT/s: no ceiling computed for its encoding"
    return _link(name, bus="PCIe", at=at, link=desc, speed=speed,
                 width=width, max_speed=max_speed, max_width=max_width,
                 encoding=encoding, ceiling_mib_s=ceiling,
                 downgraded=downgraded, note=note, said=said)


def _sata(name, port, root):
    at = f"link{port}"
    said = _text(os.path.join(root, "class", "ata_link", at), "sata_spd")
    speed = _number(said, r"([0-9.]+) Gbps")
    if speed is None:
        return _link(name, bus="SATA", at=at,
                     said=f"no link speed found for {name} (its ata link "
                     f"{at} says {said or 'nothing'})")
    desc = f"SATA {SATA.get(speed, f'{speed:g} Gbps')}"
    if speed not in SATA:
        return _link(name, bus="SATA", at=at, link=desc, speed=speed,
                     said=f"its {desc} link: no ceiling computed for an "
                     "unknown speed")
    return _link(name, bus="SATA", at=at, link=desc, speed=speed,
                 encoding="8b/10b", ceiling_mib_s=speed * 1e9 * 0.8 / 8 / MIB,
                 said=f"its {desc} link")


def _sas(name, end_device, root):
    # The port the end device hangs from is its own link: the host's port
    # for a disk on the controller, an expander's for one behind it (whose
    # link to the controller, often wide, is not the disk's).
    port = os.path.dirname(end_device)
    at = os.path.basename(port)
    try:
        phys = sorted(entry for entry in os.listdir(port)
                      if SAS_PHY.fullmatch(entry))
    except OSError:
        phys = []
    rates = [_text(os.path.join(root, "class", "sas_phy", phy),
                   "negotiated_linkrate") for phy in phys]
    speeds = {_number(said, r"([0-9.]+) Gbit") for said in rates}
    if len(speeds) != 1 or None in speeds:
        said = ", ".join(sorted({said for said in rates if said}))
        return _link(name, bus="SAS", at=at,
                     said=f"no link speed found for {name} (its SAS port "
                     f"{at} says {said or 'nothing'})")
    speed = speeds.pop()
    width = len(phys)
    known, share, encoding = SAS.get(speed, (None, None, None))
    desc = known or f"SAS {speed:g} Gbit/s"
    desc += f" x{width}" if width > 1 else ""
    if share is None:
        return _link(name, bus="SAS", at=at, link=desc, speed=speed,
                     width=width,
                     said=f"its {desc} link: no ceiling computed for an "
                     "unknown speed")
    return _link(name, bus="SAS", at=at, link=desc, speed=speed, width=width,
                 encoding=encoding,
                 ceiling_mib_s=speed * 1e9 * width * share / 8 / MIB,
                 said=f"its {desc} link")


def _usb(name, device):
    at = os.path.basename(device)
    speed = _number(_text(device, "speed"), r"([0-9.]+)$")
    if speed is None:
        return _link(name, bus="USB", at=at,
                     said=f"no link speed found for {name} (its USB device "
                     f"{at} gives no speed)")
    known, share, encoding = USB.get(speed, (None, None, None))
    desc = f"{speed:g} Mbit/s {known}" if known \
        else f"USB {speed:g} Mbit/s"
    # bcdUSB: the version the device itself speaks. A USB 3 device at
    # high speed or below sits on a USB 2 port, hub or cable.
    version = _number(_text(device, "version"), r"([0-9.]+)")
    downgraded = None if version is None else version >= 3 and speed <= 480
    note = (f"the device speaks USB {version:.2f}: a USB 2 port, hub or "
            "cable holds it back") if downgraded else None
    said = f"its {desc} link" + (f" ({note})" if note else "")
    if share is None:
        return _link(name, bus="USB", at=at, link=desc, speed=speed,
                     downgraded=downgraded, note=note,
                     said=f"{said}: no ceiling computed for an unknown "
                     "speed")
    return _link(name, bus="USB", at=at, link=desc, speed=speed,
                 encoding=encoding,
                 ceiling_mib_s=speed * 1e6 * share / 8 / MIB,
                 downgraded=downgraded, note=note, said=said)


def _rotational(directory):
    # A partition has no queue of its own: its disk's is the one above it.
    if os.path.exists(os.path.join(directory, "partition")):
        directory = os.path.dirname(directory)
    flag = _text(os.path.join(directory, "queue"), "rotational")
    return {"1": True, "0": False}.get(flag)


def _medium(link, whole):
    """What a spinning disk's geometry does to the figure: its outer tracks,
    where its first sectors lie, pass more data under the head in a turn
    than its inner ones."""
    if not link["rotational"] or link["bus"] not in SPINNING_SAID_BY:
        return None
    if whole:
        return (f"{link['device']} is a spinning disk, whose first 100 MiB "
                "lie on its outer, fastest tracks: the rest of the disk is "
                "slower")
    return (f"{link['device']} is a spinning disk, faster on its outer "
            "tracks, where it starts, than further in: the figure holds for "
            "where the span lies on it")


def link_at(directory, root="/sys", whole=True):
    """The link of the block device whose sysfs directory is `directory`
    (resolved, under `root`): the nearest one on its path up to the
    system's root, as a dict of LINK_FACTS: `link` what the sentence calls
    it, `note` what holds it below the device's own, `rotational` what the
    disk says of itself, `medium` what that does to the figure (`whole`:
    the span is the disk's own first 100 MiB, not a partition's or a
    file's), `said` the whole phrase (or why there is no ceiling)."""
    link = _nearest_link(directory, root)
    link["rotational"] = _rotational(directory)
    whole = whole and not os.path.exists(os.path.join(directory,
                                                      "partition"))
    link["medium"] = _medium(link, whole)
    return link


def _nearest_link(directory, root):
    name = os.path.basename(directory)
    # An NVMe namespace reached through several controllers (multipath)
    # lives under the subsystem; its paths lead to the controllers'
    # functions.
    paths = os.path.join(directory, "multipath")
    if os.path.isdir(paths):
        for path in sorted(os.listdir(paths)):
            directory = os.path.realpath(os.path.join(paths, path))
            break
    devices = os.path.join(os.path.realpath(root), "devices")
    place = directory
    while place.startswith(devices + os.sep):
        here = os.path.basename(place)
        port = ATA_PORT.fullmatch(here)
        if port:
            return _sata(name, port.group(1), root)
        if SAS_END_DEVICE.fullmatch(here):
            return _sas(name, place, root)
        if USB_DEVICE.fullmatch(here) and \
                os.path.exists(os.path.join(place, "speed")):
            return _usb(name, place)
        if PCI_FUNCTION.fullmatch(here):
            if _text(place, "vendor") == VIRTIO_VENDOR:
                return _link(name, bus="virtio", at=here,
                             said=f"{name} is a virtio device ({here}), "
                             "with no physical link to bound it")
            # The function nearest the device carries its link; a function
            # of conventional PCI (no link speed) has none to give, and the
            # bridges above it carry other devices' links too.
            return _pcie(name, place)
        place = os.path.dirname(place)
    return _link(name, said=f"no link speed found for {name}")


def link_of_device(name, root="/sys"):
    """The link of a block device by its kernel name (sda, nvme0n1)."""
    directory = os.path.realpath(os.path.join(root, "class", "block", name))
    return link_at(directory, root)


def link_of_number(number, root="/sys", whole=True):
    """The link of a block device by its device number (`whole` as for
    link_at)."""
    directory = os.path.realpath(os.path.join(
        root, "dev", "block", f"{os.major(number)}:{os.minor(number)}"))
    if not os.path.isdir(directory):
        return _link(f"{os.major(number)}:{os.minor(number)}",
                     said=f"no link speed found for device "
                     f"{os.major(number)}:{os.minor(number)}")
    return link_at(directory, root, whole)


def link_of(layers, root="/sys"):
    """The link under a target, from its layers (ravelmark_layers'
    layers_under): the device the layers end on, the last block device
    among them (a file's filesystem's disk, a loop device's backing file's
    disk). The span is that device's first 100 MiB only where the device
    is the target itself."""
    devices = [layer for layer in layers
               if layer.identity and layer.identity[0] == "block"]
    if not devices:
        return _link(None, said="no block device under it: no link")
    return link_of_number(devices[-1].identity[1], root,
                          whole=devices[-1] is layers[0])


def fastest_share(figure, expect):
    """A read figure's ({median, min, max}) fastest run as a share of the
    rate expected: with one run, or where no max is kept, its median."""
    fastest = figure.get("max")
    return (figure["median"] if fastest is None else fastest) / expect


def short_of(figure, expect):
    """Whether a read figure is below the rate expected: even its fastest
    run is more than 5 % short of it. One run has no spread: its figure
    alone is set against the rate."""
    return fastest_share(figure, expect) < WITHIN


def expected_clause(figure, expect):
    """How a read figure stands against the rate expected: its median
    within 5 %, or the median's share with below (short_of()), "within the
    runs' spread" (a median short of it whose fastest run is not), or
    above."""
    share = figure["median"] / expect
    if WITHIN <= share <= 1 / WITHIN:
        return f"within 5 % of the {rate(expect)} MiB/s expected"
    if share >= 10:
        # Said in times: "10273499 %" reads as noise.
        return f"{share:.0f} times the {rate(expect)} MiB/s expected: above"
    said = f"{share * 100:.0f} % of the {rate(expect)} MiB/s expected"
    if short_of(figure, expect):
        return f"{said}: below"
    if share < WITHIN:
        return (f"{said}: at it within the runs' spread (the fastest "
                f"{fastest_share(figure, expect) * 100:.0f} %)")
    return f"{said}: above"


def sentence(points, link, expect):
    """The report's sentence on the largest block size's read median:
    against the link's ceiling (or why there is none) and the rate
    expected; None where neither is known to the sweep, or where no read
    was measured."""
    # A sweep stopped early may have measured no read at the largest size
    # yet: the largest it did measure speaks for it.
    measured = [point for point in points if point.get("read")]
    if (link is None and expect is None) or not measured:
        return None
    largest = measured[-1]
    median = largest["read"]["median"]
    line = f"{largest['block_kib']} KiB: {rate(median)} MiB/s"
    if link is not None and link.get("ceiling_mib_s"):
        ceiling = link["ceiling_mib_s"]
        line += (f", {median / ceiling * 100:.0f} % of the {rate(ceiling)} "
                 f"MiB/s its {link['link']} link carries")
        if link["note"]:
            line += f" ({link['note']})"
    elif link is not None:
        line += f"; {link['said']}"
    if link is not None and link.get("medium"):
        line += f"; {link['medium']}"
    if expect is not None:
        line += f"; {expected_clause(largest['read'], expect)}"
    return line


def chart_lines(link, expect):
    """The chart's horizontal lines: (MiB/s, label, line style) for the
    ceiling and the rate expected, where known."""
    lines = []
    if link is not None and link.get("ceiling_mib_s"):
        lines.append((link["ceiling_mib_s"],
                      f"ceiling of its {link['link']} link: "
                      f"{rate(link['ceiling_mib_s'])} MiB/s", "--"))
    if expect is not None:
        lines.append((expect, f"expected: {rate(expect)} MiB/s", ":"))
    return lines
