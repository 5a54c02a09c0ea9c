"""The sweep: its statistics, its names, its bad inputs, its signals, its
refusal to rewrite, and the files it writes where someone else can write."""

import contextlib
import csv
import datetime
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import time
from xml.sax.saxutils import escape

import pytest

from scripts import (COMPARE, HAVE_CHARTS, PYTHON, SWEEP, fake_calls,
                     fake_starts, install_sweep, interrupt, left_behind,
                     lines_besides_progress, only_child, run, saved,
                     started_alone, wait_for)
from ravelmark_bench.rig import Unavailable
from ravelmark_bench.signals import signal_name
from ravelmark_bench.text import shown
from ravelmark_bench.units import BLOCK_SIZES_KIB
from needs import needs_modules, needs_programs, needs_root


def test_scratch_sweep(tool, scratch):
    out_dir = os.path.join(scratch, "scratch-sweep")
    status, out, err = run(SWEEP, "--tool", tool, "--runs", "1", "--out",
                           out_dir)
    assert status == 0, out + err
    assert "pass 78 of 78: -rw -b " in err, err
    document, rows = saved(out_dir)
    assert [int(r["block_kib"]) for r in rows] == BLOCK_SIZES_KIB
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


NOBODY = 65534

HOSTILE = [
    ("backquotes", "x`touch PWNED`y"),
    ("command substitution", "x$(touch PWNED)y"),
    ("single quotes", "x';system 'touch PWNED';'y"),
    ("double quotes", 'x";system "touch PWNED";"y'),
    ("newline", "x\nset output 'PWNED'\ny"),
    ("semicolon", "x; touch PWNED; y"),
    ("leading dash", "-x"),
    ("not UTF-8", os.fsdecode(b"x\xff\xfey")),
    ("markup", "$x^2$ costs <b>&amp;<i>"),
    ("comma and formula", "r,=2+3,"),
    ("terminal title", "x\x1b]0;PWNED\x07y"),
    ("terminal clear", "x\x1b[2Jy"),
    ("line separators", "x\u2028y\u2029z\x85w"),
    ("trailing space", "x "),
]


@pytest.mark.parametrize("name", [n for _, n in HOSTILE],
                         ids=[what for what, _ in HOSTILE])
def test_hostile_names(scratch, fake, name):
    """Each name as --target, --label and --out at once: nothing runs, the
    tool gets the target's bytes unchanged, the JSON holds the name as
    typed (U+FFFD for bytes that are not UTF-8), the CSV only numbers, and
    the output and the chart show it with control characters escaped."""
    tool, log = fake
    home = os.path.join(scratch, "home")
    os.makedirs(home)
    with open(os.path.join(home, name + ".img"), "wb") as f:
        f.write(b"\0" * 4096)
    done = subprocess.run(
        [PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "1",
         "--sizes", "1024", f"--target={name}.img", f"--label={name}",
         f"--out={name}"],
        capture_output=True, cwd=home, stdin=subprocess.DEVNULL,
        env=dict(os.environ, FAKE_LOG=log))
    out = done.stdout.decode("utf-8")
    err = done.stderr.decode("utf-8", "replace")
    assert done.returncode == 0, out + err
    assert "Traceback" not in err, err
    assert not os.path.exists(os.path.join(home, "PWNED"))
    target = os.path.join(home, name + ".img")
    assert [call[0] for call in fake_calls(log)] == [os.fsencode(target)]
    typed = os.fsencode(name).decode("utf-8", "replace")
    assert shown(target) in out, out
    for stream in (done.stdout, done.stderr):
        assert not re.search(rb"[\x00-\x08\x0b-\x1f\x7f]", stream), stream
        assert not re.search("[\u2028\u2029\x85]",
                             stream.decode("utf-8", "replace")), stream
    document, rows = saved(os.path.join(home, name))
    assert document["label"] == typed, document
    assert document["target"] == os.fsencode(target).decode("utf-8",
                                                            "replace")
    assert [row["block_kib"] for row in rows] == ["1024"], rows
    if not HAVE_CHARTS:
        raise Unavailable("python3-matplotlib is not installed: the chart "
                          "was not checked")
    with open(os.path.join(home, name, "sweep.svg"), encoding="utf-8") as f:
        # Drawn text, not the comments that repeat it.
        svg = re.sub(r"<!--.*?-->", "", f.read(), flags=re.S)
    assert "\x1b" not in svg and "\u2028" not in svg
    for line in shown(typed).split("\n"):
        assert escape(line, {'"': "&quot;", "'": "&apos;"}) in svg or \
            escape(line) in svg, f"{line!r} not in the chart"


@pytest.fixture
def earlier(scratch):
    """A results directory holding earlier results that must stay."""
    results = os.path.join(scratch, "earlier")
    os.makedirs(results)
    for name in ["sweep.csv", "sweep.json", "sweep.png", "sweep.svg"]:
        with open(os.path.join(results, name), "w") as f:
            f.write(f"earlier {name}\n")
    yield results
    assert sorted(os.listdir(results)) == \
        ["sweep.csv", "sweep.json", "sweep.png", "sweep.svg"]
    for name in os.listdir(results):
        with open(os.path.join(results, name)) as f:
            assert f.read() == f"earlier {name}\n", name


BAD_SWEEPS = [
    (["--runs", "0"], 2),
    (["--runs", "x"], 2),
    (["--sizes", "x"], 2),
    (["--sizes", "4,,64"], 2),
    (["--sizes", "3"], 2),
    (["--tool", "{scratch}/no-such-tool"], 2),
    (["--target", "{scratch}/no-such-target"], 2),
    (["--target", "no-such-relative-target"], 2),
    (["--yes", "--read-only"], 2),
    (["--overlay", "{plain}", "--target", "{plain}"], 2),
    (["--overlay", "{plain}", "--expect", "100"], 2),
    (["--overlay", "{plain}", "--seed", "7"], 2),
    (["--seed", "-1"], 2),
    (["--seed", "x"], 2),
    (["--seed", str(2 ** 64)], 2),
    (["--expect", "0"], 2),
    (["--expect", "-5"], 2),
    (["--expect", "nan"], 2),
    (["--expect", "inf"], 2),
    (["--expect", "fast"], 2),
    (["--bogus"], 2),
    # Failures once running: the first pass fails; nothing is replaced.
    (["--tool", "/bin/false", "--runs", "1", "--sizes", "4", "--out",
      "{earlier}"], 1),
    (["--tool", "/bin/echo", "--runs", "1", "--sizes", "4", "--out",
      "{earlier}"], 1),
    (["--runs", "1", "--sizes", "4", "--out", "{plain}/under-a-file"], 1),
    (["--overlay", "{plain}", "--out", "{earlier}"], 1),
    (["--overlay", "{scratch}/no-such.csv", "--out", "{earlier}"], 1),
    (["--overlay", "{scratch}", "--out", "{earlier}"], 1),
    (["--runs", "1", "--sizes", "4", "--out", "/dev/null"], 1),
    (["--runs", "1", "--sizes", "4", "--out", "{scratch}/fifo"], 1),
]


@pytest.mark.parametrize("arguments, wanted", BAD_SWEEPS,
                         ids=[" ".join(a) for a, _ in BAD_SWEEPS])
def test_bad_input(tool, scratch, earlier, arguments, wanted):
    """One line on standard error and the status, from anywhere (here the
    root directory), and the earlier results left as they were."""
    plain = os.path.join(scratch, "plain-file")
    with open(plain, "w") as f:
        f.write("not a sweep\n")
    os.mkfifo(os.path.join(scratch, "fifo"))
    arguments = [a.format(scratch=scratch, plain=plain, earlier=earlier)
                 for a in arguments]
    # --overlay measures nothing, so takes no --tool.
    chosen = [] if "--overlay" in arguments else ["--tool", tool]
    status, _, err = run(SWEEP, *chosen, *arguments, cwd="/")
    assert status == wanted, f"exit {status}, {err}"
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and "Traceback" not in err, err
    # Said in words, never as Python's exception ("[Errno 21] ...: 3").
    assert "[Errno" not in err, err


@pytest.mark.parametrize("printed", [".", "1.2.3", "1" + "0" * 400],
                         ids=["a dot", "two dots", "past every float"])
def test_a_rate_that_is_no_number(scratch, fake, earlier, printed):
    """A tool whose speed line holds no finite number: one line that says
    what it printed, exit 1, no fault of the sweep's own, the earlier
    results kept."""
    tool, log = fake
    status, _, err = run(SWEEP, "--tool", tool, "--runs", "2", "--sizes",
                         "4,64", "--out", earlier,
                         env={"FAKE_LOG": log, "FAKE_RATES": printed})
    assert status == 1, err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and "printed" in lines[0] and \
        "internal error" not in err and "Traceback" not in err, err


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM,
                                    signal.SIGHUP],
                         ids=lambda n: signal.Signals(n).name)
@pytest.mark.parametrize("when", ["pass 3", "start"])
def test_signals(tool, scratch, number, when):
    """Ctrl-C (to the whole process group), SIGTERM and SIGHUP mid-sweep
    and while the scratch file is made: no traceback, 128 + the signal, the
    scratch file gone; before any pass was measured the earlier results in
    place, after some what they measured, a whole set marked incomplete in
    place of the earlier one."""
    temporary = os.path.join(scratch, "tmp")
    results = os.path.join(scratch, "results")
    os.makedirs(temporary)
    os.makedirs(results)
    with open(os.path.join(results, "sweep.csv"), "w") as f:
        f.write("earlier\n")
    sweep = started_alone(
        [SWEEP, "--tool", tool, "--runs", "5", "--out", results], temporary)
    # At "start" the scratch directory is there, its file not yet whole.
    err = interrupt(sweep, number, temporary, None if when == "start" else
                    lambda line: line.startswith("pass 3 of"))
    status = sweep.wait(timeout=60)
    name = signal.Signals(number).name
    assert status == 128 + number, f"{name}: exit {status}, {err}"
    assert "Traceback" not in err and f"stopped by {name}" in err, err
    assert os.listdir(temporary) == [], os.listdir(temporary)
    if when == "start":
        assert os.listdir(results) == ["sweep.csv"], os.listdir(results)
        with open(os.path.join(results, "sweep.csv")) as f:
            assert f.read() == "earlier\n"
        return
    document, rows = saved(results)
    assert document["complete"] is False, document["complete"]
    assert document["stopped_by"] == name, document["stopped_by"]
    # The signal came once pass 3 was announced: as it began, or done.
    assert len(document["passes"]) in (2, 3), document["passes"]
    assert sorted(os.listdir(results)) == sorted(
        ["sweep.csv", "sweep-passes.csv", "sweep.json"] +
        (["sweep.png", "sweep.svg"] if HAVE_CHARTS else []))


@pytest.mark.parametrize("sizes, runs, said", [("4,64", "3", "6 times over"),
                                               ("4", "1", "once over")])
def test_refusal(tool, scratch, sizes, runs, said):
    """Someone's own file: no terminal to ask on, so nothing is touched; the
    question gives the true number of rewrites, on standard error."""
    theirs = os.path.join(scratch, "theirs.img")
    with open(theirs, "wb") as f:
        f.write(os.urandom(4096))
    before = os.stat(theirs)
    status, out, err = run(SWEEP, "--tool", tool, "--target", theirs,
                           "--sizes", sizes, "--runs", runs, "--out", scratch)
    assert status == 1 and "--yes" in err, out + err
    assert said in err and out == "", out + err
    after = os.stat(theirs)
    assert (after.st_mtime_ns, after.st_atime_ns) == \
        (before.st_mtime_ns, before.st_atime_ns), "the sweep touched it"


@contextlib.contextmanager
def read_only_tmpfs_file(scratch):
    """A file of data on a tmpfs mounted read-only once it is written: the
    tool's -rw open fails there (EROFS), its -r open does not."""
    directory = os.path.join(scratch, "ro")
    os.mkdir(directory)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs",
                    directory], check=True)
    try:
        with open(os.path.join(directory, "t.img"), "wb") as f:
            f.write(os.urandom(4 * 1048576))
        subprocess.run(["mount", "-o", "remount,ro", directory], check=True)
        yield os.path.join(directory, "t.img")
    finally:
        subprocess.run(["umount", directory], check=True)


@contextlib.contextmanager
def kernel_file(scratch):
    yield "/proc/cpuinfo"


# (The script, how the target is made, the options beyond it, the test type
# the tool refuses it for.) The sweep reads the whole span for its verdict
# before the first pass; the tool's own refusal comes first.
REFUSED_BY_THE_TOOL = [
    ("sweep", read_only_tmpfs_file, ["--yes"], "-rw"),
    ("compare", read_only_tmpfs_file, ["--yes"], "-rw"),
    ("sweep", kernel_file, ["--read-only"], "-r"),
]


@needs_root
@pytest.mark.parametrize(
    "script, made, more, test_type", REFUSED_BY_THE_TOOL,
    ids=["sweep, -rw on a read-only mount", "compare, -rw on a read-only "
         "mount", "sweep, a kernel interface file"])
def test_what_the_tool_refuses_is_refused_first(tool, scratch, script, made,
                                                more, test_type):
    """A target the tool will not open (or checks and refuses): one line,
    the tool's own words in it, exit 1, before the verdict's line or any
    pass; nothing written to --out."""
    out_dir = os.path.join(scratch, "out")
    with made(scratch) as target:
        status, out, err = run(SWEEP if script == "sweep" else COMPARE,
                               "--tool", tool, "--target", target, *more,
                               "--sizes", "4,64", "--runs", "1",
                               "--out", out_dir)
    lines = lines_besides_progress(err)
    assert status == 1 and out == "", out + err
    assert lines == [f"{script}: {tool} {test_type} does not measure "
                     f'{target}: device "{target}" can not be opened'], err
    assert not os.path.exists(out_dir) or os.listdir(out_dir) == [], \
        os.listdir(out_dir)


def test_end_of_input_at_the_question_is_no(scratch, fake):
    """Ctrl-D at "Go on?" on a terminal, standard output to a file: the
    question is on the terminal, the answer no, the target untouched."""
    tool, log = fake
    theirs = os.path.join(scratch, "theirs.img")
    with open(theirs, "wb") as f:
        f.write(os.urandom(4096))
    master, slave = pty.openpty()
    with open(os.path.join(scratch, "log"), "w+b") as stdout:
        sweep = subprocess.Popen(
            [PYTHON, SWEEP, "--tool", tool, "--target", theirs, "--sizes", "4",
             "--runs", "1", "--out", scratch], stdin=slave, stdout=stdout,
            stderr=slave, env=dict(os.environ, FAKE_LOG=log))
        os.close(slave)
        terminal = b""
        while b"Go on?" not in terminal:
            terminal += os.read(master, 1024)
        os.write(master, b"\x04")
        status = sweep.wait(timeout=30)
        try:
            while True:
                terminal += os.read(master, 1024)
        except OSError:
            pass
        os.close(master)
        stdout.seek(0)
        logged = stdout.read()
    assert status == 1, terminal
    assert b"nobody said yes" in terminal and b"Go on?" not in logged
    assert fake_starts(log) == 0, "the tool ran"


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



@needs_root
@needs_programs("strace")
def test_planted_links_are_never_followed(scratch, fake):
    """Root sweeps into a directory an ordinary user owns, and that user
    plants links to a file of root's at every name the sweep could use:
    the file stays as it was, the final names are the sweep's own files
    (a link there is replaced), readable by the directory's owner, and no
    file is created there without O_EXCL."""
    tool, log = fake
    victim = os.path.join(scratch, "victim")
    with open(victim, "w") as f:
        f.write("root's own\n")
    os.chmod(scratch, 0o755)
    out_dir = os.path.join(scratch, "theirs")
    os.mkdir(out_dir)
    os.chown(out_dir, NOBODY, NOBODY)
    for name in ["sweep.csv", "sweep-passes.csv", "sweep.json", "sweep.png",
                 "sweep.svg"]:
        os.symlink(victim, os.path.join(out_dir, name))
    trace = os.path.join(scratch, "trace")
    done = subprocess.run(
        ["strace", "-f", "-y", "-qq", "-e", "trace=openat,open,creat", "-o",
         trace, PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "1",
         "--sizes", "4,64", "--target", tool, "--out", out_dir],
        capture_output=True, text=True, stdin=subprocess.DEVNULL,
        env=dict(os.environ, FAKE_LOG=log, FAKE_PLANT=victim,
                 FAKE_OUT=out_dir))
    assert done.returncode == 0, done.stdout + done.stderr
    with open(victim) as f:
        assert f.read() == "root's own\n"
    names = ["sweep.csv", "sweep-passes.csv", "sweep.json"] + \
        (["sweep.png", "sweep.svg"] if HAVE_CHARTS else [])
    for name in names:
        path = os.path.join(out_dir, name)
        assert not os.path.islink(path), name
        mode = os.stat(path).st_mode & 0o777
        assert mode & 0o044 == 0o044 and not mode & 0o022, (name, oct(mode))
    creating = []
    with open(trace) as f:
        for line in f:
            match = re.search(r'open(?:at)?\((?:(\d+|AT_FDCWD)<([^>]*)>, )?'
                              r'"([^"]*)", ([A-Z_|]+)', line)
            if not match or "O_CREAT" not in match.group(4):
                continue
            path = os.path.join(match.group(2) or "", match.group(3))
            if path.startswith(out_dir) and "O_EXCL" not in match.group(4):
                creating.append(line.strip())
    assert creating == [], creating


# What a caller's environment and working directory hold that matplotlib
# would read or write: none of it is, the chart is drawn with matplotlib's
# defaults (a planted rc file would paint the axes #123456).
PAINTED = "axes.facecolor: 123456\n"
CALLER_ENVIRONMENTS = [
    ("a link for HOME's cache and configuration", "home links"),
    ("matplotlibrc in the working directory", "cwd rc"),
    ("matplotlibrc in the working directory, a FIFO", "cwd fifo"),
    ("MATPLOTLIBRC, a link to /dev/urandom", "urandom"),
    ("MATPLOTLIBRC, a painting rc", "MATPLOTLIBRC"),
    ("MPLCONFIGDIR's rc and cache", "MPLCONFIGDIR"),
    ("XDG_CONFIG_HOME's and XDG_CACHE_HOME's", "XDG"),
]


@pytest.mark.parametrize("planted", [p for _, p in CALLER_ENVIRONMENTS],
                         ids=[what for what, _ in CALLER_ENVIRONMENTS])
@needs_modules("matplotlib")
def test_caller_environment_is_neither_read_nor_written(scratch, fake,
                                                        planted):
    """As root under `sudo -E`, HOME and the rest are another user's: the
    sweep writes nothing under them (a link there would send root's writes
    anywhere) and reads no rc file from them or from where it was started
    (a FIFO there would hang it, /dev/urandom give a traceback)."""
    tool, log = fake
    victim = os.path.join(scratch, "victim")
    os.mkdir(victim)
    user = os.path.join(scratch, "user")
    caller = os.path.join(user, "cwd")
    os.makedirs(caller)
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("MPLCONFIGDIR", "MATPLOTLIBRC")
                   and not key.startswith("XDG_")}
    environment.update(HOME=user, FAKE_LOG=log)
    if planted == "home links":
        for name in [".cache", ".config", ".matplotlib"]:
            os.symlink(victim, os.path.join(user, name))
    elif planted == "cwd rc":
        with open(os.path.join(caller, "matplotlibrc"), "w") as f:
            f.write(PAINTED)
    elif planted == "cwd fifo":
        os.mkfifo(os.path.join(caller, "matplotlibrc"))
    elif planted == "urandom":
        os.symlink("/dev/urandom", os.path.join(user, "rc"))
        environment["MATPLOTLIBRC"] = os.path.join(user, "rc")
    elif planted == "MATPLOTLIBRC":
        with open(os.path.join(user, "rc"), "w") as f:
            f.write(PAINTED)
        environment["MATPLOTLIBRC"] = os.path.join(user, "rc")
    elif planted == "MPLCONFIGDIR":
        with open(os.path.join(victim, "matplotlibrc"), "w") as f:
            f.write(PAINTED)
        environment["MPLCONFIGDIR"] = victim
    else:
        os.makedirs(os.path.join(victim, "matplotlib"))
        with open(os.path.join(victim, "matplotlib", "matplotlibrc"),
                  "w") as f:
            f.write(PAINTED)
        environment.update(XDG_CONFIG_HOME=victim, XDG_CACHE_HOME=victim)
    before = sorted(os.walk(user)), sorted(os.walk(victim))
    out_dir = os.path.join(scratch, "out")
    done = subprocess.run(
        [PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "1",
         "--sizes", "4,64", "--target", tool, "--out", out_dir],
        capture_output=True, text=True, cwd=caller, env=environment,
        stdin=subprocess.DEVNULL, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    assert (sorted(os.walk(user)), sorted(os.walk(victim))) == before, \
        "the sweep wrote into the caller's directories"
    with open(os.path.join(out_dir, "sweep.svg")) as f:
        assert "#123456" not in f.read(), "a planted rc file was read"


def test_children_get_the_runs_own_environment(scratch, fake):
    """The tool runs in the C locale (LANGUAGE, which outranks it in GNU
    gettext, gone), not in the caller's directory nor with the caller's
    HOME; names given relative to the caller's directory are the caller's,
    and the results land there."""
    tool, log = fake
    caller = os.path.join(scratch, "caller")
    os.makedirs(caller)
    shutil.copy(tool, os.path.join(caller, "fake"))
    with open(os.path.join(caller, "t.img"), "wb") as f:
        f.write(b"\0" * 4096)
    seen = os.path.join(scratch, "seen.json")
    environment = dict(os.environ, FAKE_LOG=log, FAKE_ENVIRONMENT=seen,
                       LANGUAGE="de", LANG="de_DE.UTF-8",
                       LC_MESSAGES="de_DE.UTF-8", HOME=caller)
    environment.pop("LC_ALL", None)
    done = subprocess.run(
        [PYTHON, SWEEP, "--tool", "./fake", "--read-only", "--runs", "1",
         "--sizes", "4", "--target", "t.img", "--out", "out"],
        capture_output=True, text=True, cwd=caller, env=environment,
        stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(seen) as f:
        child = json.load(f)
    given = child["environment"]
    assert given.get("LC_ALL") == "C" and "LANGUAGE" not in given, given
    assert not [key for key in given if key.startswith("LC_") and
                key != "LC_ALL"], given
    assert given.get("HOME") != caller, given
    assert not child["cwd"].startswith(caller), child["cwd"]
    assert [call[0] for call in fake_calls(log)] == \
        [os.fsencode(os.path.join(caller, "t.img"))]
    saved(os.path.join(caller, "out"))


def test_default_out_is_the_callers_directory(scratch, fake):
    """Installed (no source tree around it), the sweep writes into the
    directory it was started in, although it works in one of its own."""
    tool, log = fake
    installed = os.path.join(scratch, "share")
    os.mkdir(installed)
    install_sweep(installed)
    caller = os.path.join(scratch, "caller")
    os.mkdir(caller)
    status, out, err = run(os.path.join(installed, "sweep"), "--tool", tool,
                           "--read-only", "--runs", "1", "--sizes", "4",
                           "--target", tool, cwd=caller,
                           env={"FAKE_LOG": log})
    assert status == 0, out + err
    saved(caller)


@pytest.mark.parametrize("owner, where, refused", [
    (NOBODY, "out", True),
    (NOBODY, "out/deeper", True),
    (NOBODY, "hop/out", True),
    (0, "out", False)],
    ids=["another user's link", "under another user's link",
         "another user's link to a link", "root's link"])
@needs_root
def test_another_users_link_along_out_is_refused(scratch, fake, owner,
                                                 where, refused):
    """--out ~u/out where u planted `out`, a link to a directory only root
    may write: one line, nothing written there. A link of root's own (or
    the caller's) is followed."""
    tool, log = fake
    os.chmod(scratch, 0o755)
    private = os.path.join(scratch, "root-only")
    os.mkdir(private, 0o700)
    home = os.path.join(scratch, "home-u")
    os.mkdir(home)
    os.chown(home, NOBODY, NOBODY)
    if where.startswith("hop/"):
        # u's link leads to root's link, which leads on.
        os.symlink(private, os.path.join(scratch, "roots-link"))
        os.symlink(os.path.join(scratch, "roots-link"),
                   os.path.join(home, "out"))
        os.lchown(os.path.join(home, "out"), owner, owner)
        where = "out"
    else:
        os.symlink(private, os.path.join(home, "out"))
        os.lchown(os.path.join(home, "out"), owner, owner)
    status, out, err = run(SWEEP, "--tool", tool, "--read-only", "--runs",
                           "1", "--sizes", "4", "--target", tool, "--out",
                           os.path.join(home, where), env={"FAKE_LOG": log})
    if refused:
        assert status == 1, out + err
        lines = lines_besides_progress(err)
        assert len(lines) == 1 and "symbolic link" in lines[0], err
        assert os.listdir(private) == [], os.listdir(private)
        assert fake_starts(log) == 0, "the tool ran"
    else:
        assert status == 0, out + err
        saved(private)


@pytest.mark.parametrize("blocked", ["sweep.csv", "sweep-passes.csv",
                                     "sweep.json", "sweep.png", "sweep.svg"])
def test_a_directory_at_a_results_name_stops_the_sweep_first(scratch, fake,
                                                             blocked):
    """A directory where a result goes: one line naming it, before the first
    pass (the tool never runs), and nothing else in --out changed."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    os.makedirs(os.path.join(out_dir, blocked))
    status, out, err = run(SWEEP, "--tool", tool, "--read-only", "--runs",
                           "1", "--sizes", "4", "--target", tool, "--out",
                           out_dir, env={"FAKE_LOG": log})
    assert status == 1, out + err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and blocked in lines[0] and \
        "is a directory" in lines[0], err
    assert fake_starts(log) == 0, "the sweep ran before it failed"
    assert os.listdir(out_dir) == [blocked]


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


def test_killed_sweep_takes_its_child_along(scratch, fake):
    """SIGKILL, which nothing catches: the tool it was running dies with it
    (its parent-death signal), rather than rewriting on unwatched."""
    tool, log = fake
    temporary = os.path.join(scratch, "tmp")
    os.mkdir(temporary)
    sweep = started_alone(
        [SWEEP, "--tool", tool, "--read-only", "--runs", "1", "--sizes", "4",
         "--target", tool, "--out", os.path.join(scratch, "out")], temporary,
        env={"FAKE_LOG": log, "FAKE_SLEEP": "30"})
    interrupt(sweep, signal.SIGKILL, temporary,
              lambda line: line.startswith("pass 1 of") and
              wait_for(lambda: fake_starts(log) == 2))
    sweep.wait(timeout=30)
    assert wait_for(lambda: not left_behind(temporary), 5), \
        "the tool outlived the sweep"


# Every signal that ends a process by default and can be caught, each at
# its default when the sweep starts.
ENDING = [signal.SIGQUIT, signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
          signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU,
          signal.SIGXFSZ, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO,
          signal.SIGPWR, signal.SIGSTKFLT, signal.SIGRTMIN, signal.SIGRTMAX]


@pytest.mark.parametrize("number", ENDING, ids=signal_name)
def test_every_ending_signal_ends_the_child(scratch, fake, number):
    """Mid-pass, the tool busy: 128 + the signal, its one line, and the tool
    ended before the sweep exits (it would go on rewriting the target)."""
    tool, log = fake
    temporary = os.path.join(scratch, "tmp")
    os.mkdir(temporary)
    sweep = started_alone(
        [SWEEP, "--tool", tool, "--read-only", "--runs", "1", "--sizes", "4",
         "--target", tool, "--out", os.path.join(scratch, "out")], temporary,
        env={"FAKE_LOG": log, "FAKE_SLEEP": "30"})
    err = interrupt(sweep, number, temporary,
                    lambda line: line.startswith("pass 1 of") and
                    wait_for(lambda: fake_starts(log) == 2))
    status = sweep.wait(timeout=30)
    assert left_behind(temporary) == [], "the tool was left running"
    assert status == 128 + number, f"exit {status}: {err}"
    assert f"stopped by {signal_name(number)}" in err, err
    assert "Traceback" not in err, err


@pytest.mark.parametrize("tool_sleeps, signalled", [
    ("30", True), ("0", True), ("0", False)],
    ids=["signal while the tool runs", "signal after the tool left it",
         "the sweep's end after the tool left it"])
def test_what_the_tool_started_elsewhere_ends_with_it(scratch, fake,
                                                      tool_sleeps, signalled):
    """The tool starts a process in a process group of its own (fio's jobs
    are), and goes on running, or exits and leaves it to the sweep, its
    subreaper: ended with the tool, at a signal or when the sweep ends,
    whichever comes first, never left running."""
    tool, log = fake
    temporary = os.path.join(scratch, "tmp")
    os.mkdir(temporary)
    sweep = started_alone(
        [SWEEP, "--tool", tool, "--read-only", "--runs", "2", "--sizes",
         "4,64", "--target", tool, "--out", os.path.join(scratch, "out")],
        temporary, env={"FAKE_LOG": log, "FAKE_SLEEP": tool_sleeps,
                        "FAKE_GRANDCHILD": "60"})
    # The signal during the first pass, or once the second has begun.
    passes = 1 if tool_sleeps != "0" else 2
    if signalled:
        err = interrupt(sweep, signal.SIGTERM, temporary,
                        lambda line: line.startswith(f"pass {passes} of") and
                        wait_for(lambda: fake_starts(log) == passes + 1))
    else:
        err = sweep.stderr.read()
    status = sweep.wait(timeout=60)
    left = left_behind(temporary)
    assert left == [], f"left running: {left}"
    assert status == (128 + signal.SIGTERM if signalled else 0), err


@needs_programs("strace")
def test_signal_while_the_tool_starts(scratch, fake):
    """SIGTERM while the tool is being started (its execve held up by
    strace): the start is inside the region whose end ends the child, so
    the tool does not outlive the sweep."""
    tool, log = fake
    temporary = os.path.join(scratch, "tmp")
    os.mkdir(temporary)
    sweep = started_alone(
        [SWEEP, "--tool", tool, "--read-only", "--runs", "1", "--sizes", "4",
         "--target", tool, "--out", os.path.join(scratch, "out")], temporary,
        prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-P", tool,
                "-e", "inject=execve:delay_enter=2000000"],
        env={"FAKE_LOG": log, "FAKE_SLEEP": "30"})
    for line in sweep.stderr:
        if line.startswith("pass 1 of"):
            break
    # strace's child is the sweep; the tool's exec waits 2 s meanwhile.
    script = wait_for(lambda: only_child(sweep.pid))
    time.sleep(0.5)
    assert fake_starts(log) == 1, "the tool started before the signal"
    os.kill(script, signal.SIGTERM)
    # strace itself stays while anything it traces runs: the sweep's end
    # is its own process's.
    assert wait_for(lambda: not os.path.exists(f"/proc/{script}/exe"), 30)
    left = [pid for pid in left_behind(temporary) if int(pid) != sweep.pid]
    err = sweep.stderr.read()
    status = sweep.wait(timeout=60)
    assert left == [], f"the tool was left running: {err}"
    assert status == 128 + signal.SIGTERM, f"exit {status}: {err}"
