"""The link under a target, read from sysfs trees built here for each bus
(PCIe and NVMe on it, SATA, SAS, USB, virtio, none), its ceiling after line
encoding, whether its disk spins, and the sentence that sets a figure
against it and against the rate expected."""

import json
import os

import pytest

from ravelmark_bench.layers import Layer
from ravelmark_bench.link import (LINK_FACTS, chart_lines, link_of,
                                  link_of_device, sentence)
from ravelmark_bench.rig import loop_device

from bench.scripts import SWEEP, run, saved
from support import MIB
from support.files import filled
from support.mounts import mounted
from support.needs import needs_loop_device, needs_programs


def pcie(speed, width, max_speed, max_width, vendor="0x144d"):
    return {"current_link_speed": speed, "current_link_width": str(width),
            "max_link_speed": max_speed, "max_link_width": str(max_width),
            "vendor": vendor}


# A bridge above the device's function, whose link is not the device's.
BRIDGE = {"pci0000:00/0000:00:1d.0": pcie("16.0 GT/s PCIe", 16,
                                          "16.0 GT/s PCIe", 16, "0x8086")}
NVME = "pci0000:00/0000:00:1d.0/0000:3d:00.0"
USB = "pci0000:00/0000:00:14.0/usb1/1-2"
USB_DISK = f"{USB}/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb"
SATA_DISK = "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda"
SATA_PORT = {"pci0000:00/0000:00:17.0": pcie("8.0 GT/s PCIe", 1,
                                             "8.0 GT/s PCIe", 1),
             "class/ata_link/link3": {"sata_spd": "3.0 Gbps"}}
# A SAS controller's host: its port-0:0 leads to a disk, or, four phys
# wide at 12 Gbit/s, to an expander whose port-0:0:4 leads to one.
SAS_HOST = "pci0000:00/0000:00:03.0/0000:02:00.0/host0"
SAS_DISK = f"{SAS_HOST}/port-0:0/end_device-0:0/target0:0:0/0:0:0:0/block/sdc"
SAS_BEHIND_EXPANDER = (f"{SAS_HOST}/port-0:0/expander-0:0/port-0:0:4/"
                       "end_device-0:0:4/target0:0:1/0:0:1:0/block/sdd")


def queue(disk, rotational):
    """The disk's own queue/rotational."""
    return {f"{disk}/queue": {"rotational": rotational}}


def sas_port(port, phys, rate):
    """A SAS port holding links to its phys, and each phy's negotiated
    rate in the sas_phy class."""
    attributes = {port: {f"->{phy}": f"../{phy}" for phy in phys}}
    for phy in phys:
        attributes[f"{os.path.dirname(port)}/{phy}"] = {}
        attributes[f"class/sas_phy/{phy}"] = {"negotiated_linkrate": rate}
    return attributes


SAS_CONTROLLER = {"pci0000:00/0000:00:03.0/0000:02:00.0":
                  pcie("8.0 GT/s PCIe", 8, "8.0 GT/s PCIe", 8, "0x1000")}
SPINS = "is a spinning disk, whose first 100 MiB lie on its outer, " \
    "fastest tracks: the rest of the disk is slower"


def fake_sysfs(root, disk, attributes, number="259:0"):
    """A sysfs tree under `root` holding the block device at
    devices/`disk` (its name the last component), the files of
    `attributes` ({directory under root: {name: text}}), and the links
    class/block/NAME and dev/block/`number` to it."""
    for directory, files in attributes.items():
        place = os.path.join(root, directory if directory.startswith(
            ("class/", "devices/")) else f"devices/{directory}")
        os.makedirs(place, exist_ok=True)
        for name, text in files.items():
            if name.startswith("->"):
                os.symlink(text, os.path.join(place, name[2:]))
                continue
            with open(os.path.join(place, name), "w") as f:
                f.write(text + "\n")
    device = os.path.join(root, "devices", disk)
    os.makedirs(device, exist_ok=True)
    for link in [f"class/block/{os.path.basename(disk)}",
                 f"dev/block/{number}"]:
        path = os.path.join(root, link)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink(os.path.relpath(device, os.path.dirname(path)), path)
    return root


# (what, the disk's directory under devices/, the attributes, the largest
# block size's read median, the ceiling in MiB/s to 0.1, the sentence)
LINKS = [
    ("PCIe 8 GT/s x4",
     "pci0000:00/0000:00:1d.0/0000:01:00.0/host0/target0:2:0/0:2:0:0/"
     "block/sda",
     dict(BRIDGE, **{"pci0000:00/0000:00:1d.0/0000:01:00.0":
                     pcie("8 GT/s", 4, "8 GT/s", 4)}),
     3000, 3756.0,
     "1024 KiB: 3000 MiB/s, 80 % of the 3756 MiB/s its PCIe 3.0 x4 link "
     "carries"),
    ("NVMe, 8.0 GT/s PCIe x2 of x4", f"{NVME}/nvme/nvme0/nvme0n1",
     dict(BRIDGE, **{NVME: pcie("8.0 GT/s PCIe", 2, "8.0 GT/s PCIe", 4)},
          **queue(f"{NVME}/nvme/nvme0/nvme0n1", "0")),
     1444, 1878.0,
     "1024 KiB: 1444 MiB/s, 77 % of the 1878 MiB/s its PCIe 3.0 x2 link "
     "carries (the device can run at x4)"),
    ("downgraded to 5 GT/s x1 of x4", f"{NVME}/nvme/nvme0/nvme0n1",
     {NVME: pcie("5.0 GT/s PCIe", 1, "5.0 GT/s PCIe", 4)}, 400, 476.8,
     "1024 KiB: 400.0 MiB/s, 84 % of the 476.8 MiB/s its PCIe 2.0 x1 link "
     "carries (the device can run at x4)"),
    ("downgraded to 2.5 GT/s of 8", f"{NVME}/nvme/nvme0/nvme0n1",
     {NVME: pcie("2.5 GT/s PCIe", 4, "8.0 GT/s PCIe", 4)}, 900, 953.7,
     "1024 KiB: 900.0 MiB/s, 94 % of the 953.7 MiB/s its PCIe 1.0 x4 link "
     "carries (the device can run at PCIe 3.0)"),
    ("NVMe multipath, 16 GT/s x4",
     "virtual/nvme-subsystem/nvme-subsys0/nvme0n1",
     {NVME: pcie("16.0 GT/s PCIe", 4, "16.0 GT/s PCIe", 4),
      f"{NVME}/nvme/nvme0/nvme0c0n1": {},
      "virtual/nvme-subsystem/nvme-subsys0/nvme0n1/multipath": {
          "->nvme0c0n1": f"../../../../../{NVME}/nvme/nvme0/nvme0c0n1"},
      "virtual/nvme-subsystem/nvme-subsys0/nvme0n1/queue": {
          "rotational": "0"}},
     6000, 7512.0,
     "1024 KiB: 6000 MiB/s, 80 % of the 7512 MiB/s its PCIe 4.0 x4 link "
     "carries"),
    ("PCIe 6", f"{NVME}/nvme/nvme0/nvme0n1",
     {NVME: pcie("64.0 GT/s PCIe", 4, "64.0 GT/s PCIe", 4)}, 9000, None,
     "1024 KiB: 9000 MiB/s; its PCIe 6.0 x4 link, at 64 GT/s: no ceiling "
     "computed for its encoding"),
    ("USB 480 Mbit/s, a USB 3 device", USB_DISK,
     {"pci0000:00/0000:00:14.0": pcie("8.0 GT/s PCIe", 1, "8.0 GT/s PCIe",
                                      1),
      "pci0000:00/0000:00:14.0/usb1": {"speed": "480", "version": " 2.00"},
      USB: {"speed": "480", "version": " 3.20"}}, 40, 57.2,
     "1024 KiB: 40.0 MiB/s, 70 % of the 57.2 MiB/s its 480 Mbit/s USB 2.0 "
     "link carries (the device speaks USB 3.20: a USB 2 port, hub or cable "
     "holds it back)"),
    ("USB 5000 Mbit/s", USB_DISK,
     {"pci0000:00/0000:00:14.0/usb2": {"speed": "5000"},
      USB: {"speed": "5000", "version": " 3.20"}}, 400, 476.8,
     "1024 KiB: 400.0 MiB/s, 84 % of the 476.8 MiB/s its 5000 Mbit/s USB "
     "3.2 Gen 1 link carries"),
    # A USB bridge says its disk spins whatever is behind it.
    ("USB 10000 Mbit/s, rotational", USB_DISK,
     dict(queue(USB_DISK, "1"), **{USB: {"speed": "10000"}}), 1000, 1156.0,
     "1024 KiB: 1000 MiB/s, 87 % of the 1156 MiB/s its 10000 Mbit/s USB "
     "3.2 Gen 2 link carries"),
    ("SATA 3.0 Gbps, not rotational", SATA_DISK,
     dict(SATA_PORT, **queue(SATA_DISK, "0")), 250, 286.1,
     "1024 KiB: 250.0 MiB/s, 87 % of the 286.1 MiB/s its SATA 3.0 Gbps "
     "link carries"),
    ("SATA 3.0 Gbps, rotational", SATA_DISK,
     dict(SATA_PORT, **queue(SATA_DISK, "1")), 180, 286.1,
     "1024 KiB: 180.0 MiB/s, 63 % of the 286.1 MiB/s its SATA 3.0 Gbps "
     f"link carries; sda {SPINS}"),
    ("SATA partition, rotational", f"{SATA_DISK}/sda1",
     dict(SATA_PORT, **queue(SATA_DISK, "1"),
          **{f"{SATA_DISK}/sda1": {"partition": "1"}}), 180, 286.1,
     "1024 KiB: 180.0 MiB/s, 63 % of the 286.1 MiB/s its SATA 3.0 Gbps "
     "link carries; sda1 is a spinning disk, faster on its outer tracks, "
     "where it starts, than further in: the figure holds for where the "
     "span lies on it"),
    ("SAS 6.0 Gbit/s, rotational", SAS_DISK,
     dict(SAS_CONTROLLER, **sas_port(f"{SAS_HOST}/port-0:0", ["phy-0:0"],
                                     "6.0 Gbit"), **queue(SAS_DISK, "1")),
     200, 572.2,
     "1024 KiB: 200.0 MiB/s, 35 % of the 572.2 MiB/s its SAS 6.0 Gbit/s "
     f"link carries; sdc {SPINS}"),
    ("24G SAS behind an expander on a 12 Gbit/s x4 link",
     SAS_BEHIND_EXPANDER,
     dict(SAS_CONTROLLER,
          **sas_port(f"{SAS_HOST}/port-0:0",
                     [f"phy-0:{n}" for n in range(4)], "12.0 Gbit"),
          **sas_port(f"{SAS_HOST}/port-0:0/expander-0:0/port-0:0:4",
                     ["phy-0:0:4"], "22.5 Gbit"),
          **queue(SAS_BEHIND_EXPANDER, "0")), 2000, 2288.8,
     "1024 KiB: 2000 MiB/s, 87 % of the 2289 MiB/s its 24G SAS (22.5 "
     "Gbit/s) link carries"),
    ("SAS 12 Gbit/s, two phys", SAS_DISK,
     dict(sas_port(f"{SAS_HOST}/port-0:0", ["phy-0:0", "phy-0:1"],
                   "12.0 Gbit")), 2000, 2288.8,
     "1024 KiB: 2000 MiB/s, 87 % of the 2289 MiB/s its SAS 12 Gbit/s x2 "
     "link carries"),
    ("SAS phy with no rate", SAS_DISK,
     dict(sas_port(f"{SAS_HOST}/port-0:0", ["phy-0:0"], "Unknown"),
          **queue(SAS_DISK, "1")), 200, None,
     "1024 KiB: 200.0 MiB/s; no link speed found for sdc (its SAS port "
     f"port-0:0 says Unknown); sdc {SPINS}"),
    ("virtio disk, rotational", "pci0000:00/0000:00:04.0/virtio1/block/vda",
     dict(queue("pci0000:00/0000:00:04.0/virtio1/block/vda", "1"),
          **{"pci0000:00/0000:00:04.0": pcie("2.5 GT/s PCIe", 1,
                                             "2.5 GT/s PCIe", 1, "0x1af4")}),
     500, None,
     "1024 KiB: 500.0 MiB/s; vda is a virtio device (0000:00:04.0), with "
     "no physical link to bound it"),
    ("loop device", "virtual/block/loop0", {}, 40, None,
     "1024 KiB: 40.0 MiB/s; no link speed found for loop0"),
]


# Each key's one type in the results (or null).
TYPES = {"device": str, "bus": str, "at": str, "link": str, "speed": float,
         "width": int, "max_speed": float, "max_width": int, "encoding": str,
         "ceiling_mib_s": float, "downgraded": bool, "note": str,
         "rotational": bool, "medium": str, "said": str}


def points(median):
    return [{"block_kib": 4, "read": {"median": 1.0}},
            {"block_kib": 1024, "read": {"median": median}}]


@pytest.mark.parametrize("disk, attributes, median, ceiling, said",
                         [row[1:] for row in LINKS],
                         ids=[row[0] for row in LINKS])
def test_ceiling_of_each_link(scratch, disk, attributes, median, ceiling,
                              said):
    """Each bus's link, found from the disk up to the nearest link that is
    its own, its ceiling after line encoding, whether its disk spins (said
    only on SATA and SAS, whose disks speak for themselves), and the
    sentence on the largest block size's read median; the context
    JSON-typed."""
    root = fake_sysfs(scratch, disk, attributes)
    link = link_of_device(os.path.basename(disk), root)
    flags = [files["rotational"] for directory, files in attributes.items()
             if directory.endswith("/queue")]
    assert link["rotational"] is \
        {"1": True, "0": False}.get(flags[0] if flags else None), link
    assert list(link) == LINK_FACTS == list(TYPES), link
    for key, kind in TYPES.items():
        assert link[key] is None or type(link[key]) is kind, (key, link)
    json.dumps(link, allow_nan=False)
    if ceiling is None:
        assert link["ceiling_mib_s"] is None, link
        assert chart_lines(link, None) == [], link
    else:
        assert round(link["ceiling_mib_s"], 1) == ceiling, link
        assert [line[0] for line in chart_lines(link, None)] == \
            [link["ceiling_mib_s"]]
    assert sentence(points(median), link, None) == said


def test_a_file_takes_the_link_of_the_disk_its_layers_end_on(scratch):
    """A loop device over a file on a SATA disk: the disk's link, not the
    loop device's lack of one."""
    disk = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda"
    root = fake_sysfs(scratch, disk,
                      {"class/ata_link/link1": {"sata_spd": "6.0 Gbps"}},
                      number="8:0")
    fake_sysfs(root, "virtual/block/loop0", {}, number="7:0")
    layers = [Layer("/dev/loop0", ("block", os.makedev(7, 0)), []),
              Layer("/srv/disk.img", ("file", os.makedev(8, 1), 12), []),
              Layer("/dev/sda", ("block", os.makedev(8, 0)), [])]
    link = link_of(layers, root)
    assert link["device"] == "sda" and link["bus"] == "SATA", link
    assert round(link["ceiling_mib_s"], 1) == 572.2, link


@pytest.mark.parametrize("target, said", [
    ("disk", f"sda {SPINS}"),
    ("file", "sda is a spinning disk, faster on its outer tracks, where it "
     "starts, than further in: the figure holds for where the span lies on "
     "it"),
], ids=["disk", "file"])
def test_a_spinning_disk_said_where_the_span_lies(scratch, target, said):
    """On a spinning SATA disk the span is its first 100 MiB, on the outer
    tracks, only where the disk is the target; a loop device over a file
    on it reads wherever the filesystem put the file."""
    root = fake_sysfs(scratch, SATA_DISK,
                      dict(SATA_PORT, **queue(SATA_DISK, "1")), number="8:0")
    fake_sysfs(root, "virtual/block/loop0", {}, number="7:0")
    disk = Layer("/dev/sda", ("block", os.makedev(8, 0)), [])
    layers = [disk] if target == "disk" else \
        [Layer("/dev/loop0", ("block", os.makedev(7, 0)), []),
         Layer("/srv/disk.img", ("file", os.makedev(8, 1), 12), []), disk]
    link = link_of(layers, root)
    assert link["rotational"] is True and link["medium"] == said, link
    assert sentence(points(180), link, 200) == \
        ("1024 KiB: 180.0 MiB/s, 63 % of the 286.1 MiB/s its SATA 3.0 Gbps "
         f"link carries; {said}; 90 % of the 200.0 MiB/s expected: below")


@pytest.mark.parametrize("median, expect, said", [
    (96, 100, "within 5 % of the 100.0 MiB/s expected"),
    (104, 100, "within 5 % of the 100.0 MiB/s expected"),
    (93, 100, "93 % of the 100.0 MiB/s expected: below"),
    (50, 100, "50 % of the 100.0 MiB/s expected: below"),
    (120, 100, "120 % of the 100.0 MiB/s expected: above"),
    (1444, 1500, "within 5 % of the 1500 MiB/s expected"),
    (102.7, 0.001, "102700 times the 0.001 MiB/s expected: above"),
    (0.03, 0.05, "60 % of the 0.05 MiB/s expected: below"),
])
def test_expected_rate_judged(scratch, median, expect, said):
    """The read median against --expect, after what the link says: within
    5 % at 95 % of it or more, else its share and below (or above)."""
    root = fake_sysfs(scratch, f"{NVME}/nvme/nvme0/nvme0n1",
                      {NVME: pcie("8.0 GT/s PCIe", 2, "8.0 GT/s PCIe", 4)})
    link = link_of_device("nvme0n1", root)
    line = sentence(points(median), link, expect)
    assert line.endswith(f" (the device can run at x4); {said}"), line
    assert sentence(points(median), None, expect).endswith(f" MiB/s; {said}")
    assert [value for value, _, _ in chart_lines(link, expect)] == \
        [link["ceiling_mib_s"], expect]


@pytest.mark.parametrize("measured, said", [
    ([{"block_kib": 4, "read": {"median": 90.0}},
      {"block_kib": 1024, "read": None}],
     "4 KiB: 90.0 MiB/s; 90 % of the 100.0 MiB/s expected: below"),
    ([{"block_kib": 4, "read": None}, {"block_kib": 1024, "read": None}],
     None),
], ids=["the largest size not reached", "no read at all"])
def test_a_sweep_stopped_early_is_judged_by_what_it_measured(measured,
                                                             said):
    """A signal after some passes keeps what they measured: the sentence
    speaks of the largest size that has a read, or says nothing."""
    assert sentence(measured, None, 100) == said


def block_device_name(number):
    """The kernel's name of the block device `number`, None for a number no
    block device has (tmpfs, btrfs's anonymous ones)."""
    place = f"/sys/dev/block/{os.major(number)}:{os.minor(number)}"
    return os.path.basename(os.path.realpath(place)) \
        if os.path.isdir(place) else None


@needs_loop_device
@needs_programs("mkfs.btrfs", "mount")
def test_a_file_on_btrfs_takes_the_link_of_the_device_under_it(tool, scratch):
    """btrfs's own device number names no device: the link is that of the
    block device the layers end on, the disk that holds the loop device's
    image where there is one (the loop device itself where the image is on
    tmpfs), named in the sentence and in sweep.json."""
    image = os.path.join(scratch, "btrfs.img")
    with open(image, "wb") as f:
        f.truncate(300 * MIB)
    under = block_device_name(os.stat(image).st_dev)
    out_dir = os.path.join(scratch, "out")
    os.mkdir(os.path.join(scratch, "mnt"))
    with loop_device(image) as device:
        expected = under or os.path.basename(device)
        with mounted(device, os.path.join(scratch, "mnt"), kind="btrfs") \
                as mount:
            target = filled(os.path.join(mount, "data"), 100 * MIB)
            status, out, err = run(SWEEP, "--tool", tool, "--target", target,
                                   "--read-only", "--sizes", "1024",
                                   "--runs", "1", "--out", out_dir)
    assert status == 0, out + err
    link = saved(out_dir)[0]["device"]["link"]
    assert link["device"] == expected, link
    assert "no block device under it" not in out, out
    assert expected in link["said"], link
    assert link["said"] in " ".join(out.split()), out
