"""What lies under a target, and the device's context typed for JSON: a
file on ext4 on a loop device, a partition at its start on its disk, with
lsblk and without, and a file with no device under it."""

import json
import os
import shutil

import pytest

from ravelmark_bench.facts import FACTS, describe
from ravelmark_bench.layers import WHOLE_CACHE, layers_under
from ravelmark_bench.rig import loop_device

from bench.scripts import tmpfs_file
from support import MIB
from support.files import filled
from support.mounts import mounted
from support.needs import needs_loop_device, needs_programs, needs_root
from support.partitions import add_partition


# The device's context, typed for JSON: numbers as numbers, flags as
# booleans, the backing file's name whole.

@pytest.mark.parametrize("backing_name", ["disk.img", "disk.img ",
                                          "disk.img\n"],
                         ids=["plain name", "trailing space",
                              "trailing newline"])
@needs_loop_device
@needs_programs("mkfs.ext4", "mount")
def test_context_is_typed(scratch, backing_name):
    image = os.path.join(scratch, backing_name)
    with open(image, "wb") as f:
        f.truncate(64 * MIB)
    with loop_device(image, ["--sector-size", "4096"]) as device, \
            mounted(device, os.path.join(scratch, "mnt"),
                    kind="ext4") as mount:
        target = filled(os.path.join(mount, "f"), MIB)
        of_file = describe(target)
        of_device = describe(device)
    assert list(of_file) == FACTS and list(of_device) == FACTS
    name = os.path.basename(device)
    assert of_file["kind"] == "file" and of_file["bytes"] == MIB
    assert of_file["filesystem"] == "ext4" and of_file["mounted"] is None
    assert of_file["filesystem_block_size"] == 4096
    assert of_file["layers"][:3] == [target, device, image]
    assert of_device["kind"] == "block device" and \
        of_device["mounted"] == "ext4"
    assert of_device["bytes"] == 64 * MIB and of_device["filesystem"] is None
    for facts in [of_file, of_device]:
        assert facts["device"] == name and facts["disk"] == name
        assert facts["logical_block_size"] == 4096
        assert isinstance(facts["physical_block_size"], int)
        assert isinstance(facts["read_ahead_kb"], int)
        assert isinstance(facts["rotational"], bool)
        assert facts["loop_backing_file"] == image
        assert facts["loop_backing_inode"] == os.stat(image).st_ino
        assert facts["loop_offset"] == 0 and facts["loop_direct_io"] is False
        assert facts["start_bytes"] is None and facts["vendor"] is None
        json.dumps(facts, allow_nan=False)


@pytest.mark.parametrize("lsblk", [True, False],
                         ids=["lsblk", "lsblk not installed"])
@needs_loop_device
def test_partition_lies_at_its_start_on_its_disk(scratch, monkeypatch,
                                                 lsblk):
    """A partition 1 MiB into a loop device is that range of the device and
    of its image; without lsblk nothing is made up of where it lies."""
    image = os.path.join(scratch, "disk.img")
    with open(image, "wb") as f:
        f.truncate(8 * MIB)
    with loop_device(image, ["--partscan"]) as device:
        partition = add_partition(device, 1, 2048, 4096)
        if not lsblk:
            tools = os.path.join(scratch, "bin")
            os.mkdir(tools)
            for program in ["losetup", "findmnt"]:
                os.symlink(shutil.which(program),
                           os.path.join(tools, program))
            monkeypatch.setenv("PATH", tools)
        layers = layers_under(partition)
        facts = describe(partition)
    walked = [(layer.path, layer.ranges) for layer in layers]
    if lsblk:
        assert walked[:3] == [(partition, [(0, 2 * MIB)]),
                              (device, [(MIB, 2 * MIB)]),
                              (image, [(MIB, 2 * MIB)])], walked
        assert facts["start_bytes"] == MIB, facts
    else:
        assert walked == [(partition, [])], walked
        assert layers[0].drop == WHOLE_CACHE and \
            "lsblk" in layers[0].reason, layers[0].reason
        assert facts["start_bytes"] is None and facts["disk"] is None, facts


@needs_root
@needs_programs("mount")
def test_context_of_a_file_without_a_device(scratch):
    with tmpfs_file() as target:
        facts = describe(target)
        block_size = os.statvfs(target).f_bsize
    assert list(facts) == FACTS
    assert facts["kind"] == "file" and facts["filesystem"] == "tmpfs"
    assert facts["filesystem_block_size"] == block_size
    assert facts["layers"] == [target]
    assert all(facts[key] is None for key in FACTS[5:]), facts
