"""The link under a target, read from sysfs trees built here for each bus
(PCIe and NVMe on it, SATA, USB, virtio, none), its ceiling after line
encoding and the sentence that sets a figure against it and against the
rate expected."""

import json
import os

import pytest

from ravelmark_layers import Layer
from ravelmark_link import (LINK_FACTS, chart_lines, link_of,
                            link_of_device, sentence)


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
     dict(BRIDGE, **{NVME: pcie("8.0 GT/s PCIe", 2, "8.0 GT/s PCIe", 4)}),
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
          "->nvme0c0n1": f"../../../../../{NVME}/nvme/nvme0/nvme0c0n1"}},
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
    ("USB 10000 Mbit/s", USB_DISK, {USB: {"speed": "10000"}}, 1000, 1156.0,
     "1024 KiB: 1000 MiB/s, 87 % of the 1156 MiB/s its 10000 Mbit/s USB "
     "3.2 Gen 2 link carries"),
    ("SATA 3.0 Gbps",
     "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda",
     {"pci0000:00/0000:00:17.0": pcie("8.0 GT/s PCIe", 1, "8.0 GT/s PCIe",
                                      1),
      "class/ata_link/link3": {"sata_spd": "3.0 Gbps"}}, 250, 286.1,
     "1024 KiB: 250.0 MiB/s, 87 % of the 286.1 MiB/s its SATA 3.0 Gbps "
     "link carries"),
    ("virtio disk", "pci0000:00/0000:00:04.0/virtio1/block/vda",
     {"pci0000:00/0000:00:04.0": pcie("2.5 GT/s PCIe", 1, "2.5 GT/s PCIe",
                                      1, "0x1af4")}, 500, None,
     "1024 KiB: 500.0 MiB/s; vda is a virtio device (0000:00:04.0), with "
     "no physical link to bound it"),
    ("loop device", "virtual/block/loop0", {}, 40, None,
     "1024 KiB: 40.0 MiB/s; no link speed found for loop0"),
]


# Each key's one type in the results (or null).
TYPES = {"device": str, "bus": str, "at": str, "link": str, "speed": float,
         "width": int, "max_speed": float, "max_width": int, "encoding": str,
         "ceiling_mib_s": float, "downgraded": bool, "note": str, "said": str}


def points(median):
    return [{"block_kib": 4, "read": {"median": 1.0}},
            {"block_kib": 1024, "read": {"median": median}}]


@pytest.mark.parametrize("disk, attributes, median, ceiling, said",
                         [row[1:] for row in LINKS],
                         ids=[row[0] for row in LINKS])
def test_ceiling_of_each_link(scratch, disk, attributes, median, ceiling,
                              said):
    """Each bus's link, found from the disk up to the nearest link that is
    its own, its ceiling after line encoding, and the sentence on the
    largest block size's read median; the context JSON-typed."""
    root = fake_sysfs(scratch, disk, attributes)
    link = link_of_device(os.path.basename(disk), root)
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


@pytest.mark.parametrize("median, expect, said", [
    (96, 100, "within 5 % of the 100.0 MiB/s expected"),
    (104, 100, "within 5 % of the 100.0 MiB/s expected"),
    (93, 100, "93 % of the 100.0 MiB/s expected: below"),
    (50, 100, "50 % of the 100.0 MiB/s expected: below"),
    (120, 100, "120 % of the 100.0 MiB/s expected: above"),
    (1444, 1500, "within 5 % of the 1500 MiB/s expected"),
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
