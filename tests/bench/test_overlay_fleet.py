"""overlay of many runs: runs grouped by disk model and firmware, each
group's median, the runs below it and those set apart, on results written
here (1 to 2,000 of them, from many hosts) and on the rig's disks (those
cases carry the serial mark)."""

import itertools
import json
import os
import re
import resource
import statistics
import time

import pytest

from ravelmark_bench.chart import series_of
from ravelmark_bench.columns import FORMAT
from ravelmark_bench.fleet import SMALLEST_GROUP, compared
from ravelmark_bench.overlay import MOST_CHARTED, run_names
from ravelmark_bench.rig import configured_mib_s, throttled_block_device
from ravelmark_bench.saved import read_saved, saved_sweeps

from bench.scripts import (RATE, SWEEP, judged_as_a_disks, no_constant,
                           passes_shown, run)
from support import MIB
from support.files import filled
from support.needs import (needs_loop_device, needs_modules, needs_nbd_disk,
                           needs_programs)
from support.oracles import TOLERANCE, Timed, beside_dd

BELOW_KEYS = ["block_kib", "date", "disk", "file", "firmware",
              "group_median_mib_s", "hostname", "label", "mib_s", "model",
              "share", "test_type"]


def saved_run(directory, label, host, model, read, flushed=None,
              firmware="1.0", date="2027-01-02T10:00:00+00:00",
              verdict="the device's", reason=None, drifted=False,
              disk="sda"):
    """A sweep's sweep.json and sweep.csv in `directory`: `read` (and
    `flushed`, the -rw runs' flushed figure) its median at 64 KiB and at
    1 MiB, the 1 MiB one a tenth higher."""
    os.makedirs(directory, exist_ok=True)
    run_id = os.urandom(8).hex()

    def figure(median):
        return None if median is None else {
            "median": median, "min": median * 0.99, "max": median * 1.01}
    points = [{"block_kib": kib, "read": figure(read * scale),
               "read_write": figure(flushed and flushed * scale * 2),
               "read_write_flushed": figure(flushed and flushed * scale)}
              for kib, scale in [(64, 1.0), (1024, 1.1)]]
    document = {"format": FORMAT, "label": label, "target": f"/dev/{disk}",
                "hostname": host, "date": date, "runs": 3,
                "verdict": verdict, "verdict_reason": reason,
                "device": {"disk": disk, "model": model,
                           "firmware": firmware},
                "drift": {"drifted": drifted}, "run_id": run_id,
                "points": points}
    with open(os.path.join(directory, "sweep.json"), "w") as f:
        json.dump(document, f)
    with open(os.path.join(directory, "sweep.csv"), "w") as f:
        f.write("block_kib,read_mib_s,run_id\n" +
                "".join(f"{p['block_kib']},{p['read']['median']},{run_id}\n"
                        for p in points))
    return os.path.join(directory, "sweep.csv")


def overlay(scratch, *inputs, charts=True):
    """ravelmark-sweep overlay of `inputs`, where `charts` with matplotlib
    hidden: its exit status, standard output and overlay.json."""
    out_dir = os.path.join(scratch, "out")
    env = None
    if not charts:
        hidden = os.path.join(scratch, "no-matplotlib", "matplotlib")
        os.makedirs(hidden, exist_ok=True)
        with open(os.path.join(hidden, "__init__.py"), "w") as f:
            f.write("raise ImportError('hidden by the case')\n")
        env = {"PYTHONPATH": os.path.dirname(hidden)}
    status, out, err = run(SWEEP, "overlay", *inputs, "--out", out_dir,
                           env=env)
    print(out, err)
    assert status == 0, out + err
    with open(os.path.join(out_dir, "overlay.json"), encoding="utf-8") as f:
        document = json.load(f, parse_constant=no_constant)
    assert document["format"] == "ravelmark-sweep overlay 3", document
    return out, document


def fleet_of(scratch, count, slow=(), model="Disk A"):
    """`count` runs of one model on hosts host-000..., their read rates a
    per cent or so apart around 500 MiB/s, except `slow` {index: rate}."""
    paths = []
    for index in range(count):
        rate = slow.get(index, 500.0 + (index % 7) - 3) if slow else \
            500.0 + (index % 7) - 3
        paths.append(saved_run(
            os.path.join(scratch, "results", f"host-{index:03}"),
            f"host-{index:03}", f"host-{index:03}.example", model, rate,
            flushed=200.0))
    return paths


# The statistics, on figures given: each case's runs as (model, its
# figure, set apart), and (the runs below, by index, worst first; whether
# each group is judged, by model).
GROUPS = [
    ("one run", [("A", 100.0, False)], [], {"A": False}),
    ("two runs, one at half", [("A", 100.0, False), ("A", 50.0, False)], [],
     {"A": False}),
    ("three, one at half", [("A", 100.0, False), ("A", 101.0, False),
                            ("A", 50.0, False)], [2], {"A": True}),
    # Alike to a thousandth: their deviation is tiny, and 3 % under is
    # within the floor.
    ("near-identical, one 3 % under",
     [("A", 100.0 + i / 1000, False) for i in range(9)] +
     [("A", 97.0, False)], [], {"A": True}),
    ("near-identical, one 8 % under",
     [("A", 100.0 + i / 1000, False) for i in range(9)] +
     [("A", 92.0, False)], [9], {"A": True}),
    # Spread widely: 10 % under is within three of their deviations.
    ("a wide group", [("A", v, False) for v in
                      (80.0, 90.0, 100.0, 110.0, 120.0, 100.0)] +
     [("A", 90.0, False)], [], {"A": True}),
    ("two models, each judged by its own", [
        ("A", 500.0, False), ("A", 505.0, False), ("A", 495.0, False),
        ("A", 250.0, False), ("B", 200.0, False), ("B", 201.0, False),
        ("B", 199.0, False), ("B", 150.0, False)], [3, 7],
     {"A": True, "B": True}),
    # The slow model's figures are not the fast one's slow runs.
    ("a slow model beside a fast one", [
        ("A", 500.0, False), ("A", 505.0, False), ("A", 495.0, False),
        ("B", 100.0, False), ("B", 101.0, False), ("B", 99.0, False)], [],
     {"A": True, "B": True}),
    # Set apart: the cached run's 5,000 and the drifted run's 10 enter no
    # median, and two runs left are too few.
    ("runs set apart", [("A", 100.0, False), ("A", 101.0, False),
                        ("A", 5000.0, True), ("A", 10.0, True)], [],
     {"A": False}),
    ("half the group slow", [("A", 100.0, False), ("A", 101.0, False),
                             ("A", 99.0, False), ("A", 50.0, False),
                             ("A", 51.0, False)], [3, 4], {"A": True}),
]


@pytest.mark.parametrize("runs, below, judged", [c[1:] for c in GROUPS],
                         ids=[c[0] for c in GROUPS])
def test_groups(runs, below, judged):
    found = compared([((model, "1.0"), {("read", 64): value}, apart)
                      for model, value, apart in runs])
    assert [entry["run"] for entry in found["below"]] == below, found
    assert {group["key"][0]: group["judged"]
            for group in found["groups"]} == judged, found
    assert found["apart"] == [i for i, run_ in enumerate(runs) if run_[2]]
    for group in found["groups"]:
        kept = [runs[i][1] for i in group["runs"]]
        [figure] = group["figures"]
        assert figure["median"] == statistics.median(kept), group
        assert not set(group["runs"]) & set(found["apart"]), group
    for entry in found["below"]:
        assert entry["share"] == entry["mib_s"] / entry["median"], entry


def test_a_figure_that_too_few_runs_hold():
    """A group of three where only two have a -rw figure: the read figure
    judged, the -rw one too few, so the run at half its -rw is not
    listed."""
    runs = [(("A", None), {("read", 64): 100.0,
                           ("read_write_flushed", 64): rw}, False)
            for rw in (80.0, 40.0)] + [(("A", None), {("read", 64): 100.0},
                                        False)]
    found = compared(runs)
    [group] = found["groups"]
    assert group["judged"]
    assert [(f["figure"], f["judged"]) for f in group["figures"]] == \
        [(("read", 64), True), (("read_write_flushed", 64), False)]
    assert found["below"] == []


COUNTS = [
    pytest.param(1, {}, marks=needs_modules("matplotlib"), id="1 run"),
    pytest.param(2, {1: 250.0}, marks=needs_modules("matplotlib"),
                 id="2 runs"),
    pytest.param(50, {7: 250.0, 30: 400.0}, id="50 runs"),
    pytest.param(2000, {1500: 100.0, 3: 300.0, 1999: 420.0},
                 id="2,000 runs"),
]


@pytest.mark.parametrize("count, slow", COUNTS)
def test_many_runs(scratch, count, slow):
    """A directory of `count` runs of one model: up to what a chart shows,
    the chart; past it none, without matplotlib, saying so in one line.
    The slow runs listed below their group, worst first, by label, host,
    disk and share of the group's median; a group of fewer than the
    smallest size too few to judge. 2,000 files in a few seconds."""
    paths = fleet_of(scratch, count, slow)
    charted = count <= MOST_CHARTED
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    out, document = overlay(scratch, os.path.join(scratch, "results"),
                            charts=charted)
    took = time.monotonic() - started
    most_memory = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    assert [s["file"] for s in document["sweeps"]] == sorted(paths)
    drawn = os.path.exists(os.path.join(scratch, "out", "overlay.svg"))
    assert drawn == charted
    said = [line for line in out.splitlines() if line.startswith("no chart")]
    assert said == ([] if charted else [
        f"no chart: {count} sweeps are more than one chart shows legibly "
        f"({MOST_CHARTED})"]), out
    assert (document["rows"] is None) == (not charted)
    [group] = document["groups"]
    assert (group["model"], group["firmware"], group["runs"]) == \
        ("Disk A", "1.0", count)
    judged = count >= SMALLEST_GROUP
    assert group["judged"] == judged
    assert ("too few to judge" in out) == (not judged), out
    worst_first = sorted(slow, key=slow.get) if judged else []
    below = document["below"]
    assert list(dict.fromkeys(e["label"] for e in below)) == \
        [f"host-{i:03}" for i in worst_first], below
    for entry in below:
        assert sorted(entry) == BELOW_KEYS, entry
        index = int(entry["label"][5:])
        assert entry["hostname"] == f"host-{index:03}.example"
        assert entry["disk"] == "sda" and entry["test_type"] == "read"
        scale = 1.1 if entry["block_kib"] == 1024 else 1.0
        assert entry["mib_s"] == pytest.approx(slow[index] * scale)
        assert entry["share"] == pytest.approx(
            slow[index] * scale / entry["group_median_mib_s"])
        assert entry["group_median_mib_s"] == pytest.approx(500 * scale,
                                                            rel=0.01)
    rows = [line for line in out.splitlines()
            if line.startswith("| host-")]
    assert [row.split(" | ")[0][2:] for row in rows] == \
        [f"host-{i:03}" for i in worst_first], out
    if rows:
        worst = slow[worst_first[0]]
        assert f"| {worst:.1f} | 500.0 | {worst / 5:.1f} % | 2 |" in \
            rows[0], rows[0]
    if count >= 2000:
        assert took < 20, f"{count} files took {took:.1f} s"
        assert most_memory - before.ru_maxrss < 400 * 1024 or \
            most_memory < 400 * 1024, f"{most_memory} KiB at most"


def frame_x(svg, group):
    """The x coordinates of the first path in the SVG's group `group`."""
    path = re.search(r'id="' + group + r'">\s*(?:<g id="\w+">\s*)?'
                     r'<path d="([^"]*)"', svg).group(1)
    return [float(x) for x in re.findall(r"[MLQ] ([\d.]+) ", path)]


@needs_modules("matplotlib")
def test_past_what_a_chart_shows(scratch):
    """23 runs, where the chart once could not be drawn: no chart, an
    earlier one removed (it is of other sweeps), the table written; 8, a
    chart whose sweeps have a colour each."""
    out_dir = os.path.join(scratch, "out")
    os.makedirs(out_dir)
    for name in ["overlay.png", "overlay.svg"]:
        with open(os.path.join(out_dir, name), "w") as f:
            f.write("earlier\n")
    fleet_of(scratch, 23, {5: 250.0})
    out, document = overlay(scratch, os.path.join(scratch, "results"))
    assert sorted(os.listdir(out_dir)) == ["overlay.json"]
    assert [e["label"] for e in document["below"]] == ["host-005"] * 2
    paths = fleet_of(os.path.join(scratch, "eight"), MOST_CHARTED)
    out, document = overlay(scratch, *paths)
    with open(os.path.join(out_dir, "overlay.svg")) as f:
        svg = f.read()
    # matplotlib's tab10, a colour a sweep.
    for colour in ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                   "#8c564b", "#e377c2", "#7f7f7f"]:
        assert f"stroke: {colour}" in svg, colour
    # The legend's frame starts right of the plot's: it covers none of it.
    assert min(frame_x(svg, "legend_1")) > max(frame_x(svg, "patch_2")), \
        "the legend is over the plot"
    colours = [style["color"] for index, (_, points) in
               enumerate(map(read_saved, paths))
               for *_, style in series_of(points, 3, "", "x", index)]
    assert len(set(colours)) == MOST_CHARTED


def test_models_drift_cache_and_a_small_group(scratch):
    """Two models and a third of two runs: each group its own median; the
    drifted run (slowest of all) and the cached one (fastest) set apart,
    in no median, never listed below; the small group too few to judge,
    its slow run unlisted; a sweep saved before the identity joins the
    group of unknown model."""
    results = os.path.join(scratch, "results")
    for index, rate in enumerate([500.0, 502.0, 498.0, 501.0, 300.0]):
        saved_run(os.path.join(results, f"a{index}"), f"a{index}",
                  f"ha{index}", "Model A", rate, flushed=200.0)
    for index, rate in enumerate([100.0, 101.0, 99.0, 50.0]):
        saved_run(os.path.join(results, f"b{index}"), f"b{index}",
                  f"hb{index}", "Model B", rate, firmware="2.0")
    for index, rate in enumerate([50.0, 20.0]):
        saved_run(os.path.join(results, f"c{index}"), f"c{index}",
                  f"hc{index}", "Model C", rate)
    saved_run(os.path.join(results, "drifted"), "drifted", "hd", "Model A",
              10.0, drifted=True)
    saved_run(os.path.join(results, "cached"), "cached", "hk", "Model A",
              5000.0, verdict="not the device's",
              reason="--cached keeps the cached pages between passes")
    os.makedirs(os.path.join(results, "old"))
    with open(os.path.join(results, "old", "sweep.csv"), "w") as f:
        f.write('# label: "old"\nblock_kib,read_mib_s\n64,400.0\n')
    out, document = overlay(scratch, results, charts=False)
    groups = {(g["model"], g["firmware"]): g for g in document["groups"]}
    assert list(groups) == [("Model A", "1.0"), ("Model B", "2.0"),
                            ("Model C", "1.0"), (None, None)]
    assert [(g["runs"], g["judged"]) for g in groups.values()] == \
        [(5, True), (4, True), (2, False), (1, False)]
    medians = {(g["model"], f["test_type"], f["block_kib"]):
               f["median_mib_s"] for g in document["groups"]
               for f in g["figures"]}
    assert medians["Model A", "read", 64] == 500.0
    assert medians["Model A", "read_write_flushed", 64] == 200.0
    assert medians["Model B", "read", 64] == 99.5
    assert [(e["label"], e["block_kib"]) for e in document["below"]] == \
        [("b3", 64), ("b3", 1024), ("a4", 64), ("a4", 1024)]
    apart = {e["label"]: e for e in document["apart"]}
    assert sorted(apart) == ["cached", "drifted"]
    assert apart["drifted"]["why"] == "drifted"
    assert apart["cached"]["why"].startswith("not the device's: --cached")
    lines = out.splitlines()
    assert "model Model C, firmware 1.0: 2 runs: too few to judge " \
        "(fewer than 3)" in lines, out
    assert "model unknown, firmware unknown: 1 run: too few to judge " \
        "(fewer than 3)" in lines, out
    start = lines.index("set apart, in no group's median:")
    assert [line.split(" | ")[0] for line in lines[start + 3:start + 5]] \
        == ["| cached", "| drifted"], out


def test_directories(scratch):
    """A directory stands for every sweep.csv under it, in sorted order,
    found without following a link to a directory or a file under it (one
    given is followed); a file given beside it is read as it is."""
    results = os.path.join(scratch, "results")
    inside = [saved_run(os.path.join(results, *parts), "r", "h", "M", 500.0)
              for parts in [("b",), ("a", "z"), ("a",), ("a", "b", "c")]]
    elsewhere = saved_run(os.path.join(scratch, "elsewhere"), "e", "h", "M",
                          500.0)
    os.symlink(os.path.join(scratch, "elsewhere"),
               os.path.join(results, "linked"))
    os.makedirs(os.path.join(results, "d"))
    os.symlink(elsewhere, os.path.join(results, "d", "sweep.csv"))
    assert saved_sweeps([results, elsewhere]) == \
        [(path, results) for path in sorted(inside)] + [(elsewhere, None)]
    # A link given is the caller's own name for the directory.
    named = os.path.join(scratch, "named")
    os.symlink(results, named)
    assert saved_sweeps([named]) == [
        (os.path.join(named, os.path.relpath(p, results)), named)
        for p in sorted(inside)]
    out, document = overlay(scratch, results, elsewhere)
    assert [s["file"] for s in document["sweeps"]] == \
        sorted(inside) + [elsewhere]


def test_a_hostile_identity_is_shown_escaped(scratch):
    """A label, host and model with a terminal's control sequences and a
    column's bar: shown as the package shows names, and kept as they are
    in overlay.json."""
    hostile = "x\x1b]0;owned\x07|y"
    results = os.path.join(scratch, "results")
    for index, rate in enumerate([500.0, 501.0, 499.0, 100.0]):
        saved_run(os.path.join(results, str(index)), hostile, hostile,
                  hostile, rate)
    out, document = overlay(scratch, results, charts=False)
    assert "\x1b" not in out and "\x07" not in out
    assert "x\\x1b]0;owned\\x07/y" in out, out
    assert document["below"][0]["label"] == hostile
    assert document["groups"][0]["model"] == hostile
def test_equal_names_are_told_apart(scratch):
    """Runs alike in label, host and date (copies): each name its place."""
    paths = [saved_run(os.path.join(scratch, d), "disk", "h", "M", 500.0)
             for d in "ab"] + [
        saved_run(os.path.join(scratch, "c"), "disk", "other", "M", 500.0)]
    names = run_names([read_saved(p) for p in paths], paths)
    assert names == ["disk (h, 2027-01-02T10:00:00+00:00) #1",
                     "disk (h, 2027-01-02T10:00:00+00:00) #2",
                     "disk (other, 2027-01-02T10:00:00+00:00)"], names


@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
def test_a_slow_disk_among_the_rigs(tool, scratch):
    """Three rig disks filled with data, one at half the rate, a sweep of
    each in a directory of its host's name: all set apart, since the rig's
    figures are not called the device's; judged as a disk's, the half-rate
    one, and it alone, is below the group, its share of the group's median
    within 5 % of what dd's timings of the disks right around their sweeps
    give."""
    half = f"{round(configured_mib_s(RATE) * MIB * 8 / 2 / 1024)}K"
    results = os.path.join(scratch, "results")
    tries = itertools.count(1)
    oracles = {}
    for host, rate in [("host-a", RATE), ("host-b", half), ("host-c", RATE)]:
        out_dir = os.path.join(results, host)
        with throttled_block_device(rate) as device:
            # A memory disk never written reads as zeros: not the device's.
            filled(device)

            def measure(_):
                status, out, err = run(
                    SWEEP, "--tool", tool, "--target", device, "--read-only",
                    "--runs", "3", "--sizes", "1024", "--label",
                    f"{host} {next(tries)}", "--out", out_dir)
                assert status == 0, out + err
                with open(os.path.join(out_dir, "sweep.json"),
                          encoding="utf-8") as f:
                    document = json.load(f)
                return Timed({1024: document["points"][0]["read"]["median"]},
                             passes_shown(document), out_dir)
            _, readings, _ = beside_dd(measure, device, host)
        assert statistics.fmean(readings[1024]) >= \
            configured_mib_s(rate) / 2, \
            f"the rig is off: dd read a disk set to {rate} at {readings}"
        oracles[host] = statistics.fmean(readings[1024])
    # The rig's disk is a loop device over a file on FUSE, whose other side
    # may cache: its figures are not called the device's, and set apart.
    out, document = overlay(scratch, results, charts=False)
    assert document["groups"] == [] and document["below"] == [], out
    assert [(e["label"].split()[0], "FUSE" in e["why"])
            for e in document["apart"]] == \
        [("host-a", True), ("host-b", True), ("host-c", True)], out
    # The same figures, as a disk with no such layer under it would have
    # them judged.
    for host in oracles:
        judged_as_a_disks(os.path.join(results, host))
    out, document = overlay(scratch, results, charts=False)
    assert len(document["below"]) == 1, out
    [entry] = document["below"]
    assert entry["label"].startswith("host-b "), entry
    expected = oracles["host-b"] / min(oracles["host-a"], oracles["host-c"])
    assert abs(entry["share"] / expected - 1) <= TOLERANCE, \
        f"share {entry['share']:.4f}, dd's {expected:.4f} ({oracles})"
    assert [line.split(" | ")[0] for line in out.splitlines()
            if line.startswith("| host-")] == [f"| {entry['label']}"], out
