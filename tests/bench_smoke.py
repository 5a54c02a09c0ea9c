#!/usr/bin/env python3
"""Runs the benchmark scripts in their shortest form and checks that they
produce their tables, CSV and charts, and that a sweep of a target it did
not create refuses to rewrite it without being asked. Asserts no timing.

  bench_smoke.py --tool build/native/ravelmark
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench")


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout + done.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    tool = parser.parse_args().tool

    status, out = run(os.path.join(BENCH, "compare"), "--tool", tool,
                      "--runs", "1", "--sizes", "64", "--targets", "file,nbd")
    print(out)
    assert status == 0, status
    figure = r"[0-9]+\.[0-9]"
    for pattern in ["read", "read/write"]:
        assert re.search(rf"^\| file \| {pattern} \| 64 \| {figure} \| {figure} \|",
                         out, re.M), pattern
    # The nbd target either measures or says why it was skipped.
    assert re.search(r"^\| nbd \| (read \| 64 \||skipped: )", out, re.M)

    with tempfile.TemporaryDirectory(prefix="ravelmark-smoke-") as scratch:
        status, out = run(os.path.join(BENCH, "sweep"), "--tool", tool,
                          "--runs", "1", "--out", scratch)
        assert status == 0, out
        with open(os.path.join(scratch, "sweep.csv")) as f:
            rows = f.read().splitlines()
        assert rows[0] == "block_kib,read_mib_s,read_write_mib_s", rows[0]
        assert [int(r.split(",")[0]) for r in rows[1:]] == \
            [d for d in range(1, 102401) if 102400 % d == 0]
        for chart in ["sweep.png", "sweep.svg"]:
            assert os.path.getsize(os.path.join(scratch, chart)) > 1000, chart

        # Someone's own file: no terminal to ask on, so nothing is touched.
        theirs = os.path.join(scratch, "theirs.img")
        with open(theirs, "wb") as f:
            f.write(os.urandom(4096))
        before = os.stat(theirs)
        status, out = run(os.path.join(BENCH, "sweep"), "--tool", tool,
                          "--target", theirs, "--out", scratch)
        assert status != 0 and "--yes" in out, out
        after = os.stat(theirs)
        assert (after.st_mtime_ns, after.st_atime_ns) == \
            (before.st_mtime_ns, before.st_atime_ns), "the sweep touched it"
    print("benchmark scripts ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())
