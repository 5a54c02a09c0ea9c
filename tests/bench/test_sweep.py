"""The sweep's rounds and what it writes of them: the sizes it sweeps, its
statistics, each round's order from the seed, the drift warning, the chart,
and the results it keeps when a stream or the chart is lost."""

import contextlib
import csv
import datetime
import os
import re
import subprocess

import pytest

from ravelmark_bench.rig import Unavailable

from bench.scripts import (HAVE_CHARTS, PYTHON, SWEEP, fake_calls,
                           lines_besides_progress, run, saved)
from support.needs import needs_modules


# Every block size that divides the span, 102400 KiB = 2^12 x 5^2 KiB: each
# product of a power of 2 up to 2^12 and of 5 up to 5^2, 39 in all.
SPAN_DIVISORS_KIB = sorted(2 ** twos * 5 ** fives for twos in range(13)
                           for fives in range(3))


def test_scratch_sweep(tool, scratch):
    out_dir = os.path.join(scratch, "scratch-sweep")
    status, out, err = run(SWEEP, "--tool", tool, "--runs", "1", "--out",
                           out_dir)
    assert status == 0, out + err
    assert "pass 78 of 78: -rw -b " in err, err
    document, rows = saved(out_dir)
    assert [int(r["block_kib"]) for r in rows] == SPAN_DIVISORS_KIB
    assert document["runs"] == 1 and document["device"]["kind"] == "file"
    assert document["scratch_file"] is True and document["target"] is None
    if not HAVE_CHARTS:
        raise Unavailable("python3-matplotlib is not installed: the charts "
                          "were not checked")
    for chart in ["sweep.png", "sweep.svg"]:
        assert os.path.getsize(os.path.join(out_dir, chart)) > 1000, chart
    # The footer says what was measured, in words a newcomer reads.
    with open(os.path.join(out_dir, "sweep.svg"), encoding="utf-8") as f:
        assert "a cached scratch file: the page cache and the tool, not a " \
            "disk" in f.read()


def rates_by_size(calls, rates):
    """The stand-in tool's rate of each call, by the block size it was
    given: {kib: [rates, in the order of the calls]}."""
    found = {}
    for index, call in enumerate(calls):
        found.setdefault(int(call[-1]), []).append(rates[index % len(rates)])
    return found


@pytest.mark.parametrize("rates, warned", [
    # One rate per invocation: in rounds over the sizes 4 and 64, each size
    # gets 100, 200, 400; run back to back, 4 would get 100, 100, 200.
    ("100,100,200,200,400,400", True),
    ("100,100,110,110,105,105", False)])
def test_statistics(scratch, fake, rates, warned):
    """Known figures through the stand-in tool: rounds that go over all
    sizes, each in its own order, the median, min and max of each size from
    the rates its own calls got, every run in the JSON, and the spread
    warning."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    status, out, err = run(SWEEP, "--tool", tool, "--runs", "3", "--sizes",
                           "64,4", "--read-only", "--target", tool, "--out",
                           out_dir, env={"FAKE_LOG": log, "FAKE_RATES": rates})
    assert status == 0, out + err
    calls = fake_calls(log)
    for round_ in range(3):
        assert sorted(call[-1] for call in calls[2 * round_:][:2]) == \
            [b"4", b"64"], calls
    values = [float(v) for v in rates.split(",")]
    by_size = rates_by_size(calls, values)
    document, rows = saved(out_dir)
    for row, point in zip(rows, document["points"]):
        got = by_size[point["block_kib"]]
        assert [row["read_mib_s"], row["read_min"], row["read_max"]] == \
            [f"{v:.1f}" for v in (sorted(got)[1], min(got), max(got))], row
        assert row["read_write_mib_s"] == "", row
        assert point["read"]["every_run"] == got, point
        assert point["read_write"] is None
    assert ("warning:" in err and "rerun on a quiet machine" in err) \
        == warned, err


ORDER_SIZES = [1, 4, 16, 64, 256, 1024]


def sweep_order(tool, log, out_dir, *more):
    """The block sizes a read-only sweep of 4 rounds gave the stand-in
    tool, in the order it gave them, and the sweep's output and JSON."""
    with contextlib.suppress(FileNotFoundError):
        os.remove(log)
    status, out, err = run(
        SWEEP, "--tool", tool, "--runs", "4", "--sizes",
        ",".join(map(str, ORDER_SIZES)), "--read-only", "--target", tool,
        "--out", out_dir, *more, env={"FAKE_LOG": log})
    assert status == 0, out + err
    document, _ = saved(out_dir)
    return [int(call[-1]) for call in fake_calls(log)], out, document


def test_each_round_shuffled_from_a_seed(scratch, fake):
    """Each round passes once over every size, in an order of its own: not
    the rising one every time, not the same in every round. The seed is
    printed and in the JSON; --seed repeats the order, pass for pass; the
    passes are in the JSON and sweep-passes.csv in the order they ran."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    order, out, document = sweep_order(tool, log, out_dir)
    rounds = [order[i:i + len(ORDER_SIZES)]
              for i in range(0, len(order), len(ORDER_SIZES))]
    assert len(rounds) == 4 and \
        all(sorted(r) == ORDER_SIZES for r in rounds), rounds
    assert len({tuple(r) for r in rounds}) > 1, rounds
    assert any(r != ORDER_SIZES for r in rounds), rounds
    seed = document["seed"]
    assert f"seed {seed} (--seed {seed} repeats it)" in out, out
    passes = document["passes"]
    assert [p["block_kib"] for p in passes] == order
    assert [p["pass"] for p in passes] == list(range(1, len(order) + 1))
    assert [p["round"] for p in passes] == \
        [1 + i // len(ORDER_SIZES) for i in range(len(order))]
    started = [p["started_s"] for p in passes]
    assert started == sorted(started) and started[0] == 0, started
    clock = [datetime.datetime.fromisoformat(p["started_at"]) for p in passes]
    assert clock == sorted(clock) and clock[0].tzinfo is not None, clock
    assert abs((clock[-1] - clock[0]).total_seconds() - started[-1]) < 1
    with open(os.path.join(out_dir, "sweep-passes.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    assert [int(row["block_kib"]) for row in rows] == order
    assert {row["test_type"] for row in rows} == {"read"}
    again, out_again, _ = sweep_order(tool, log, out_dir, "--seed",
                                      str(seed))
    assert again == order, (again, order)
    assert f"seed {seed} " in out_again
    other, _, _ = sweep_order(tool, log, out_dir, "--seed", str(seed + 1))
    assert other != order


# (The sweep's sizes (and seed), FAKE_RATES by pass over four rounds, the
# earliest and latest pass the warning may name, None for no warning.) A
# step is named at the pass it comes; a steady fall is first past the line
# (a quarter of its change) a few passes in, where exactly depends on the
# order each size's passes came in: 4 to 7 in 3000 simulated orders. A step
# inside a round of a small sweep widens the very rounds whose scatter the
# line is judged by: the rounds before it against those after it find it.
DRIFTS = [
    ("constant", "4,64,1024", "100", None),
    ("noisy, no trend", "4,64,1024",
     "100,103,98,101,99,102,97,100,104,99,101,98", None),
    ("halved after pass 6", "4,64,1024",
     "100,100,100,100,100,100,50,50,50,50,50,50", (7, 7)),
    ("doubled after pass 3", "4,64,1024",
     "100,100,100,200,200,200,200,200,200,200,200,200", (4, 4)),
    ("falling steadily", "4,64,1024",
     "100,96,92,88,84,80,76,72,68,64,60,56", (3, 8)),
    ("a fifth from pass 4 of 8", "64,1024",
     "80.6,81.8,80.6,14.6,14.6,14.4,14.4,14.6", (4, 4)),
    ("halved inside the second round", "4,64,1024",
     "100,101,99,100,50,51,50,49,50,51,50,49", (5, 5)),
    ("a fifth of the figures fell from pass 5 of 12", "4,64,1024",
     "100,101,99,100,80,80.5,79.5,80,80.5,79.5,80,80", (5, 5)),
    # Seed 1 orders the sizes 64, 1024, 4 in the first round: taken against
    # the first round's median rather than its own size's figure, pass 5
    # (4 KiB, 85 against 91) was named, less than the line below its own.
    ("falling unevenly, seed 1", "4,64,1024 --seed 1",
     "98,95,91,89,85,80,82,76,74,68,68,64", (6, 12)),
]


def warnings_of(err):
    return [line for line in err.splitlines()
            if line.startswith("warning: the figures ")]


@pytest.mark.parametrize("sizes, rates, first",
                         [(s, r, f) for _, s, r, f in DRIFTS],
                         ids=[what for what, _, _, _ in DRIFTS])
def test_drift_warning(scratch, fake, sizes, rates, first):
    """The figures moved by time, not by the block size: a warning after
    the table naming the first pass past the change, and sweep.json's
    drift; none where the rate only scatters. What the warning says of the
    passes from the one it names on holds of their figures."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    status, out, err = run(SWEEP, "--tool", tool, "--runs", "4", "--sizes",
                           *sizes.split(), "--read-only", "--target", tool,
                           "--out", out_dir,
                           env={"FAKE_LOG": log, "FAKE_RATES": rates,
                                "FAKE_SLEEP": "0.05"})
    assert status == 0, out + err
    document, _ = saved(out_dir)
    found = document["drift"]
    assert found is not None and found["drifted"] == (first is not None), \
        found
    warned = warnings_of(err)
    if first is None:
        assert warned == [], err
        return
    assert len(warned) == 1, err
    named = found["first_pass"]
    assert first[0] <= named <= first[1], found
    passes = document["passes"]
    kib = passes[named - 1]["block_kib"]
    assert f"from pass {named} (-r -b {kib} KiB" in warned[0], warned
    fell = float(rates.split(",")[-1]) < float(rates.split(",")[0])
    assert ("fell" if fell else "rose") in warned[0], warned
    claim = re.search(r"each lies more than ([\d.]+) % (above|below) its "
                      r"size's figure in the first round", warned[0])
    if claim:
        # The first round's figure of each size, against every pass from
        # the named one on: each beyond it by more than the warning says.
        line, side = float(claim[1]) / 100, claim[2]
        assert side == ("below" if fell else "above"), warned
        first_round = {p["block_kib"]: p["mib_s"] for p in passes
                       if p["round"] == 1}
        for record in passes[named - 1:]:
            moved = record["mib_s"] / first_round[record["block_kib"]] - 1
            assert (-moved if fell else moved) > line, (record, warned)
    else:
        assert "(a step: " in warned[0], warned


# Rates whose logarithm, summed as many times as there are rounds and
# divided back, is not itself again: a size's level would sit off its every
# figure by a rounding.
@pytest.mark.parametrize("rate, runs", [("40.5", "5"), ("1234.5678", "5"),
                                        ("123.4", "7")])
def test_no_drift_on_a_constant_rate(scratch, fake, rate, runs):
    """Every pass at one rate, over the default five rounds and over
    seven: nothing moved, so no warning, and sweep.json's drift says so
    with a change of exactly none."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    status, out, err = run(SWEEP, "--tool", tool, "--runs", runs, "--sizes",
                           "4,64,1024", "--target", tool, "--yes", "--out",
                           out_dir, env={"FAKE_LOG": log, "FAKE_RATES": rate})
    assert status == 0, out + err
    found = saved(out_dir)[0]["drift"]
    assert found is not None and found["drifted"] is False and \
        found["change"] == 0, found
    assert warnings_of(err) == [], err


@pytest.mark.parametrize("lost", ["stdout", "stderr"])
def test_closed_standard_stream_keeps_the_results(scratch, fake, lost):
    """A reader that goes away (`| head`, `2>&1 | head`) costs the report or
    the progress, not the results: the CSV and JSON are written whole, the
    other stream goes on, and the run ends with status 1 (its one line on
    standard error where that is still read)."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    reader, writer = os.pipe()
    os.close(reader)
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
    streams[lost] = writer
    try:
        done = subprocess.run(
            [PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "1",
             "--sizes", "4,64", "--target", tool, "--out", out_dir],
            stdin=subprocess.DEVNULL, env=dict(os.environ, FAKE_LOG=log),
            text=True, **streams)
    finally:
        os.close(writer)
    assert done.returncode == 1, (done.stdout, done.stderr)
    if lost == "stdout":
        lines = lines_besides_progress(done.stderr)
        assert len(lines) == 1 and "standard output" in lines[0], \
            done.stderr
    else:
        assert "wrote " in done.stdout and "Traceback" not in done.stdout, \
            done.stdout
    _, rows = saved(out_dir)
    assert [row["block_kib"] for row in rows] == ["4", "64"]


@needs_modules("matplotlib")
def test_chart_that_cannot_be_drawn_keeps_the_results(scratch, fake):
    """A label matplotlib cannot draw: the CSV and JSON stay, one line says
    the chart failed, no older chart is left to contradict them."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    os.makedirs(out_dir)
    for name in ["sweep.png", "sweep.svg"]:
        with open(os.path.join(out_dir, name), "w") as f:
            f.write("older\n")
    status, _, err = run(SWEEP, "--tool", tool, "--read-only", "--runs", "1",
                         "--sizes", "4,64", "--target", tool, "--label",
                         "x" * 10000, "--out", out_dir,
                         env={"FAKE_LOG": log})
    assert status == 1, err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and "cannot draw the chart" in lines[0], err
    document, rows = saved(out_dir)
    assert document["label"] == "x" * 10000 and len(rows) == 2
    assert sorted(os.listdir(out_dir)) == ["sweep-passes.csv", "sweep.csv",
                                           "sweep.json"]


def charted(scratch, fake, sizes, runs):
    tool, log = fake
    out_dir = os.path.join(scratch, "chart")
    status, out, err = run(SWEEP, "--tool", tool, "--read-only", "--runs",
                           runs, "--sizes", sizes, "--target", tool, "--out",
                           out_dir, env={"FAKE_LOG": log})
    assert status == 0, out + err
    with open(os.path.join(out_dir, "sweep.svg"), encoding="utf-8") as f:
        return re.sub(r"<!--.*?-->", "", f.read(), flags=re.S)


@pytest.mark.parametrize("sizes, runs, legend", [
    ("4,64", "1", "read (-r): one run"),
    ("4,16,64,256", "1", "read (-r): one run"),
    ("4,64", "2", "read (-r): median, bars min–max of 2 runs"),
    ("4,16,64,256", "2", "read (-r): min–max of 2 runs")],
    ids=["points of one run", "a line of one run", "points of two runs",
         "a line of two runs"])
@needs_modules("matplotlib")
def test_chart_says_what_it_shows(scratch, fake, sizes, runs, legend):
    """The legend of one run shows no band of "1 runs"; the x axis says it
    is logarithmic."""
    svg = charted(scratch, fake, sizes, runs)
    assert legend in svg, legend
    assert "1 runs" not in svg
    assert "block size (logarithmic scale)" in svg


@needs_modules("matplotlib")
def test_chart_draws_the_flushed_rw_figure_as_the_rw_curve(scratch, fake):
    """With -rw, the curve the verdict is of is the flushed figure (what
    reached the device); the tool's own -rw figure is drawn beside it as
    what the page cache took, never with the sweep's verdict; sweep.json
    says which curve is which."""
    tool, log = fake
    out_dir = os.path.join(scratch, "chart")
    status, out, err = run(SWEEP, "--tool", tool, "--yes", "--runs", "1",
                           "--sizes", "4,16,64,256", "--target", tool,
                           "--out", out_dir, env={"FAKE_LOG": log})
    assert status == 0, out + err
    with open(os.path.join(out_dir, "sweep.svg"), encoding="utf-8") as f:
        svg = re.sub(r"<!--.*?-->", "", f.read(), flags=re.S)
    document, _ = saved(out_dir)
    flushed = "read/write (-rw), flushed: what reached the device"
    tools = "read/write (-rw), the tool's figure: what the page cache took"
    assert f"{flushed}: one run" in svg and f"{tools}: one run" in svg, svg
    assert "not the device's: its writes end in the page cache" in svg
    assert document["curves"] == {"read": "read (-r)",
                                  "read_write_flushed": flushed,
                                  "read_write": tools}, document["curves"]
