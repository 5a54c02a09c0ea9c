"""--expect as the exit status a script acts on: 0 at the rate, 3 below
it, 4 where the figures cannot be judged; a saved sweep as the rates
expected. A gate is judged on a loop device throttled by a cgroup, whose
figures are the device's (the nbd rig's, behind FUSE, never are); the
cases that time it carry the serial mark, and the sweep at the rate is
judged against dd's timings right before and after it."""

import itertools
import json
import os

import pytest

from ravelmark_bench.columns import FORMAT
from ravelmark_bench.failures import Failure
from ravelmark_bench.gate import (AT_RATE, BELOW, CANNOT_JUDGE,
                                  expectation_of, judgement)
from ravelmark_bench.link import sentence
from ravelmark_bench.rig import loop_device, nbd_disk

from bench.scripts import RATE, SWEEP, fake_calls, passes_shown, run, saved
from bench.test_drift import drift_lines, drift_sweep
from support import MIB
from support.files import filled
from support.needs import needs_loop_device, needs_nbd_disk, needs_programs
from support.oracles import Timed, beside_dd
from support.throttle import throttled_loop_device

# The quick gate the manual recommends: one size, three runs.
GATE = ["--sizes", "1024", "--runs", "3"]
# The throttled loop device's rate, in MiB/s: a pass of 100 MiB in 1.6 s.
THROTTLED = 64


def gate(tool, out_dir, expect, *options, prefix=()):
    """A gate's sweep, no --read-only given, under `prefix`: its status,
    its output and error, and its JSON (None where it wrote none)."""
    status, out, err = run(SWEEP, "--tool", tool, *options, *GATE,
                           "--expect", expect, "--out", out_dir,
                           prefix=prefix)
    print(out, err)
    written = os.path.exists(os.path.join(out_dir, "sweep.json"))
    return status, out, err, saved(out_dir)[0] if written else None


def gate_line(out):
    said = [line for line in out.splitlines() if line.startswith("--expect: ")]
    assert len(said) == 1, out
    return said[0]


def judged_read_only(document, status):
    """What every judged gate holds: its status kept, reads alone run."""
    assert document["expect"]["status"] == status, document["expect"]
    assert {p["test_type"] for p in document["passes"]} == {"-r"}, document
    assert len(document["passes"]) == 3, document


def rewritten(source, out_dir, change):
    """A copy of the saved sweep.json in `source` with change(point) made
    to every point, alone in `out_dir` (no CSV beside it): its path."""
    with open(os.path.join(source, "sweep.json"), encoding="utf-8") as f:
        document = json.load(f)
    for point in document["points"]:
        change(point)
    os.makedirs(out_dir)
    path = os.path.join(out_dir, "sweep.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f)
    return path


def doubled(point):
    for which in ("median", "min", "max"):
        point["read"][which] *= 2


def moved_to_64(point):
    point["block_kib"] = 64


# (What the saved result is made into, the status, what the line says.)
SAVED = [
    ("the same disk", None, AT_RATE, "at or above the rate expected at "
     "1024 KiB"),
    ("twice its figures", doubled, BELOW, "below at 1024 KiB: at 1024 KiB "
     "even the fastest run"),
    ("another size alone", moved_to_64, CANNOT_JUDGE, "cannot judge at 1024 "
     "KiB: the saved result has no read figure there"),
]


@pytest.mark.serial
@needs_loop_device
@needs_programs("dd")
def test_statuses_on_a_throttled_disk(tool, scratch):
    """On a throttled disk of data, no --read-only given, its figures the
    device's, and reads alone run: at the
    rate dd read it at right before the sweep, 0; at twice that, 3, the
    sentence saying below too; its own saved sweep as the expectation, 0;
    that sweep with doubled figures, 3; with its one size moved, 4 and the
    size named."""
    tries = itertools.count(1)
    runs = {}
    with throttled_loop_device(os.path.join(scratch, "disk.img"),
                               THROTTLED) as (device, prefix, _):
        for factor in (1, 2):
            def measure(before):
                out_dir = os.path.join(scratch,
                                       f"gate-{factor}-{next(tries)}")
                found = gate(tool, out_dir, f"{before[1024] * factor:.3f}",
                             "--target", device, prefix=prefix)
                return Timed({1024: found[3]["points"][0]["read"]["median"]},
                             passes_shown(found[3]), (found, out_dir))
            # The gate's status is judged, on a disk that held steady
            # over it; the figure is not set against dd's: the throttle
            # lets a burst through as a reader starts, which the tool's
            # clock, started after its open, takes in and dd's process
            # time spreads (68 MiB/s here where dd read 62).
            runs[factor] = beside_dd(measure, device,
                                     f"--expect {factor} x dd",
                                     prefix=prefix)[0].result
        reference = runs[1][1]
        for what, change, _, _ in SAVED:
            expect = reference if change is None else rewritten(
                reference, os.path.join(scratch, what.replace(" ", "-")),
                change)
            out_dir = os.path.join(scratch, f"saved-{what.replace(' ', '-')}")
            runs[what] = gate(tool, out_dir,
                              os.path.join(expect, "sweep.csv")
                              if change is None else expect,
                              "--target", device, prefix=prefix)
    for factor, status, word in [(1, AT_RATE, "at or above"),
                                 (2, BELOW, "below")]:
        (found_status, out, err, document), _ = runs[factor]
        assert found_status == status, out + err
        judged_read_only(document, status)
        assert document["verdict"] == "the device's", document
        assert gate_line(out).startswith(f"--expect: {word} "), out
        assert gate_line(out).endswith(f": exit status {status}"), out
        assert document["against"].endswith(": below") == (status == BELOW)
    for what, _, status, said in SAVED:
        found_status, out, err, document = runs[what]
        assert found_status == status, (what, out + err)
        judged_read_only(document, status)
        assert gate_line(out).startswith(f"--expect: {said}"), (what, out)


@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
def test_a_zero_filled_disk_cannot_be_judged(tool, scratch):
    """A rig disk written with zeros reads as a blank disk: its figures are
    not the device's, so even a rate it reaches by far is "cannot judge",
    4, never 0, and the line gives the verdict's reason."""
    with nbd_disk(RATE) as path, loop_device(path) as device:
        filled(device, data=bytes(MIB))
        status, out, err, document = gate(tool, os.path.join(scratch, "z"),
                                          "1", "--target", device)
    assert status == CANNOT_JUDGE, out + err
    judged_read_only(document, CANNOT_JUDGE)
    assert "all-zero" in gate_line(out), out
    assert document["verdict"] == "not the device's", document


def test_a_scratch_file_cannot_be_judged_nor_be_expected(tool, scratch):
    """The cached scratch file (no --target) is the page cache's figure: 4
    at a rate it reaches by far. As a saved result to expect, it is refused
    in one line, status 1, before anything is measured."""
    status, out, err, document = gate(tool, os.path.join(scratch, "cached"),
                                      "1")
    assert status == CANNOT_JUDGE, out + err
    judged_read_only(document, CANNOT_JUDGE)
    assert "cannot judge: a cached scratch file" in gate_line(out), out
    status, out, err, document = gate(
        tool, os.path.join(scratch, "against"),
        os.path.join(scratch, "cached", "sweep.csv"))
    assert status == 1 and document is None and out == "", out + err
    assert err.splitlines() == [
        f"sweep: --expect {os.path.join(scratch, 'cached', 'sweep.csv')}"
        ": its figures are not the device's (a cached scratch file: the page "
        "cache and the tool, not a disk): no rate to expect"], err


@pytest.mark.serial
@needs_loop_device
def test_a_drifted_run_cannot_be_judged(tool, scratch):
    """The throttled disk's rate halved between rounds: the drift warning
    fires, and a rate the run reaches is "cannot judge", 4, never 0."""
    with throttled_loop_device(os.path.join(scratch, "disk.img"),
                               THROTTLED) as (device, prefix, set_rate):
        out, err, document = drift_sweep(
            tool, os.path.join(scratch, "halved"), device, "4,64,1024", 4, 7,
            lambda: set_rate(THROTTLED / 2), ["--expect", "1"],
            CANNOT_JUDGE, prefix)
    assert len(drift_lines(err)) == 1, err
    assert gate_line(out) == ("--expect: cannot judge: the figures drifted "
                              "over the run (the warning above): exit status "
                              "4"), out
    assert document["expect"]["status"] == CANNOT_JUDGE


def figure(median, fastest):
    return {"median": median, "min": median, "max": fastest}


def read_points(*figures):
    return [{"block_kib": kib, "read": read} for kib, read in figures]


def rate_of(number):
    return {"from": None, "rate": number, "rates": None}


def rates_of(rates):
    return {"from": "saved", "rate": None, "rates": rates}


# (Points, expectation, not the device's because, drifted, the status.)
JUDGED = [
    ("the median short, the fastest run within 5 %",
     read_points((1024, figure(90, 96))), rate_of(100), None, False, AT_RATE),
    ("the fastest run more than 5 % short",
     read_points((1024, figure(90, 94.9))), rate_of(100), None, False, BELOW),
    ("one run at the rate",
     read_points((1024, figure(95, 95))), rate_of(100), None, False, AT_RATE),
    ("a number: the largest size alone",
     read_points((4, figure(10, 10)), (1024, figure(100, 100))),
     rate_of(100), None, False, AT_RATE),
    ("a saved result: every size",
     read_points((4, figure(10, 10)), (1024, figure(100, 100))),
     rates_of({4: 20, 1024: 100}), None, False, BELOW),
    ("a size the saved result lacks",
     read_points((4, figure(20, 20)), (1024, figure(100, 100))),
     rates_of({1024: 100}), None, False, CANNOT_JUDGE),
    ("a size the saved result lacks, another below",
     read_points((4, figure(20, 20)), (1024, figure(50, 50))),
     rates_of({1024: 100}), None, False, BELOW),
    ("drifted", read_points((1024, figure(100, 100))), rate_of(100), None,
     True, CANNOT_JUDGE),
    ("not the device's, below",
     read_points((1024, figure(10, 10))), rate_of(100), "the scratch file",
     False, CANNOT_JUDGE),
]


@pytest.mark.parametrize("points, expectation, not_devices, drifted, status",
                         [row[1:] for row in JUDGED],
                         ids=[row[0] for row in JUDGED])
def test_judged(points, expectation, not_devices, drifted, status):
    """The status from the points, and the sentence after the table saying
    below exactly where the status does for a number."""
    found, line, rows = judgement(points, expectation, not_devices, drifted)
    assert found == status, (line, rows)
    assert line.startswith("--expect: ") and \
        line.endswith(f": exit status {status}"), line
    if expectation["rate"] is not None and not not_devices and not drifted:
        said = sentence(points, None, expectation["rate"])
        assert said.endswith(": below") == (status == BELOW), said


def test_the_spread_said_as_judged():
    """A median short of the rate whose fastest run reaches it: the
    sentence says so, and the status is 0."""
    points = read_points((1024, figure(90, 96)))
    assert sentence(points, None, 100) == (
        "1024 KiB: 90.0 MiB/s; 90 % of the 100.0 MiB/s expected: at it "
        "within the runs' spread (the fastest 96 %)")
    assert judgement(points, rate_of(100))[0] == AT_RATE


@pytest.mark.parametrize("options, test_types",
                         [([], {"-r"}), (["--yes"], {"-r", "-rw"})],
                         ids=["reads alone", "read/write with --yes"])
def test_a_gate_reads_unless_told_to_write(scratch, fake, options,
                                           test_types):
    """With --expect the sweep runs no -rw pass, not even on its own
    scratch file, unless --yes asks for them."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    status, out, err = run(SWEEP, "--tool", tool, *options, "--sizes", "4",
                           "--runs", "1", "--expect", "100", "--out",
                           out_dir, env={"FAKE_LOG": log, "FAKE_RATES": "100"})
    assert status == CANNOT_JUDGE, out + err
    document = saved(out_dir)[0]
    assert {p["test_type"] for p in document["passes"]} == test_types
    assert {call[1].decode() for call in fake_calls(log)} == test_types


def saved_json(verdict, read, drifted=False):
    return json.dumps({"format": FORMAT, "verdict": verdict,
                       "verdict_reason": None, "drift": {"drifted": drifted},
                       "points": [{"block_kib": 1024, "read": read,
                                   "read_write": None}]})


# (A saved result's name and text, what is said of it; None: its rate.)
EXPECTED = [
    ("sweep.json", saved_json("the device's", figure(80.0, 90.0)), None),
    ("old.csv", "block_kib,read_mib_s\n1024,80\n",
     "its figures are not said to be the device's (saved before the "
     "verdict): no rate to expect"),
    ("sweep.json", saved_json("not the device's", figure(80.0, 90.0)),
     "its figures are not the device's (no reason): no rate to expect"),
    ("sweep.json", saved_json("the device's", None),
     "it holds no read figure: no rate to expect"),
    # Its medians are where time left them, as a drifted run's own are not
    # judged.
    ("sweep.json", saved_json("the device's", figure(80.0, 90.0), True),
     "its figures drifted over its run (its drift warning fired): no rate "
     "to expect"),
]


@pytest.mark.parametrize("name, text, said", EXPECTED,
                         ids=["the device's", "before the verdict",
                              "not the device's", "no read", "drifted"])
def test_a_saved_result_sets_a_rate_only_where_it_is_the_devices(
        scratch, name, text, said):
    """A saved sweep of the device's sets its read medians; one of before
    the verdict, one that is not the device's, or one with no read is
    refused in one line."""
    path = os.path.join(scratch, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if said is None:
        assert expectation_of(path) == {"from": path, "rate": None,
                                        "rates": {1024: 80.0}}
        return
    with pytest.raises(Failure) as refused:
        expectation_of(path)
    assert str(refused.value) == f"--expect {path}: {said}"
