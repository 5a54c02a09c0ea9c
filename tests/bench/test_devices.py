"""Sweeps of devices of known speed: a loop device over a throttled nbd
disk, a partition of such a device, and the same partition mounted, each
showing that speed at every point, which it can only do if each pass's
cached pages were dropped. The cases time the rig: they carry the serial
mark, and each pass is a sweep of its own, judged against dd's reads at
its block size right before and after it."""

import itertools
import os
import re
import subprocess

import pytest

from ravelmark_bench.gate import CANNOT_JUDGE
from ravelmark_bench.rig import loop_device, nbd_disk, throttled_block_device

from bench.scripts import (HAVE_CHARTS, RATE, SWEEP, judged_beside_dd,
                           passes_shown, run, saved)
from support.files import filled, written_back
from support.mounts import unmount
from support.needs import needs_loop_device, needs_nbd_disk, needs_programs
from support.oracles import Timed
from support.partitions import add_partition


def one_pass(tool, device, out_dir, kib, *options, status=0):
    """A read-only sweep of `device` of one pass at `kib` KiB, that ends
    with `status`: its output and its JSON."""
    found, out, err = run(SWEEP, "--tool", tool, "--target", device,
                          "--read-only", "--sizes", str(kib), "--runs", "1",
                          "--out", out_dir, *options)
    print(out)
    assert found == status, out + err
    assert "dropping the cached pages" in out, out
    assert "whole system's page cache" not in err, err
    document = saved(out_dir)[0]
    # The memory disk was filled with data: what the span holds is not
    # what makes the figure someone else's.
    assert document["zero_kib"] <= 1024, document
    assert "all-zero" not in out, out
    return out, document


def device_sweep(tool, scratch, device, what, expect, sizes=(1024,)):
    """One sweep of `device` a size, each judged beside dd; the context and
    the rows of the last."""
    tries = itertools.count(1)
    rows = []
    for kib in sizes:
        def measure(_):
            out_dir = os.path.join(
                scratch, f"{what.replace(' ', '-')}-{kib}-{next(tries)}")
            _, document = one_pass(tool, device, out_dir, kib)
            return Timed({kib: document["points"][0]["read"]["median"]},
                         passes_shown(document), (document, out_dir))
        document, out_dir = judged_beside_dd(measure, device,
                                             f"sweep of {what}", (kib,))
        rows += saved(out_dir)[1]
    context = document["device"]
    for key, value in expect.items():
        assert context.get(key) == value, f"{what}: {key}: {context}"
    assert document["target"] == device and document["runs"] == 1, document
    assert document["cache_dropped"] is True, document
    return context, rows


@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
def test_expected_rate(tool, scratch):
    """--expect at the rate dd reads the throttled loop device at right
    before the sweep: within 5 %; at twice that rate: below, with its
    share. A loop device has no link of its own: said so, no ceiling drawn
    or kept. The rig's disk is behind FUSE, whose figures are not the
    device's: the exit status is "cannot judge", 4, either way."""
    tries = itertools.count(1)
    with throttled_block_device(RATE) as device:
        filled(device)
        runs = {}
        for factor in (1, 2):
            def measure(before):
                oracle = before[1024]
                out_dir = os.path.join(scratch,
                                       f"expect-{factor}-{next(tries)}")
                out, document = one_pass(tool, device, out_dir, 1024,
                                         "--expect",
                                         f"{oracle * factor:.3f}",
                                         status=CANNOT_JUDGE)
                return Timed({1024: document["points"][0]["read"]["median"]},
                             passes_shown(document),
                             (out, document, out_dir, oracle))
            runs[factor] = judged_beside_dd(measure, device,
                                            f"--expect {factor} x dd")
    name = os.path.basename(device)
    for factor, judged in [(1, r"within 5 %"), (2, r"(\d+) %")]:
        out, document, out_dir, oracle = runs[factor]
        said = [line for line in out.splitlines()
                if line.startswith("1024 KiB: ")]
        pattern = (rf"1024 KiB: ([0-9.]+) MiB/s; no link speed found for "
                   rf"{name}; {judged} of the ([0-9.]+) MiB/s expected"
                   + ("" if factor == 1 else ": below"))
        found = re.fullmatch(pattern, said[-1] if said else "")
        assert found, (pattern, out)
        assert abs(float(found.group(found.lastindex)) - oracle * factor) \
            < 0.06, (oracle, out)
        median = document["points"][-1]["read"]["median"]
        if factor == 2:
            assert int(found.group(2)) == round(median / oracle / 2 * 100)
        assert document["against"] == said[-1], document
        assert document["expected_mib_s"] == float(f"{oracle * factor:.3f}")
        link = document["device"]["link"]
        assert link["device"] == name and link["ceiling_mib_s"] is None, link
        assert link["said"] == f"no link speed found for {name}", link
        if HAVE_CHARTS:
            with open(os.path.join(out_dir, "sweep.svg")) as f:
                svg = f.read()
            assert "expected: " in svg and "ceiling of" not in svg


@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_programs("dd", "mkfs.ext4", "mount")
def test_devices(tool, scratch):
    """A loop device over the throttled disk; a partition of such a device,
    first with its pages cached beforehand, then mounted with files written
    into it (its filesystem keeps some of the device's pages)."""
    with throttled_block_device(RATE) as device:
        filled(device)
        context, _ = device_sweep(tool, scratch, device, "loop device",
                                  {"kind": "block device",
                                   "logical_block_size": 512},
                                  sizes=(4, 64, 1024))
        assert context["loop_backing_file"].endswith("/mnt/nbd"), context
        assert context["bytes"] == 128 * 1048576, context
    with nbd_disk(RATE) as path, \
            loop_device(filled(path), ["--partscan"]) as device:
        # The kernel here may read no partition table: the partition is
        # added by hand, 1 MiB into the disk, 120 MiB long.
        partition = add_partition(device, 1, 2048, 245760)
        subprocess.run(["dd", f"if={partition}", "of=/dev/null", "bs=1M",
                        "count=100", "status=none"], check=True)
        device_sweep(tool, scratch, partition, "partition",
                     {"kind": "partition", "bytes": 245760 * 512,
                      "start_bytes": 2048 * 512})
        # Neither discarded (a trimmed memory disk reads as zeros) nor
        # its inode tables and journal zeroed.
        subprocess.run(["mkfs.ext4", "-q", "-E",
                        "nodiscard,lazy_itable_init=1,lazy_journal_init=1",
                        partition], check=True)
        mount = os.path.join(scratch, "mnt")
        os.mkdir(mount)
        subprocess.run(["mount", "-o", "noinit_itable", partition, mount],
                       check=True)
        try:
            for number in range(4):
                with open(os.path.join(mount, f"f{number}"), "wb") as f:
                    f.write(os.urandom(1048576))
            written_back(mount)
            # After the first pass the filesystem's metadata holds a few
            # KiB of the span in the cache: let pass, and shown.
            _, rows = device_sweep(
                tool, scratch, partition, "mounted partition",
                {"kind": "partition", "mounted": "ext4"}, sizes=(4, 1024))
            assert 0 < int(rows[-1]["resident_kib"]) <= 1024, rows
        finally:
            unmount(mount)
