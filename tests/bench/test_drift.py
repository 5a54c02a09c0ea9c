"""Time as a variable of the sweep, on the rig: a disk whose rate halves in
the middle of a sweep is warned of at the pass it halved, one whose rate
stays is not, and the flushed -rw figure is what a flushed dd rewrite of
the same device gives. Both time the rig: they carry the serial mark, and
their sweeps are judged against dd's timings right before and after
them."""

import itertools
import os
import subprocess
import time

import pytest

from ravelmark_bench.rig import (loop_device, nbd_disk, set_rate,
                                 throttled_block_device)

from bench.scripts import (PATIENCE, PYTHON, RATE, SWEEP, judged_beside_dd,
                           passes_shown, saved)
from support.files import filled
from support.needs import needs_loop_device, needs_nbd_disk, needs_programs
from support.oracles import (TOLERANCE, Timed, check_beside_dd, dd_read_rate,
                             dd_rewrite_rate)

HALF_RATE = f"{int(RATE[:-1]) // 2}{RATE[-1]}"
# (The sweep's sizes, its rounds, the pass at which the rate halves.) Three
# sizes in four rounds: the step comes between rounds 2 and 3, and the line
# through the passes finds it. Two sizes in four rounds, halved at pass 4:
# inside the second round, which the line's noise then holds; the rounds
# before it against the rounds after it find it.
STEPS = [("4,64,1024", 4, 7), ("64,1024", 4, 4)]


def drift_sweep(tool, out_dir, device, sizes, rounds, at_pass=None,
                halve=None, options=(), status=0, prefix=()):
    """A read-only sweep of `device`, given `options` too and run under
    `prefix`, that must end with `status`; with `at_pass`, halve() halves
    the disk's rate when the sweep says it starts that pass (before the
    drop that comes first). Its standard output and error and its JSON."""
    passes = len(sizes.split(",")) * rounds
    sweep = subprocess.Popen(
        [*prefix, PYTHON, SWEEP, "--tool", tool, "--target", device,
         "--read-only", "--sizes", sizes, "--runs", str(rounds), "--out",
         out_dir, *options],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    err = []
    deadline = time.monotonic() + PATIENCE
    try:
        for line in sweep.stderr:
            err.append(line)
            if at_pass is not None and \
                    line.startswith(f"pass {at_pass} of {passes}:"):
                halve()
            assert time.monotonic() < deadline, "".join(err)
        out = sweep.stdout.read()
        sweep.wait(timeout=PATIENCE)
    finally:
        sweep.kill()
        sweep.wait()
    print(out, "".join(err))
    assert sweep.returncode == status, out + "".join(err)
    return out, "".join(err), saved(out_dir)[0]


def drift_lines(err):
    return [line for line in err.splitlines()
            if line.startswith("warning: the figures ")]


@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
@pytest.mark.parametrize("sizes_given, rounds, at_pass", STEPS,
                         ids=["between rounds", "inside a round"])
def test_rate_halved(tool, scratch, sizes_given, rounds, at_pass):
    """The rig's rate read from a file: constant, no warning, and each
    size's slowest pass within the rig's tolerance of dd's reads at that
    size right before and after the sweep; halved when the sweep starts
    a pass, a warning that names that pass (or the next, where the new rate
    came a moment late), and says the figures fell. dd, before and after,
    shows the rig did halve."""
    rate_file = os.path.join(scratch, "rate")
    sizes = [int(kib) for kib in sizes_given.split(",")]
    tries = itertools.count(1)

    def steady_sweep(before):
        out, err, steady = drift_sweep(
            tool, os.path.join(scratch, f"steady-{next(tries)}"), device,
            sizes_given, rounds)
        assert drift_lines(err) == [], err
        assert steady["drift"] is not None and \
            steady["drift"]["drifted"] is False, steady["drift"]
        return Timed({kib: min(p["mib_s"] for p in steady["passes"]
                               if p["block_kib"] == kib) for kib in sizes},
                     passes_shown(steady), before[1024])

    with nbd_disk(RATE, rate_file=rate_file, slowest=HALF_RATE) as path, \
            loop_device(filled(path)) as device:
        before = judged_beside_dd(steady_sweep, device,
                                  "the steady sweep's slowest pass", sizes)
        out, err, halved = drift_sweep(tool, os.path.join(scratch, "halved"),
                                       device, sizes_given, rounds, at_pass,
                                       lambda: set_rate(rate_file, HALF_RATE))
        after = dd_read_rate(device)
    assert abs(after / before - 0.5) < 2 * TOLERANCE, \
        f"the rig did not halve: dd read {before:.2f}, then {after:.2f} MiB/s"
    found = halved["drift"]
    warned = drift_lines(err)
    assert found["drifted"] and len(warned) == 1, (found, err)
    assert found["first_pass"] in (at_pass, at_pass + 1), found
    assert f"from pass {found['first_pass']} " in warned[0], warned
    assert "the figures fell" in warned[0], warned
    assert found["change"] < -0.3, found


@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
def test_flushed_rewrite_is_a_flushed_dd(tool, scratch):
    """On a loop device over the rig, the -rw pass's flushed figure (100
    MiB over its whole process, the flush after its clock included) is
    within the rig's tolerance of dd's rewrite of the same device with
    conv=fdatasync, timed right before and after the sweep; every pass is
    in the results, the bytes written before each counted."""
    tries = itertools.count(1)

    def rewrite_sweep(_):
        out_dir = os.path.join(scratch, f"rewrite-{next(tries)}")
        done = subprocess.run(
            [PYTHON, SWEEP, "--tool", tool, "--target", device, "--yes",
             "--sizes", "1024", "--runs", "2", "--out", out_dir],
            stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=PATIENCE)
        print(done.stdout, done.stderr)
        assert done.returncode == 0, done.stdout + done.stderr
        document, rows = saved(out_dir)
        flushed = document["points"][0]["read_write_flushed"]
        return Timed({1024: flushed["median"]}, passes_shown(document),
                     (done, document, rows, flushed))

    with throttled_block_device(RATE) as device:
        filled(device)
        # A rewrite moves each byte twice: the rig's rate is no floor.
        done, document, rows, flushed = check_beside_dd(
            rewrite_sweep, device, None, "flushed -rw against dd conv="
            "fdatasync", oracle=dd_rewrite_rate)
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
