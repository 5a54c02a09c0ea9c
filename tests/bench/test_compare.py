"""compare: the rig's targets at their configured speed, a user's target
beside fio, a name fio would split, and signals at any moment."""

import os
import re
import signal
import subprocess
import time

import pytest

from scripts import (COMPARE, PYTHON, RATE, interrupt, mounts_and_loops,
                     near_dd, run, started_alone)
from needs import needs_loop_device, needs_nbd_disk, needs_programs, needs_root
from ravelmark_rig import Unavailable, loop_device

FIGURE = r"[0-9]+\.[0-9]+"


@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
def test_compare(tool, fio):
    status, out, err = run(COMPARE, "--tool", tool, "--runs", "1", "--sizes",
                           "64", "--targets", "file,nbd,loop", "--nbd-rate",
                           RATE)
    print(out)
    assert status == 0, err
    assert "row 1 of 6" in err and "file read 64 KiB: ravelmark" in err, err
    figure = r"[0-9]+\.[0-9]"
    for pattern in ["read", "read/write"]:
        row = re.search(rf"^\| file \| {pattern} \| 64 \| ({figure}) \| "
                        rf"({figure}) \|", out, re.M)
        assert row, pattern
        # Both read the cache through the same calls: a clock off by ten
        # either way shows, two busy cores do not.
        ratio = float(row.group(1)) / float(row.group(2))
        assert 0.25 <= ratio <= 4, f"file {pattern}: ravelmark/dd {ratio}"
    skipped = []
    for target in ["nbd", "loop"]:
        gone = re.search(rf"^\| {target} \| skipped: ([^|]*)", out, re.M)
        if gone:
            skipped.append(f"{target}: {gone.group(1)}")
            continue
        row = re.search(rf"^\| {target} \| read \| 64 \| ({figure}+) \| "
                        rf"({figure}+) \|", out, re.M)
        assert row, f"no {target} read row"
        # Judged by dd's figure in the same row, which compare timed over
        # the same target between ravelmark's runs.
        near_dd(float(row.group(1)), [float(row.group(2))],
                f"compare, {target}")
    if skipped:
        raise Unavailable("; ".join(skipped))


def test_compare_target(tool, scratch, fio):
    """A user's file (8 MiB, so a fio that read or wrote past it would
    extend it) read beside fio, then rewritten with --yes; a 4096-byte-
    sector loop device over it, where O_DIRECT refuses 1 KiB blocks."""
    theirs = os.path.join(scratch, "compare-theirs.img")
    with open(theirs, "wb") as f:
        f.write(os.urandom(8 * 1048576))
    with open(theirs, "rb") as f:
        before = f.read()
    status, out, err = run(COMPARE, "--tool", tool, "--target", theirs,
                           "--sizes", "4", "--runs", "1")
    assert status == 0, out + err
    assert re.search(rf"^\| read \| 4 \| {FIGURE} \| {FIGURE} \| {FIGURE} "
                     rf"\| {FIGURE} \| {FIGURE} \| {FIGURE} \|  \|$", out,
                     re.M), out
    assert "| read/write |" not in out and "--yes" in out, out
    status, out, err = run(COMPARE, "--tool", tool, "--target", theirs,
                           "--sizes", "4", "--runs", "1", "--yes")
    assert status == 0, out + err
    assert re.search(rf"^\| read/write \| 4 \| {FIGURE} \| {FIGURE} \| "
                     rf"{FIGURE} \|  \|  \|  \| {FIGURE} \|$", out, re.M), out
    with open(theirs, "rb") as f:
        assert f.read() == before, "compare changed the target"
    with loop_device(theirs, ["--sector-size", "4096"]) as device:
        status, out, err = run(COMPARE, "--tool", tool, "--target", device,
                               "--sizes", "1,4", "--runs", "1")
    assert status == 0, out + err
    assert "| read | 1 | " in out and \
        "refused: not a multiple of the 4096-byte sector" in \
        re.search(r"^\| read \| 1 \|.*$", out, re.M).group(0), out
    assert re.search(rf"^\| read \| 4 \| {FIGURE} \| {FIGURE} \| {FIGURE} "
                     rf"\| {FIGURE} \|", out, re.M), out


@needs_programs("strace")
def test_target_whose_name_has_colons(tool, scratch, fio):
    """A real device name such as /dev/disk/by-path/pci-0000:00:1f.2-ata-1
    beside a decoy named like its first part: fio reads the target, never
    the decoy, and the row is the target's."""
    directory = os.path.join(scratch, "by-path")
    os.mkdir(directory)
    target = os.path.join(directory, "pci-0000:00:1f.2-ata-1")
    decoy = os.path.join(directory, "pci-0000")
    for path in [target, decoy]:
        with open(path, "wb") as f:
            f.write(os.urandom(4 * 1048576))
    trace = os.path.join(scratch, "trace")
    done = subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=openat,open,stat,newfstatat",
         "-o", trace, PYTHON, COMPARE, "--tool", tool, "--target", target,
         "--sizes", "4", "--runs", "1"], capture_output=True, text=True,
        stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(rf"^\| read \| 4 \| {FIGURE} \| {FIGURE} \| {FIGURE} "
                     rf"\| {FIGURE} \|", done.stdout, re.M), done.stdout
    with open(trace) as f:
        traced = f.read()
    assert f'"{decoy}"' not in traced, "fio read the decoy"
    assert f'"{target}"' in traced


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM,
                                    signal.SIGHUP],
                         ids=lambda n: signal.Signals(n).name)
@pytest.mark.parametrize("when", [
    "start",
    pytest.param("loop read 64 KiB: fio", marks=needs_programs("fio")),
    "loop read 64 KiB: ravelmark (memory)"])
@needs_root
@needs_programs("nbdkit", "nbdfuse", "losetup")
def test_signals_leave_no_rig(tool, scratch, number, when):
    """A signal while the rig comes up, during fio's pass or the memory
    pass: 128 + the signal with its one line, and no mount, loop device,
    process or scratch directory left."""
    temporary = os.path.join(scratch, "tmp")
    os.mkdir(temporary)
    before = mounts_and_loops()
    compare = started_alone(
        [COMPARE, "--tool", tool, "--runs", "3", "--sizes", "64",
         "--targets", "loop", "--nbd-rate", RATE], temporary)

    def well_into(line):
        if not line.strip().endswith(when):
            return False
        time.sleep(0.3)
        return True

    err = interrupt(compare, number, temporary,
                    None if when == "start" else well_into)
    status = compare.wait(timeout=120)
    name = signal.Signals(number).name
    assert status == 128 + number, f"exit {status}: {err}"
    lines = [line for line in err.splitlines()
             if "KiB: " not in line and not line.startswith("row ")]
    assert lines == [f"compare: stopped by {name}; removed what it had set "
                     "up"], err
    assert mounts_and_loops() == before
    assert os.listdir(temporary) == [], os.listdir(temporary)
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"TMPDIR={temporary}".encode() in f.read():
                    left.append(pid)
        except OSError:
            pass
    assert left == [], f"processes left: {left}"
