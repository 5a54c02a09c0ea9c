"""--overlay: saved sweeps, new and old, on one chart; any bad input one
line and exit 1. The two cases that sweep the rig time it: they carry the
serial mark."""

import itertools
import json
import os
import re
import statistics

import pytest

from ravelmark_bench.chart import size_label
from ravelmark_bench.rig import configured_mib_s, throttled_block_device

from bench.scripts import (RATE, SWEEP, lines_besides_progress, no_constant,
                           passes_shown, run)
from support import MIB
from support.needs import (needs_loop_device, needs_modules, needs_nbd_disk,
                           needs_programs)
from support.oracles import TOLERANCE, Timed, beside_dd

HEADER_LINE = ("block_kib,read_mib_s,read_min,read_max,read_write_mib_s,"
               "read_write_min,read_write_max,resident_kib\n")


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def sweep_json(label, points, runs=3):
    return json.dumps({"format": "ravelmark-sweep results 1", "label": label,
                       "target": "/dev/x", "runs": runs, "points": points})


def point(kib, median, low=None, high=None):
    return {"block_kib": kib, "read": {"median": median,
                                       "min": low or median,
                                       "max": high or median},
            "read_write": None}


@needs_modules("matplotlib")
def test_overlay(scratch):
    """Two saved sweeps of before the JSON (the release's CSV with # lines)
    on one chart: one curve each, named by its label or else its target,
    the axis reaching the higher."""
    first = write(os.path.join(scratch, "overlay-a.csv"),
                  '# label: "disk A"\n# target: "/dev/a"\n' + HEADER_LINE +
                  "4,900.0,800.0,1000.0,,,,\n1024,1000.0,990.0,1010.0,,,,\n")
    # Without spread columns and without a label.
    second = write(os.path.join(scratch, "overlay-b.csv"),
                   '# target: "/dev/b"\nblock_kib,read_mib_s,'
                   "read_write_mib_s\n4,2900.0,1200.0\n1024,3100.0,1300.0\n")
    out_dir = os.path.join(scratch, "overlay")
    status, out, err = run(SWEEP, "--overlay", first, second, "--out",
                           out_dir)
    assert status == 0, out + err
    assert sorted(os.listdir(out_dir)) == ["overlay.json", "overlay.png",
                                           "overlay.svg"]
    with open(os.path.join(out_dir, "overlay.svg")) as f:
        svg = f.read()
    for label in ["read (-r): disk A", "read (-r): /dev/b",
                  "read/write (-rw): /dev/b"]:
        assert label in svg, label
    assert "read/write (-rw): disk A" not in svg
    assert re.search(r">3000<", svg), "the axis does not reach 3000"


@needs_modules("matplotlib")
def test_overlay_reads_the_json_beside_the_csv(scratch):
    """Given X.csv, X.json is what is drawn: the label there, with line
    separators and a comma in it, forges no row."""
    csv_path = write(os.path.join(scratch, "x.csv"), HEADER_LINE +
                     "4,1.0,1.0,1.0,,,,\n")
    label = "evil\u2028# target: \"x\"\u20294,99999\x85,=1+2"
    write(os.path.join(scratch, "x.json"),
          sweep_json(label, [point(4, 500.0, 400.0, 600.0),
                             point(64, 700.0)]))
    out_dir = os.path.join(scratch, "out")
    status, out, err = run(SWEEP, "--overlay", csv_path, "--out", out_dir)
    assert status == 0, out + err
    with open(os.path.join(out_dir, "overlay.svg")) as f:
        svg = f.read()
    assert "min–max of 3 runs" in svg
    assert not re.search(r">(99999|100000)<", svg), "a forged point"
    assert re.search(r">700<", svg), "the axis does not reach 700"


@needs_modules("matplotlib")
def test_old_sweep_with_line_separators_forges_no_row(scratch):
    """A CSV of before the JSON whose label holds U+2028, U+2029 and U+0085
    (once split into rows of their own): read with the csv module, the
    label stays in its line."""
    forged = write(os.path.join(scratch, "forged.csv"),
                   '# label: "a\u2028' + HEADER_LINE.strip() +
                   '\u20294,99999.0,1,1,,,,\u0085"\n' + HEADER_LINE +
                   "4,100.0,90.0,110.0,,,,\n64,120.0,110.0,130.0,,,,\n")
    out_dir = os.path.join(scratch, "out")
    status, out, err = run(SWEEP, "--overlay", forged, "--out", out_dir)
    assert status == 0, out + err
    with open(os.path.join(out_dir, "overlay.svg")) as f:
        svg = f.read()
    assert not re.search(r">(99999|100000|20000)<", svg), "a forged point"


HUGE = "huge"
NO_SWEEP_UNDER = "a directory"
TWO_AT_THE_EDGE = "two sweeps"
BAD_OVERLAYS = [
    ("empty", b""),
    ("binary", bytes(range(256)) * 4),
    ("zero device", "/dev/zero"),
    ("huge", HUGE),
    ("no points", sweep_json("x", None).encode()),
    ("no rows", HEADER_LINE.encode()),
    ("missing key", sweep_json("x", [{"read": {"median": 1}}]).encode()),
    ("not a number", sweep_json("x", [point(4, "fast")]).encode()),
    ("a flag for a number", sweep_json("x", [point(4, True)]).encode()),
    ("NaN in JSON", sweep_json("x", [point(4, 1.0)]).replace(
        '"median": 1.0', '"median": NaN').encode()),
    ("NaN in CSV", (HEADER_LINE + "4,nan,,,,,,\n").encode()),
    ("no figure at all", sweep_json("x", []).encode()),
    ("not a sweep's JSON", b'{"points": []}'),
    # A directory stands for the sweeps under it: here, none.
    ("a directory that holds no sweep", NO_SWEEP_UNDER),
    ("JSON nested 200,000 deep", b"[" * 200000 + b"]" * 200000),
    ("an old CSV's label nested deep",
     b"# label: " + b"[" * 100000 + b"]" * 1000 + b"\n" +
     HEADER_LINE.encode() + b"4,1.0,1.0,1.0,,,,\n"),
    ("an integer past every float", sweep_json("x", [point(4, 1.0)]).replace(
        '"block_kib": 4', '"block_kib": ' + "1" + "0" * 400).encode()),
    ("a lone surrogate", sweep_json("\ud800", [point(4, 1.0)]).encode()),
    ("a lone surrogate in the verdict's reason",
     sweep_json("x", [point(4, 1.0)]).replace(
         '"runs"', '"verdict_reason": "\\udfff", "runs"').encode()),
    ("a block size of 0 in an old CSV",
     (HEADER_LINE + "0,1.0,1.0,1.0,,,,\n64,2.0,2.0,2.0,,,,\n").encode()),
    ("a block size below 0 in an old CSV",
     (HEADER_LINE + "-4,1.0,1.0,1.0,,,,\n").encode()),
    ("figures at the edge of every float",
     sweep_json("x", [point(4, 1e308, 1e308, 1.7e308),
                      point(64, 1e308)]).encode()),
    # Each figure finite, their median (a sum) past every float.
    ("two sweeps at the edge of every float", TWO_AT_THE_EDGE),
    ("a 200 KB CSV field", (HEADER_LINE + "4," + "1" * 200000 +
                            ",,,,,,\n").encode()),
    # A sweep writes its label and target as text or null.
    ("a label that is no text", sweep_json(5, [point(4, 1.0)]).replace(
        '"runs"', '"hostname": "h", "runs"').encode()),
    ("an old CSV's target that is no text",
     b'# target: ["x"]\n# date: "d"\n' + HEADER_LINE.encode() +
     b"4,1.0,1.0,1.0,,,,\n"),
]


@pytest.mark.parametrize("content", [c for _, c in BAD_OVERLAYS],
                         ids=[what for what, _ in BAD_OVERLAYS])
def test_bad_overlay(scratch, content):
    """One line on standard error, exit 1, no chart: bounded reads, never a
    traceback, and nothing to draw is an error."""
    if isinstance(content, bytes):
        path = os.path.join(scratch, "bad.json" if content[:1] == b"{"
                            else "bad.csv")
        with open(path, "wb") as f:
            f.write(content)
    elif content == NO_SWEEP_UNDER:
        path = os.path.join(scratch, "results")
        os.makedirs(os.path.join(path, "host", "run"))
        write(os.path.join(path, "host", "run", "sweep.json"), "{}")
    elif content == TWO_AT_THE_EDGE:
        path = os.path.join(scratch, "results")
        for host in ("a", "b"):
            os.makedirs(os.path.join(path, host))
            write(os.path.join(path, host, "sweep.json"),
                  sweep_json(host, [point(4, 1e308)]))
            write(os.path.join(path, host, "sweep.csv"),
                  "block_kib,read_mib_s\n4,1e308\n")
    elif content == HUGE:
        path = os.path.join(scratch, "huge.csv")
        with open(path, "wb") as f:
            f.write(HEADER_LINE.encode())
            f.truncate(64 * 1048576)
    else:
        path = content
    out_dir = os.path.join(scratch, "out")
    status, out, err = run(SWEEP, "--overlay", path, "--out", out_dir)
    assert status == 1, out + err
    assert len(lines_besides_progress(err)) == 1 and "Traceback" not in err
    assert "internal error" not in err, err
    assert not os.path.exists(out_dir) or os.listdir(out_dir) == []


@pytest.mark.parametrize("option", [["--runs", "3"], ["--sizes", "4"],
                                    ["--tool", "/bin/true"], ["--yes"],
                                    ["--cached"], ["--read-only"],
                                    ["--label", "x"]],
                         ids=lambda option: option[0])
def test_overlay_takes_no_measuring_option(scratch, option):
    status, out, err = run(SWEEP, "--overlay", "x.csv", *option, "--out",
                           scratch)
    assert status == 2, out + err
    assert len(err.splitlines()) == 1 and option[0] in err, err


@needs_modules("matplotlib")
def test_overlay_that_cannot_be_drawn_keeps_the_earlier_one(scratch):
    """A label matplotlib cannot draw: the overlay is all there is to write,
    so the earlier overlay.png, .svg and .json stay, and the one line says
    that nothing was written."""
    saved_sweep = write(os.path.join(scratch, "long.json"),
                        sweep_json("x" * 10000, [point(4, 1.0),
                                                 point(64, 2.0)]))
    out_dir = os.path.join(scratch, "out")
    os.mkdir(out_dir)
    for name in ["overlay.png", "overlay.svg", "overlay.json"]:
        write(os.path.join(out_dir, name), f"earlier {name}\n")
    status, out, err = run(SWEEP, "--overlay", saved_sweep, "--out", out_dir)
    assert status == 1, out + err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and "cannot draw the chart" in lines[0] and \
        "nothing was written" in lines[0], err
    for name in ["overlay.png", "overlay.svg", "overlay.json"]:
        with open(os.path.join(out_dir, name)) as f:
            assert f.read() == f"earlier {name}\n", name


@pytest.mark.parametrize("blocked", ["overlay.png", "overlay.svg",
                                     "overlay.json"])
def test_a_directory_at_the_overlays_name(scratch, blocked):
    """A directory where the chart goes: one line naming it, nothing
    drawn."""
    saved_sweep = write(os.path.join(scratch, "a.json"),
                        sweep_json("a", [point(4, 1.0), point(64, 2.0)]))
    out_dir = os.path.join(scratch, "out")
    os.makedirs(os.path.join(out_dir, blocked))
    status, out, err = run(SWEEP, "--overlay", saved_sweep, "--out", out_dir)
    assert status == 1, out + err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and blocked in lines[0], err
    assert os.listdir(out_dir) == [blocked]


@needs_modules("matplotlib")
def test_overlay_names_are_the_callers(scratch):
    """Relative names, the saved sweep's and --out's, are the directory the
    sweep was started in, although it works in one of its own."""
    write(os.path.join(scratch, "a.json"),
          sweep_json("a", [point(4, 1.0), point(64, 2.0)]))
    status, out, err = run(SWEEP, "--overlay", "a.json", "--out", "charts",
                           cwd=scratch)
    assert status == 0, out + err
    assert sorted(os.listdir(os.path.join(scratch, "charts"))) == \
        ["overlay.json", "overlay.png", "overlay.svg"]


# --overlay's table, on standard output and in overlay.json.

def figure(median, low, high):
    return {"median": median, "min": low, "max": high}


def sized(kib, read=None, read_write=None):
    """A point of a saved sweep, its figures (median, min, max) or None."""
    return {"block_kib": kib, "read": read and figure(*read),
            "read_write": read_write and figure(*read_write)}


def saved_json(label, runs, points, verdict=None):
    document = json.loads(sweep_json(label, points, runs))
    if verdict:
        document.update(verdict=verdict, verdict_reason=None)
    return "json", json.dumps(document)


OLD_CSV_MEDIANS_ONLY = ("csv", '# label: "old"\n# runs: 3\n'
                        "block_kib,read_mib_s\n4,50.0\n")
OLD_CSV_NO_RUNS = ("csv", '# label: "old"\n' + HEADER_LINE +
                   "4,50.0,50.0,50.0,,,,\n64,50.0,45.0,55.0,,,,\n")

APART = saved_json("A", 3, [sized(4, (100.0, 95.0, 105.0))])
# The second's figures; (test type, KiB) -> (its judgement, ratio, what the
# row says of it, its figure's cell) for each sweep after the first, None
# where it has no figure there.
JUDGED = [
    ("overlapping spreads", [APART, saved_json("B", 3, [
        sized(4, (104.0, 100.0, 110.0))])],
     {("read", 4): [("no_difference_shown", 1.04, "no difference shown",
                     "104.0 (100.0-110.0)")]}),
    ("spreads apart", [APART, saved_json("B", 3, [
        sized(4, (50.0, 45.0, 55.0))])],
     {("read", 4): [("differs", 0.5, "50.0 %", "50.0 (45.0-55.0)")]}),
    ("apart by less than the margin", [
        saved_json("A", 3, [sized(4, (100.0, 99.0, 100.0))]),
        saved_json("B", 3, [sized(4, (101.5, 101.0, 102.0))])],
     {("read", 4): [("no_difference_shown", 1.015, "no difference shown",
                     "101.5 (101.0-102.0)")]}),
    ("apart by more than the margin", [
        saved_json("A", 3, [sized(4, (100.0, 99.0, 100.0))]),
        saved_json("B", 3, [sized(4, (103.0, 102.5, 103.5))])],
     {("read", 4): [("differs", 1.03, "103.0 %", "103.0 (102.5-103.5)")]}),
    ("one run", [APART, saved_json("B", 1, [sized(4, (50.0, 50.0, 50.0))])],
     {("read", 4): [("no_spread", 0.5, "no spread to judge by (50.0 %)",
                     "50.0")]}),
    ("one run in the first", [
        saved_json("A", 1, [sized(4, (100.0, 100.0, 100.0))]),
        saved_json("B", 3, [sized(4, (50.0, 45.0, 55.0))])],
     {("read", 4): [("no_spread", 0.5, "no spread to judge by (50.0 %)",
                     "50.0 (45.0-55.0)")]}),
    ("a size missing", [
        saved_json("A", 3, [sized(4, (100.0, 95.0, 105.0)),
                            sized(64, (200.0, 190.0, 210.0))]),
        saved_json("B", 3, [sized(4, (50.0, 45.0, 55.0)),
                            sized(1024, (300.0, 290.0, 310.0))])],
     {("read", 4): [("differs", 0.5, "50.0 %", "50.0 (45.0-55.0)")],
      ("read", 64): [None],
      ("read", 1024): [("no_reference", None, "the first has no figure",
                        "300.0 (290.0-310.0)")]}),
    ("three sweeps, two test types", [
        saved_json("A", 3, [sized(4, (100.0, 95.0, 105.0),
                                  (80.0, 75.0, 85.0))], "the device's"),
        saved_json("B|\x1b]0;x", 3, [sized(4, (99.0, 98.0, 100.0))]),
        saved_json("C", 5, [sized(4, (120.0, 115.0, 125.0),
                                  (40.0, 35.0, 45.0))])],
     {("read", 4): [("no_difference_shown", 0.99, "no difference shown",
                     "99.0 (98.0-100.0)"),
                    ("differs", 1.2, "120.0 %", "120.0 (115.0-125.0)")],
      ("read_write", 4): [None, ("differs", 0.5, "50.0 %",
                                 "40.0 (35.0-45.0)")]}),
    ("a first median of 0", [
        saved_json("A", 3, [sized(4, (0.0, 0.0, 0.0))]),
        saved_json("B", 3, [sized(4, (5.0, 4.0, 6.0))])],
     {("read", 4): [("differs", None, "no ratio", "5.0 (4.0-6.0)")]}),
    ("an old CSV, medians alone", [APART, OLD_CSV_MEDIANS_ONLY],
     {("read", 4): [("no_spread", 0.5, "no spread to judge by (50.0 %)",
                     "50.0")]}),
    ("an old CSV that does not say its runs", [
        saved_json("A", 3, [sized(4, (100.0, 95.0, 105.0)),
                            sized(64, (100.0, 95.0, 105.0))]),
        OLD_CSV_NO_RUNS],
     {("read", 4): [("no_spread", 0.5, "no spread to judge by (50.0 %)",
                     "50.0")],
      ("read", 64): [("differs", 0.5, "50.0 %", "50.0 (45.0-55.0)")]}),
    # A run count that no sweep writes says nothing of the spread.
    ("an old CSV whose runs is a flag", [APART, (
        "csv", '# label: "old"\n# runs: true\n' + HEADER_LINE +
        "4,50.0,45.0,55.0,,,,\n")],
     {("read", 4): [("differs", 0.5, "50.0 %", "50.0 (45.0-55.0)")]}),
    ("no runs at all", [APART, saved_json("B", 0, [
        sized(4, (50.0, 50.0, 50.0))])],
     {("read", 4): [("no_spread", 0.5, "no spread to judge by (50.0 %)",
                     "50.0")]}),
    ("an old CSV first", [
        OLD_CSV_NO_RUNS,
        saved_json("B", 3, [sized(4, (100.0, 95.0, 105.0)),
                            sized(64, (100.0, 95.0, 105.0))])],
     {("read", 4): [("no_spread", 2.0, "no spread to judge by (200.0 %)",
                     "100.0 (95.0-105.0)")],
      ("read", 64): [("differs", 2.0, "200.0 %", "100.0 (95.0-105.0)")]}),
]


def overlaid(scratch, paths):
    """--overlay of `paths`: its table's rows by (block size, test) as the
    rows show them, each a list of cells, and overlay.json."""
    out_dir = os.path.join(scratch, "out")
    status, out, err = run(SWEEP, "--overlay", *paths, "--out", out_dir)
    print(out)
    assert status == 0, out + err
    # The first table, each sweep against the first; the groups' follow.
    table = [line for line in itertools.takewhile(
        lambda line: line.startswith("|"),
        itertools.dropwhile(lambda line: not line.startswith("| "),
                            out.splitlines())) if line.startswith("| ")]
    assert table and table[0].startswith("| block size | test | "), out
    rows = {}
    for line in table[1:]:
        # A name's "|" is shown as "/": every "|" is a column's.
        cells = [cell.strip() for cell in line[1:-1].split("|")]
        assert (cells[0], cells[1]) not in rows, out
        rows[cells[0], cells[1]] = cells[2:]
    with open(os.path.join(out_dir, "overlay.json"), encoding="utf-8") as f:
        document = json.load(f, parse_constant=no_constant)
    assert document["format"] == "ravelmark-sweep overlay 3", document
    return table[0], rows, document


TESTS = {"read": "read (-r)", "read_write": "read/write (-rw)"}


@pytest.mark.parametrize("inputs, expected", [row[1:] for row in JUDGED],
                         ids=[row[0] for row in JUDGED])
@needs_modules("matplotlib")
def test_overlay_table(scratch, inputs, expected):
    """A row per test type and block size that any sweep holds: each
    sweep's median (slowest-fastest), and its ratio to the first's as a
    percentage only where the two spreads lie apart; overlay.json holds the
    same, the judgement as a key."""
    paths = []
    for index, (kind, text) in enumerate(inputs):
        paths.append(write(os.path.join(scratch, f"{index}.{kind}"), text))
    header, rows, document = overlaid(scratch, paths)
    names = [s["name"] for s in document["sweeps"]]
    assert "\x1b" not in header, header
    # The block size, the test, each sweep's figure and each after the
    # first's ratio.
    assert header.count(" | ") == 2 * len(inputs), header
    for sweep, (kind, text) in zip(document["sweeps"], inputs):
        if kind == "json":
            given = json.loads(text)
            assert sweep["label"] == given["label"], sweep
            assert sweep["target"] == "/dev/x", sweep
            assert sweep["runs"] == (given["runs"] if given["runs"] >= 1
                                     else None), sweep
            assert sweep["verdict"] == given.get("verdict"), sweep
        else:
            assert sweep["label"] == "old", sweep
            assert sweep["runs"] == (3 if "# runs: 3" in text else None), \
                sweep
    if any(name.startswith("B|") for name in names):
        assert "B/\\x1b]0;x, MiB/s" in header, header
    assert sorted((row["test_type"], row["block_kib"])
                  for row in document["rows"]) == sorted(expected)
    assert sorted(rows) == sorted((size_label(kib), TESTS[test])
                                  for test, kib in expected), rows
    for row in document["rows"]:
        key = row["test_type"], row["block_kib"]
        cells = rows[size_label(row["block_kib"]), TESTS[row["test_type"]]]
        first, *others = row["sweeps"]
        assert first is None or (
            first["judgement"] == "reference" and
            first["ratio"] == (1.0 if first["median"] else None)), row
        for index, (wanted, found) in enumerate(zip(expected[key], others),
                                                1):
            figure_cell, said = cells[2 * index - 1], cells[2 * index]
            if wanted is None:
                assert found is None and figure_cell == said == "", row
                continue
            judged, ratio, text, shown_figure = wanted
            assert found["judgement"] == judged, (key, found)
            if ratio is None:
                assert found["ratio"] is None, (key, found)
            else:
                assert found["ratio"] == pytest.approx(ratio), (key, found)
            assert (said, figure_cell) == (text, shown_figure), (key, cells)
            median = float(shown_figure.split()[0])
            assert found["median"] == median, found
    meanings = document["judgements"]
    assert sorted(meanings) == ["differs", "no_difference_shown",
                                "no_reference", "no_spread", "reference"]


def rig_sweep(tool, scratch, device, label, sizes):
    """A saved sweep of the rig's `device`, 3 runs, reads only."""
    out_dir = os.path.join(scratch, label.replace(" ", "-"))
    status, out, err = run(SWEEP, "--tool", tool, "--target", device,
                           "--read-only", "--runs", "3", "--sizes", sizes,
                           "--label", label, "--out", out_dir)
    print(out)
    assert status == 0, out + err
    return os.path.join(out_dir, "sweep.json")


@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_modules("matplotlib")
def test_one_rate_twice_shows_no_difference(tool, scratch):
    """Two disks of one rate, a sweep of each: at every block size their
    spreads overlap, and the table says no difference is shown."""
    paths = []
    for label in ["disk A", "disk B"]:
        with throttled_block_device(RATE) as device:
            paths.append(rig_sweep(tool, scratch, device, label, "64,1024"))
    _, rows, document = overlaid(scratch, paths)
    assert sorted(rows) == [("1 MiB", "read (-r)"), ("64 KiB", "read (-r)")]
    for cells in rows.values():
        assert cells[2] == "no difference shown", rows
    for row in document["rows"]:
        assert row["sweeps"][1]["judgement"] == "no_difference_shown", row


@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
@needs_modules("matplotlib")
def test_half_the_rate(tool, scratch):
    """Two disks, one at half the other's rate: the ratio of the sweeps'
    medians is within 5 % of the ratio of dd's timings of each disk right
    before and after its sweep, and told as a difference."""
    half = f"{round(configured_mib_s(RATE) * MIB * 8 / 2 / 1024)}K"
    paths, oracles = [], []
    tries = itertools.count(1)
    for label, rate in [("full rate", RATE), ("half rate", half)]:
        with throttled_block_device(rate) as device:
            def measure(_):
                path = rig_sweep(tool, scratch, device,
                                 f"{label} {next(tries)}", "1024")
                with open(path, encoding="utf-8") as f:
                    document = json.load(f)
                return Timed({1024: document["points"][0]["read"]["median"]},
                             passes_shown(document), path)
            timed, readings, _ = beside_dd(measure, device, label)
            paths.append(timed.result)
            oracles.append(readings[1024])
    for rate, timings in zip([RATE, half], oracles):
        assert statistics.fmean(timings) >= configured_mib_s(rate) / 2, \
            f"the rig is off: dd read a disk set to {rate} at {timings}"
    expected = statistics.fmean(oracles[1]) / statistics.fmean(oracles[0])
    _, rows, document = overlaid(scratch, paths)
    [row] = document["rows"]
    found = row["sweeps"][1]
    assert found["judgement"] == "differs", row
    assert abs(found["ratio"] / expected - 1) <= TOLERANCE, \
        f"ratio {found['ratio']:.4f}, dd's {expected:.4f} ({oracles})"
    assert rows["1 MiB", "read (-r)"][2] == f"{found['ratio'] * 100:.1f} %"
