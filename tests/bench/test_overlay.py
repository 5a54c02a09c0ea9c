"""--overlay: saved sweeps, new and old, on one chart; any bad input one
line and exit 1."""

import json
import os
import re

import pytest

from needs import needs_modules
from scripts import SWEEP, lines_besides_progress, run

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
    assert sorted(os.listdir(out_dir)) == ["overlay.png", "overlay.svg"]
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
    ("a directory", "/"),
    ("JSON nested 200,000 deep", b"[" * 200000 + b"]" * 200000),
    ("an old CSV's label nested deep",
     b"# label: " + b"[" * 100000 + b"]" * 1000 + b"\n" +
     HEADER_LINE.encode() + b"4,1.0,1.0,1.0,,,,\n"),
    ("an integer past every float", sweep_json("x", [point(4, 1.0)]).replace(
        '"block_kib": 4', '"block_kib": ' + "1" + "0" * 400).encode()),
    ("a lone surrogate", sweep_json("\ud800", [point(4, 1.0)]).encode()),
    ("a 200 KB CSV field", (HEADER_LINE + "4," + "1" * 200000 +
                            ",,,,,,\n").encode()),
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
    so the earlier overlay.png and .svg stay, and the one line says that
    nothing was written."""
    saved_sweep = write(os.path.join(scratch, "long.json"),
                        sweep_json("x" * 10000, [point(4, 1.0),
                                                 point(64, 2.0)]))
    out_dir = os.path.join(scratch, "out")
    os.mkdir(out_dir)
    for name in ["overlay.png", "overlay.svg"]:
        write(os.path.join(out_dir, name), f"earlier {name}\n")
    status, out, err = run(SWEEP, "--overlay", saved_sweep, "--out", out_dir)
    assert status == 1, out + err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and "cannot draw the chart" in lines[0] and \
        "nothing was written" in lines[0], err
    for name in ["overlay.png", "overlay.svg"]:
        with open(os.path.join(out_dir, name)) as f:
            assert f.read() == f"earlier {name}\n", name


@pytest.mark.parametrize("blocked", ["overlay.png", "overlay.svg"])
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
        ["overlay.png", "overlay.svg"]
