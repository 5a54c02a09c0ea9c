"""Sweeps of devices of known speed: a loop device over a throttled nbd
disk, a partition of such a device, and the same partition mounted, each
showing that speed at every point, which it can only do if each pass's
cached pages were dropped."""

import os
import re
import subprocess

from needs import needs_loop_device, needs_nbd_disk, needs_programs
from scripts import HAVE_CHARTS, RATE, SWEEP, near_dd, run, saved
from ravelmark_rig import (add_partition, dd_read_rate, filled_with_data,
                           loop_device, nbd_disk, throttled_block_device)


def device_sweep(tool, scratch, device, what, expect, sizes="1024"):
    out_dir = os.path.join(scratch, what.replace(" ", "-"))
    before = dd_read_rate(device)
    status, out, err = run(SWEEP, "--tool", tool, "--target", device,
                           "--read-only", "--sizes", sizes, "--runs", "1",
                           "--out", out_dir)
    print(out)
    assert status == 0, out + err
    oracles = [before, dd_read_rate(device)]
    assert "dropping the cached pages" in out, out
    assert "whole system's page cache" not in err, err
    document, rows = saved(out_dir)
    for row in rows:
        near_dd(float(row["read_mib_s"]), oracles,
                f"sweep of {what}, {row['block_kib']} KiB")
    context = document["device"]
    for key, value in expect.items():
        assert context.get(key) == value, f"{what}: {key}: {context}"
    assert document["target"] == device and document["runs"] == 1, document
    assert document["cache_dropped"] is True, document
    # The memory disk was filled with data: what the span holds is not
    # what makes the figure someone else's.
    assert document["zero_kib"] <= 1024, document
    assert "all-zero" not in out, out
    return context, rows


@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
def test_expected_rate(tool, scratch):
    """--expect at the rate dd reads the throttled loop device at, in the
    same run: within 5 %; at twice that rate: below, with its share. A loop
    device has no link of its own: said so, no ceiling drawn or kept."""
    with throttled_block_device(RATE) as device:
        filled_with_data(device)
        oracle = dd_read_rate(device)
        runs = {}
        for factor in (1, 2):
            out_dir = os.path.join(scratch, f"expect-{factor}")
            status, out, err = run(
                SWEEP, "--tool", tool, "--target", device, "--read-only",
                "--sizes", "1024", "--runs", "1", "--out", out_dir,
                "--expect", f"{oracle * factor:.3f}")
            print(out)
            assert status == 0, out + err
            runs[factor] = out, saved(out_dir)[0], out_dir
    name = os.path.basename(device)
    for factor, judged in [(1, r"within 5 %"), (2, r"(\d+) %")]:
        out, document, out_dir = runs[factor]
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


@needs_nbd_disk
@needs_loop_device
@needs_programs("dd", "mkfs.ext4", "mount")
def test_devices(tool, scratch):
    """A loop device over the throttled disk; a partition of such a device,
    first with its pages cached beforehand, then mounted with files written
    into it (its filesystem keeps some of the device's pages)."""
    with throttled_block_device(RATE) as device:
        filled_with_data(device)
        context, _ = device_sweep(tool, scratch, device, "loop device",
                                  {"kind": "block device",
                                   "logical_block_size": 512},
                                  sizes="4,64,1024")
        assert context["loop_backing_file"].endswith("/mnt/nbd"), context
        assert context["bytes"] == 128 * 1048576, context
    with nbd_disk(RATE) as path, \
            loop_device(filled_with_data(path), ["--partscan"]) as device:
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
            os.sync()
            # After the first pass the filesystem's metadata holds a few
            # KiB of the span in the cache: let pass, and shown.
            _, rows = device_sweep(
                tool, scratch, partition, "mounted partition",
                {"kind": "partition", "mounted": "ext4"}, sizes="4,1024")
            assert 0 < int(rows[-1]["resident_kib"]) <= 1024, rows
        finally:
            subprocess.run(["umount", mount], check=True)
