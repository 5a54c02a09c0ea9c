"""Time as a variable of the sweep, on the rig: a disk whose rate halves in
the middle of a sweep is warned of at the pass it halved, one whose rate
stays is not, and the flushed -rw figure is what a flushed dd rewrite of
the same device gives."""

import os
import subprocess
import time

from needs import needs_loop_device, needs_nbd_disk, needs_programs
from scripts import PATIENCE, PYTHON, RATE, SWEEP, near_dd, saved
from ravelmark_rig import (TOLERANCE, dd_read_rate,
                           dd_rewrite_rate, filled_with_data, loop_device,
                           nbd_disk, set_rate, throttled_block_device)

# Three sizes in four rounds: the step comes between rounds 2 and 3.
SIZES = "4,64,1024"
ROUNDS = 4
PASSES = 3 * ROUNDS
HALFWAY = PASSES // 2 + 1
HALF_RATE = f"{int(RATE[:-1]) // 2}{RATE[-1]}"


def drift_sweep(tool, out_dir, device, at_pass=None, rate_file=None):
    """A read-only sweep of `device`; with `at_pass`, the disk's rate is
    halved when the sweep says it starts that pass (before the drop that
    comes first). Its standard output and error and its JSON."""
    sweep = subprocess.Popen(
        [PYTHON, SWEEP, "--tool", tool, "--target", device, "--read-only",
         "--sizes", SIZES, "--runs", str(ROUNDS), "--out", out_dir],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    err = []
    deadline = time.monotonic() + PATIENCE
    try:
        for line in sweep.stderr:
            err.append(line)
            if at_pass is not None and \
                    line.startswith(f"pass {at_pass} of {PASSES}:"):
                set_rate(rate_file, HALF_RATE)
            assert time.monotonic() < deadline, "".join(err)
        out = sweep.stdout.read()
        sweep.wait(timeout=PATIENCE)
    finally:
        sweep.kill()
        sweep.wait()
    print(out, "".join(err))
    assert sweep.returncode == 0, out + "".join(err)
    return out, "".join(err), saved(out_dir)[0]


def drift_lines(err):
    return [line for line in err.splitlines()
            if "a line fitted through each pass's figure" in line]


@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
def test_rate_halved_halfway(tool, scratch):
    """The rig's rate read from a file: constant, no warning; halved when
    the sweep starts the first pass of its third round, a warning that
    names that pass (or the next, where the new rate came a moment late),
    and says the figures fell. dd, before and after, shows the rig did
    halve."""
    rate_file = os.path.join(scratch, "rate")
    with nbd_disk(RATE, rate_file=rate_file, slowest=HALF_RATE) as path, \
            loop_device(filled_with_data(path)) as device:
        before = dd_read_rate(device)
        out, err, steady = drift_sweep(tool, os.path.join(scratch, "steady"),
                                       device)
        assert drift_lines(err) == [], err
        assert steady["drift"] is not None and \
            steady["drift"]["drifted"] is False, steady["drift"]
        near_dd(min(p["mib_s"] for p in steady["passes"]), [before],
                "the steady sweep's slowest pass")
        out, err, halved = drift_sweep(tool, os.path.join(scratch, "halved"),
                                       device, HALFWAY, rate_file)
        after = dd_read_rate(device)
    assert abs(after / before - 0.5) < 2 * TOLERANCE, \
        f"the rig did not halve: dd read {before:.2f}, then {after:.2f} MiB/s"
    found = halved["drift"]
    warned = drift_lines(err)
    assert found["drifted"] and len(warned) == 1, (found, err)
    assert found["first_pass"] in (HALFWAY, HALFWAY + 1), found
    assert f"from pass {found['first_pass']} " in warned[0], warned
    assert "the figures fell" in warned[0], warned
    assert found["change"] < -0.3, found


@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
def test_flushed_rewrite_is_a_flushed_dd(tool, scratch):
    """On a loop device over the rig, the -rw pass's flushed figure (100
    MiB over its whole process, the flush after its clock included) is
    within the rig's tolerance of dd's rewrite of the same device with
    conv=fdatasync, timed before and after the sweep in the same run;
    every pass is in the results, the bytes written before each counted."""
    out_dir = os.path.join(scratch, "rewrite")
    with throttled_block_device(RATE) as device:
        filled_with_data(device)
        before = dd_rewrite_rate(device)
        done = subprocess.run(
            [PYTHON, SWEEP, "--tool", tool, "--target", device, "--yes",
             "--sizes", "1024", "--runs", "2", "--out", out_dir],
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=PATIENCE)
        after = dd_rewrite_rate(device)
    print(done.stdout, done.stderr)
    assert done.returncode == 0, done.stdout + done.stderr
    document, rows = saved(out_dir)
    flushed = document["points"][0]["read_write_flushed"]
    oracle = (before + after) / 2
    assert abs(flushed["median"] / oracle - 1) <= TOLERANCE, \
        (f"flushed -rw {flushed['median']:.2f} MiB/s, where dd conv="
         f"fdatasync rewrote the same device at {before:.2f}, {after:.2f}")
    assert rows[0]["read_write_flushed_mib_s"] == \
        f"{flushed['median']:.1f}", rows
    assert "flushed" in done.stdout, done.stdout
    passes = document["passes"]
    assert [p["test_type"] for p in passes] == ["-r", "-rw"] * 2, passes
    assert [p["written_before_bytes"] for p in passes] == \
        [0, 0, 104857600, 104857600], passes
    for record in passes:
        if record["test_type"] == "-rw":
            assert record["process_mib_s"] in flushed["every_run"], record
