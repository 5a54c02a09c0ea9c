"""Which disk on which host a result says it is of: the host's name and the
disk's model, firmware revision, capacity and, only with --serial, serial
number, as sysfs has them, for a file, a partition, a loop device and the
rig's nbd disk; the same from sysfs trees laid out as each driver lays
them; and a result saved before them read with them None."""

import contextlib
import json
import os
import subprocess

import pytest

from ravelmark_bench import facts
from ravelmark_bench.facts import disk_facts
from ravelmark_bench.failures import Failure
from ravelmark_bench.rig import loop_device, nbd_disk
from ravelmark_bench.saved import read_saved

from bench.scripts import RATE, SWEEP, run, saved
from support import MIB
from support.files import filled
from support.mounts import mounted
from support.needs import (MachineKind, needs_loop_device, needs_nbd_disk,
                           needs_programs, needs_root)
from support.partitions import add_partition
from support.programs import find_program, sh

IDENTITY = ["model", "firmware", "capacity_bytes", "serial"]


def attribute(directory, name):
    """An attribute of sysfs, stripped, or None where it is absent or
    blank."""
    try:
        with open(os.path.join(directory, name), "rb") as f:
            text = f.read().decode("utf-8", "replace").strip()
    except OSError:
        return None
    return text or None


def sysfs_says(number):
    """The disk of device number `number` as sysfs has it, read here."""
    directory = f"/sys/dev/block/{os.major(number)}:{os.minor(number)}"
    return {"model": attribute(directory, "device/model"),
            "firmware": attribute(directory, "device/rev") or
            attribute(directory, "device/firmware_rev"),
            "capacity_bytes": int(attribute(directory, "size")) * 512,
            "serial": attribute(directory, "serial") or
            attribute(directory, "device/serial")}


def image(scratch, size):
    path = os.path.join(scratch, "disk.img")
    with open(path, "wb") as f:
        f.truncate(size)
    return path


# Each target with the device its disk is (None: no disk, a FUSE file)
# and that disk's size as the case made it.
def file_on_ext4_on_a_loop_device(scratch, stack):
    device = stack.enter_context(loop_device(image(scratch, 64 * MIB)))
    mount = stack.enter_context(mounted(device, os.path.join(scratch, "mnt"),
                                        kind="ext4"))
    return filled(os.path.join(mount, "f"), MIB), device, 64 * MIB


def partition_of_a_loop_device(scratch, stack):
    device = stack.enter_context(
        loop_device(image(scratch, 8 * MIB), ["--partscan"]))
    return add_partition(device, 1, 2048, 4096), device, 8 * MIB


def loop_device_itself(scratch, stack):
    device = stack.enter_context(loop_device(image(scratch, 8 * MIB)))
    return device, device, 8 * MIB


def nbd_rig_disk(scratch, stack):
    path = stack.enter_context(nbd_disk(RATE, "16M", scratch))
    return filled(path), None, None


def loop_device_over_the_nbd_rig_disk(scratch, stack):
    path = stack.enter_context(nbd_disk(RATE, "16M", scratch))
    device = stack.enter_context(loop_device(filled(path)))
    return device, device, 16 * MIB


def file_on_this_machines_disk(scratch, stack):
    target = filled(os.path.join(scratch, "f"), MIB)
    number = os.stat(target).st_dev
    directory = f"/sys/dev/block/{os.major(number)}:{os.minor(number)}"
    if not os.path.isdir(directory):
        raise MachineKind("the scratch directory is on no block device")
    if os.path.exists(os.path.join(directory, "partition")):
        directory = os.path.dirname(os.path.realpath(directory))
    disk = "/dev/" + os.path.basename(os.path.realpath(directory))
    return target, disk, None


def one_pass(tool, target, out_dir, *options):
    status, out, err = run(SWEEP, "--tool", tool, "--target", target,
                           "--read-only", "--sizes", "1024", "--runs", "1",
                           "--out", out_dir, *options)
    assert status == 0, out + err
    return saved(out_dir)[0], out + err


@pytest.mark.parametrize("make", [
    pytest.param(file_on_ext4_on_a_loop_device,
                 marks=[needs_loop_device, needs_programs("mkfs.ext4",
                                                          "mount")]),
    pytest.param(partition_of_a_loop_device, marks=needs_loop_device),
    pytest.param(loop_device_itself, marks=needs_loop_device),
    pytest.param(nbd_rig_disk, marks=[needs_root, needs_nbd_disk]),
    pytest.param(loop_device_over_the_nbd_rig_disk,
                 marks=[needs_loop_device, needs_nbd_disk]),
    pytest.param(file_on_this_machines_disk, marks=needs_root)],
    ids=lambda make: make.__name__.replace("_", " "))
def test_result_names_its_host_and_disk(tool, scratch, make):
    """The result's hostname is the machine's; its disk's identity is what
    sysfs has for the disk under the target (a partition's whole disk, a
    loop device's own size), all None for a file no disk holds; no serial
    without --serial."""
    with contextlib.ExitStack() as stack:
        target, disk, size = make(scratch, stack)
        document, _ = one_pass(tool, target, os.path.join(scratch, "out"))
        expected = dict.fromkeys(IDENTITY) if disk is None \
            else sysfs_says(os.stat(disk).st_rdev)
    assert document["hostname"] == os.uname().nodename, document["hostname"]
    found = {key: document["device"][key] for key in IDENTITY}
    assert found == dict(expected, serial=None), (found, expected)
    if size is not None:
        assert found["capacity_bytes"] == size, found
    if disk is None:
        assert document["device"]["disk"] is None, document["device"]
    else:
        assert "/dev/" + document["device"]["disk"] == disk, \
            document["device"]


def every_byte(directory):
    data = b""
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            data += f.read()
    return data


@contextlib.contextmanager
def scsi_debug_disk():
    """A scsi_debug disk of a model and firmware revision of its own, its
    block device, the module unloaded after. A kernel without the module
    is a kind of machine no case can load it on."""
    built_in = os.path.isdir("/sys/bus/pseudo/drivers/scsi_debug")
    if not built_in and not os.path.isdir(
            f"/lib/modules/{os.uname().release}"):
        raise MachineKind(f"kernel {os.uname().release} has no modules, "
                          "and so no scsi_debug")
    if os.path.isdir("/sys/module/scsi_debug"):
        pytest.skip("scsi_debug is loaded already: not this case's to use")
    if find_program("modprobe") is None:
        pytest.skip("modprobe is not installed")
    try:
        sh("modprobe", "scsi_debug", "dev_size_mb=16", "inq_vendor=RAVEL",
           "inq_product=IDENTITY DISK", "inq_rev=7.42")
    except subprocess.CalledProcessError as e:
        raise MachineKind(f"scsi_debug cannot be loaded: {e}")
    try:
        hosts = "/sys/bus/pseudo/drivers/scsi_debug/adapter0"
        names = [name for root, dirs, _ in os.walk(hosts)
                 if os.path.basename(root) == "block" for name in dirs]
        assert len(names) == 1, names
        yield f"/dev/{names[0]}"
    finally:
        sh("modprobe", "-r", "scsi_debug")


@contextlib.contextmanager
def machines_disk_with_serial(scratch):
    """A file on this machine's disk, where that disk has a serial."""
    with contextlib.ExitStack() as stack:
        target, disk, _ = file_on_this_machines_disk(scratch, stack)
        serial = sysfs_says(os.stat(disk).st_rdev)["serial"]
        if serial is None:
            raise MachineKind("this machine's disk has no serial number")
        yield target, {"serial": serial}


@contextlib.contextmanager
def scsi_debug_target(scratch):
    with scsi_debug_disk() as device:
        number = os.stat(device).st_rdev
        page = (f"/sys/dev/block/{os.major(number)}:{os.minor(number)}/"
                "device/vpd_pg80")
        with open(page, "rb") as f:
            serial = f.read()[4:].decode().strip()
        yield device, {"model": "IDENTITY DISK", "firmware": "7.42",
                       "capacity_bytes": 16 * MIB, "serial": serial}


@pytest.mark.parametrize("target_of", [
    pytest.param(machines_disk_with_serial, marks=needs_root),
    pytest.param(scsi_debug_target, marks=needs_root)],
    ids=["file on this machine's disk", "scsi_debug disk"])
def test_serial_only_with_the_option(tool, scratch, target_of):
    """With --serial the disk's serial is kept; without it the result holds
    null, and the serial's text is in no file the sweep wrote nor in its
    output."""
    with target_of(scratch) as (target, expected):
        kept, _ = one_pass(tool, target, os.path.join(scratch, "kept"),
                           "--serial")
        left, said = one_pass(tool, target, os.path.join(scratch, "left"))
    serial = expected["serial"]
    for key, value in expected.items():
        assert kept["device"][key] == value, (key, kept["device"])
    assert left["device"]["serial"] is None, left["device"]
    assert serial.encode() in every_byte(os.path.join(scratch, "kept"))
    assert serial.encode() not in every_byte(os.path.join(scratch, "left"))
    assert serial not in said, said
    assert {k: v for k, v in left["device"].items() if k != "serial"} == \
        {k: v for k, v in kept["device"].items() if k != "serial"}


# Disks' sysfs trees as each driver lays them out, built in a scratch
# directory: (the path under the tree a target's device number leads to,
# its files, its links, and what the result keeps of it without --serial
# and with it).
SCSI = {"sdb/size": "4096\n", "sdb/device/model": "IDENT DISK      \n",
        "sdb/device/rev": "1.0A\n",
        # The page's length says where the serial ends: no further.
        "sdb/device/vpd_pg80": b"\x00\x80\x00\x0aSN-0042   XYZ",
        "sdb/sdb1/partition": "1\n", "sdb/sdb1/size": "2048\n"}
SCSI_DISK = {"model": "IDENT DISK", "firmware": "1.0A",
             "capacity_bytes": 4096 * 512, "serial": "SN-0042"}
TREES = [
    ("scsi disk", "sdb", SCSI, {}, SCSI_DISK),
    ("scsi partition: its whole disk", "sdb/sdb1", SCSI, {}, SCSI_DISK),
    ("nvme namespace", "nvme0n1",
     {"nvme0n1/size": "8\n", "nvme0n1/device/model": "NVME MODEL\n",
      "nvme0n1/device/firmware_rev": "FW9\n",
      "nvme0n1/device/serial": "  S123  \n"}, {},
     {"model": "NVME MODEL", "firmware": "FW9", "capacity_bytes": 4096,
      "serial": "S123"}),
    ("virtio disk: a serial, no model", "vda",
     {"vda/size": "16\n", "vda/serial": "virt-1\n",
      "vda/device/vendor": "0x1af4\n"}, {},
     {"model": None, "firmware": None, "capacity_bytes": 8192,
      "serial": "virt-1"}),
    ("mmc card", "mmcblk0",
     {"mmcblk0/size": "2\n", "mmcblk0/device/name": "SD16G\n",
      "mmcblk0/device/fwrev": "0x8\n", "mmcblk0/device/serial": "0x1\n"},
     {}, {"model": "SD16G", "firmware": "0x8", "capacity_bytes": 1024,
          "serial": "0x1"}),
    ("loop device: its own size, no identity", "loop3",
     {"loop3/size": "6\n", "loop3/loop/backing_file": "/x\n"}, {},
     {"model": None, "firmware": None, "capacity_bytes": 3072,
      "serial": None}),
    ("mapping over one partition: that partition's disk", "dm-0",
     dict(SCSI, **{"dm-0/size": "1024\n"}),
     {"dm-0/slaves/sdb1": "../../sdb/sdb1"}, SCSI_DISK),
    ("mapping over two disks: no one disk", "dm-1",
     dict(SCSI, **{"dm-1/size": "1024\n", "sdc/size": "8\n"}),
     {"dm-1/slaves/sdb1": "../../sdb/sdb1", "dm-1/slaves/sdc": "../../sdc"},
     dict.fromkeys(IDENTITY)),
    ("control characters and bytes not UTF-8 kept as text", "sdd",
     {"sdd/size": "8\n", "sdd/device/model": b"M\x1b]0;x\x07\xff\n",
      "sdd/device/rev": "\n", "sdd/serial": "\x1b[2J\n"}, {},
     {"model": "M\x1b]0;x\x07\ufffd", "firmware": None,
      "capacity_bytes": 4096, "serial": "\x1b[2J"}),
]


@pytest.mark.parametrize("device, files, links, expected",
                         [row[1:] for row in TREES],
                         ids=[row[0] for row in TREES])
def test_identity_from_each_drivers_layout(scratch, device, files, links,
                                           expected):
    for name, content in files.items():
        path = os.path.join(scratch, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes)
                    else content.encode())
    for name, to in links.items():
        os.makedirs(os.path.dirname(os.path.join(scratch, name)),
                    exist_ok=True)
        os.symlink(to, os.path.join(scratch, name))
    directory = os.path.join(scratch, device)
    assert disk_facts(directory) == dict(expected, serial=None)
    assert disk_facts(directory, serial=True) == expected
    json.dumps(expected, allow_nan=False)


def older(document, format_):
    """`document` as a sweep saved before the identity wrote it."""
    document = dict(document, format=format_)
    del document["hostname"]
    document["device"] = {key: value
                          for key, value in document["device"].items()
                          if key not in ("firmware", "capacity_bytes",
                                         "serial")}
    return document


SAMPLE = {"format": "ravelmark-sweep results 2", "label": "l",
          "target": "/dev/x", "runs": 1, "hostname": "host-a",
          "device": {"model": "M", "firmware": "F", "capacity_bytes": 512,
                     "serial": None},
          "points": [{"block_kib": 4, "read": {"median": 1.0, "min": 1.0,
                                               "max": 1.0}}]}


@pytest.mark.parametrize("document, hostname, identity", [
    (SAMPLE, "host-a", {"model": "M", "firmware": "F",
                        "capacity_bytes": 512, "serial": None}),
    (older(SAMPLE, "ravelmark-sweep results 2"), None,
     {"model": "M", "firmware": None, "capacity_bytes": None,
      "serial": None}),
    (older(dict(SAMPLE, device={}), "ravelmark-sweep results 1"), None,
     dict.fromkeys(IDENTITY)),
    (dict(SAMPLE, hostname=7, device={"model": ["M"], "firmware": 1,
                                      "capacity_bytes": True,
                                      "serial": {}}), None,
     dict.fromkeys(IDENTITY)),
    (dict(SAMPLE, device={"capacity_bytes": -1}), "host-a",
     dict.fromkeys(IDENTITY))],
    ids=["this format", "format 2 before the identity",
         "format 1 without a device", "keys of other types",
         "a capacity below zero"])
def test_saved_identity_reads_older_results(scratch, document, hostname,
                                            identity):
    path = os.path.join(scratch, "sweep.json")
    with open(path, "w") as f:
        json.dump(document, f)
    about, points = read_saved(path)
    assert about["hostname"] == hostname, about
    assert about["device"] == identity, about
    assert points[0]["block_kib"] == 4


@pytest.mark.parametrize("key", ["hostname", "model", "firmware"])
def test_saved_identity_refuses_lone_surrogates(scratch, key):
    document = dict(SAMPLE, device=dict(SAMPLE["device"]))
    (document if key == "hostname" else document["device"])[key] = "a\ud800"
    path = os.path.join(scratch, "sweep.json")
    with open(path, "w") as f:
        json.dump(document, f)
    with pytest.raises(Failure, match=f"its {key} is not Unicode text"):
        read_saved(path)


def test_saved_identity_of_a_csv_before_the_json(scratch):
    path = os.path.join(scratch, "sweep.csv")
    with open(path, "w") as f:
        f.write('# label: "old"\nblock_kib,read_mib_s\n4,1.5\n')
    about, _ = read_saved(path)
    assert about["hostname"] is None, about
    assert about["device"] == dict.fromkeys(IDENTITY), about


def test_committed_sample_results_keep_no_serial():
    """The sample results in the tree say their host and disk and keep no
    serial."""
    results = os.path.join(os.path.dirname(SWEEP), "results")
    about, _ = read_saved(os.path.join(results, "sweep.csv"))
    with open(os.path.join(results, "sweep.json"), encoding="utf-8") as f:
        document = json.load(f)
    assert "hostname" in document, list(document)
    assert set(IDENTITY) <= set(document["device"]), document["device"]
    assert document["device"]["serial"] is None, document["device"]
    assert about["device"]["serial"] is None


@pytest.mark.parametrize("words", [["--overlay", "x.csv", "--serial"],
                                   ["overlay", "x.csv", "--serial"]],
                         ids=["--overlay", "overlay subcommand"])
def test_serial_is_no_option_of_an_overlay(scratch, words):
    """An overlay measures nothing, so it reads no disk's serial: --serial
    beside it is a usage error of one line."""
    status, out, err = run(SWEEP, *words, "--out", scratch)
    assert status == 2, out + err
    assert len(err.splitlines()) == 1 and "--serial" in err, err


@pytest.mark.parametrize("lsblk_model, sysfs_model, expected", [
    (None, "SYSFS MODEL", "SYSFS MODEL"),
    ("LSBLK MODEL", "SYSFS MODEL", "LSBLK MODEL"),
    (None, None, None)],
    ids=["lsblk has none: sysfs's", "lsblk's first", "neither"])
@needs_loop_device
def test_model_from_sysfs_where_lsblk_has_none(scratch, monkeypatch,
                                               lsblk_model, sysfs_model,
                                               expected):
    """No disk of this machine has a model in sysfs, so each source's model
    is set in: lsblk's stays where it has one."""
    real_lsblk = facts.lsblk
    monkeypatch.setattr(facts, "lsblk", lambda node: dict(
        real_lsblk(node), model=lsblk_model))
    monkeypatch.setattr(facts, "disk_identity", lambda directory, serial: {
        "model": sysfs_model, "firmware": None, "capacity_bytes": None,
        "serial": None})
    with loop_device(image(scratch, 8 * MIB)) as device:
        assert facts.describe(device)["model"] == expected
