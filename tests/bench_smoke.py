#!/usr/bin/env python3
"""Runs the benchmark scripts in their shortest form and checks that they
produce their tables, CSV and charts; that on a device of known speed (a
loop device over a throttled nbd disk) the comparison and a sweep show that
speed at every point, which they can only do if each pass's cached pages
were dropped; and that a sweep of a target it did not create refuses to
rewrite it without being asked.

A target that cannot be set up here makes the test report itself skipped
(exit 77); under CI, where every one can be, it fails.

  bench_smoke.py --tool build/native/ravelmark
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench")
sys.path.insert(0, BENCH)
from ravelmark_bench import (Unavailable, configured_mib_s,  # noqa: E402
                             throttled_block_device)
from unavailable import skipped as report_skipped  # noqa: E402

RATE = "800M"
# How far a figure may stray from the configured rate.
TOLERANCE = 0.05


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


def near_configured(figure, what):
    configured = configured_mib_s(RATE)
    assert abs(figure / configured - 1) <= TOLERANCE, \
        f"{what}: {figure} MiB/s, configured {configured:.1f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    tool = parser.parse_args().tool
    skipped = []

    status, out, err = run(os.path.join(BENCH, "compare"), "--tool", tool,
                           "--runs", "1", "--sizes", "64", "--targets",
                           "file,nbd,loop", "--nbd-rate", RATE)
    print(out)
    assert status == 0, err
    assert "row 1 of 6" in err and "file read 64 KiB: ravelmark" in err, err
    figure = r"[0-9]+\.[0-9]"
    for pattern in ["read", "read/write"]:
        assert re.search(rf"^\| file \| {pattern} \| 64 \| {figure} \| {figure} \|",
                         out, re.M), pattern
    for target in ["nbd", "loop"]:
        gone = re.search(rf"^\| {target} \| skipped: ([^|]*)", out, re.M)
        if gone:
            skipped.append(f"{target}: {gone.group(1)}")
            continue
        row = re.search(rf"^\| {target} \| read \| 64 \| ({figure}+) \|.*\| "
                        rf"({figure}+) \| ({figure}+) \|", out, re.M)
        assert row, f"no {target} read row"
        near_configured(float(row.group(1)), f"compare, {target}")

    with tempfile.TemporaryDirectory(prefix="ravelmark-smoke-") as scratch:
        status, out, err = run(os.path.join(BENCH, "sweep"), "--tool", tool,
                               "--runs", "1", "--out", scratch)
        assert status == 0, out + err
        assert "pass 78 of 78: -rw -b 102400 KiB" in err, err
        with open(os.path.join(scratch, "sweep.csv")) as f:
            rows = f.read().splitlines()
        assert rows[0] == "block_kib,read_mib_s,read_write_mib_s", rows[0]
        assert [int(r.split(",")[0]) for r in rows[1:]] == \
            [d for d in range(1, 102401) if 102400 % d == 0]
        for chart in ["sweep.png", "sweep.svg"]:
            assert os.path.getsize(os.path.join(scratch, chart)) > 1000, chart

        # A device of known speed: every point is the device's.
        try:
            with throttled_block_device(RATE) as device:
                status, out, err = run(
                    os.path.join(BENCH, "sweep"), "--tool", tool, "--target",
                    device, "--read-only", "--sizes", "4,64,1024", "--runs",
                    "1", "--out", scratch)
                print(out)
                assert status == 0, out + err
                assert "dropping the cached pages" in out, out
                with open(os.path.join(scratch, "sweep.csv")) as f:
                    for line in f.read().splitlines()[1:]:
                        kib, read, _ = line.split(",")
                        near_configured(float(read), f"sweep, {kib} KiB")
        except Unavailable as reason:
            skipped.append(f"loop sweep: {reason}")

        # Someone's own file: no terminal to ask on, so nothing is touched.
        theirs = os.path.join(scratch, "theirs.img")
        with open(theirs, "wb") as f:
            f.write(os.urandom(4096))
        before = os.stat(theirs)
        status, out, err = run(os.path.join(BENCH, "sweep"), "--tool", tool,
                               "--target", theirs, "--out", scratch)
        assert status != 0 and "--yes" in out, out
        after = os.stat(theirs)
        assert (after.st_mtime_ns, after.st_atime_ns) == \
            (before.st_mtime_ns, before.st_atime_ns), "the sweep touched it"

    if skipped:
        return report_skipped(skipped)
    print("benchmark scripts ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())
