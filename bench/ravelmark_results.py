"""The results of a sweep or a comparison: their columns, the CSV and JSON
that hold them, the chart drawn from them, the reader of saved results
for --overlay (the JSON, or a CSV of before the JSON with its leading #
lines) and the table that sets saved sweeps against the first of them.
Every file goes through the one safe writer, ResultDirectory."""

import contextlib
import csv
import io
import json
import math
import os
import re
import secrets
import stat
import textwrap
import warnings

from ravelmark_bench import (MIB, NEGLIGIBLE_BYTES, SPAN, Failure, as_text,
                             one_line, shown)


# A sweep's results: one point per block size, each with the figures of
# every run of each test type. The CSV is the plain table of COLUMNS; the
# JSON beside it holds everything (the context, the label, every run).

TEST_TYPES = [("-r", "read", "read (-r)"), ("-rw", "read_write",
                                            "read/write (-rw)")]
# 2: every file of a sweep carries its run's id (run_id), and a sweep a
# signal stopped is marked incomplete. --overlay reads every format.
FORMAT = "ravelmark-sweep results 2"
FORMATS = ("ravelmark-sweep results 1", FORMAT)
# The run's id: the JSON's run_id, the last column of every CSV row, the
# charts' Identifier. A reader that finds two ids in one set refuses it.
RUN_ID = ("run_id", "the run's id, the same in every file of its results "
          "(CSV, JSON, charts): files that differ are of two runs")


def new_run_id():
    """A number that a CSV cell and a JSON number hold exactly."""
    return secrets.randbelow(2 ** 53)


def chart_identifier(run_id):
    return f"ravelmark run {run_id}"


def _figure(key, which):
    def value(point):
        figures = point.get(key)
        return None if figures is None else figures[which]
    return value


# (name, what it holds, its value in a point). A new column is one entry.
COLUMNS = [
    ("block_kib", "the block size, KiB", lambda point: point["block_kib"]),
    ("read_mib_s", "median rate of the -r runs, MiB/s",
     _figure("read", "median")),
    ("read_min", "slowest -r run, MiB/s", _figure("read", "min")),
    ("read_max", "fastest -r run, MiB/s", _figure("read", "max")),
    ("read_write_mib_s", "median rate of the -rw runs, MiB/s (empty with "
     "--read-only)", _figure("read_write", "median")),
    ("read_write_min", "slowest -rw run, MiB/s", _figure("read_write", "min")),
    ("read_write_max", "fastest -rw run, MiB/s", _figure("read_write", "max")),
    ("read_write_flushed_mib_s", "median of the -rw runs' 100 MiB (all a "
     "shorter target holds) over the whole ravelmark process, the flush after "
     "its timed pass included (what reached the device), MiB/s",
     _figure("read_write_flushed", "median")),
    ("read_write_flushed_min", "slowest -rw run so timed, MiB/s",
     _figure("read_write_flushed", "min")),
    ("read_write_flushed_max", "fastest -rw run so timed, MiB/s",
     _figure("read_write_flushed", "max")),
    ("resident_kib", "most KiB of the span still cached after the drop "
     "before a pass (empty where nothing was dropped)",
     lambda point: point.get("resident_kib")),
]


def csv_cell(value):
    """A number as the CSV holds it; text (never expected here) is quoted by
    the csv module and kept from starting a formula."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return f"{value:.1f}"
    text = str(value)
    return "'" + text if text[:1] in ("=", "+", "-", "@", "\t", "\r") \
        else text


# A sweep's passes, one row each in the order they ran: sweep-passes.csv,
# and the JSON's "passes".
PASS_COLUMNS = [
    ("pass", "the pass's number, in the order the passes ran",
     lambda record: record["pass"]),
    ("round", "the round it belongs to", lambda record: record["round"]),
    ("started_s", "when it started, seconds after the first pass started",
     lambda record: f"{record['started_s']:.3f}"),
    ("test_type", "read (-r) or read_write (-rw)",
     lambda record: TEST_KEYS[record["test_type"]]),
    ("block_kib", "the block size, KiB", lambda record: record["block_kib"]),
    ("mib_s", "ravelmark's own figure, MiB/s", lambda record: record["mib_s"]),
    ("process_s", "the whole ravelmark process's seconds (for -rw the flush "
     "after its timed pass included)",
     lambda record: f"{record['process_s']:.3f}"),
    ("process_mib_s", "100 MiB (all a shorter target holds) over "
     "process_s, MiB/s (for -rw, what reached the device)",
     lambda record: record["process_mib_s"]),
    ("written_before_bytes", "bytes the -rw passes before it had written",
     lambda record: record["written_before_bytes"]),
]
TEST_KEYS = {test_type: key for test_type, key, _ in TEST_TYPES}


def csv_table(rows, run_id, columns=COLUMNS):
    """A CSV of `columns` and the run's id: one header row, then one row
    of numbers per point (by default) or per row of the columns given."""
    table = io.StringIO()
    writer = csv.writer(table, lineterminator="\n", quoting=csv.QUOTE_MINIMAL)
    writer.writerow([name for name, _, _ in columns] + [RUN_ID[0]])
    for row in rows:
        writer.writerow([csv_cell(value(row)) for _, _, value in columns] +
                        [run_id])
    return table.getvalue()


def json_document(results):
    """The JSON beside the CSV: `results` (label, target, cache, context,
    points) with the format's name and the columns' meanings."""
    document = {"format": FORMAT}
    document.update(results)
    document["columns"] = {name: meaning for name, meaning, _ in COLUMNS}
    document["columns"][RUN_ID[0]] = RUN_ID[1]
    if "passes" in document:
        document["pass_columns"] = {name: meaning
                                    for name, meaning, _ in PASS_COLUMNS}
    return json.dumps(document, indent=1, ensure_ascii=False,
                      allow_nan=False) + "\n"


# A saved sweep is a few KiB; anything much larger is not one.
LARGEST_SAVED = 16 * MIB


def _read_bounded(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise Failure(f"cannot read {shown(path)}: {e.strerror}")
    # Looked at before the descriptor is a file object: open() refuses a
    # directory's with a message of its own.
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise Failure(f"{shown(path)} is not a regular file: not a saved "
                      "sweep")
    with open(fd, "rb") as f:
        data = f.read(LARGEST_SAVED + 1)
    if len(data) > LARGEST_SAVED:
        raise Failure(f"{shown(path)} is larger than "
                      f"{LARGEST_SAVED // MIB} MiB: not a saved sweep")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise Failure(f"{shown(path)} is not text: not a saved sweep")


def _finite(value):
    try:
        return math.isfinite(value)
    except OverflowError:
        # An integer beyond every float (10**400).
        return False


def _number(value, path, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not _finite(value):
        raise Failure(f"{shown(path)}: {what} is {shown(repr(value))[:40]}, "
                      "not a finite number")
    return value


def _runs(value):
    """A saved sweep's run count, None where it says none a sweep takes (a
    flag, 0): unknown, as for a sweep that does not say it."""
    return value if isinstance(value, int) and \
        not isinstance(value, bool) and value >= 1 else None


def _block_size(kib, path, what):
    """A block size read from a saved sweep: above 0, as the chart's
    logarithmic axis needs, whichever reader read it."""
    if kib <= 0:
        raise Failure(f"{shown(path)}: {what} is not positive")
    return kib


def _rejected_constant(name):
    raise ValueError(f"{name} is not a number a sweep holds")


def _saved_points(document, path):
    points = document.get("points")
    if not isinstance(points, list):
        raise Failure(f"{shown(path)} has no list of points: not a sweep's "
                      "JSON")
    found = []
    for index, point in enumerate(points):
        if not isinstance(point, dict) or "block_kib" not in point:
            raise Failure(f"{shown(path)}: point {index + 1} has no "
                          "block_kib")
        kib = _block_size(_number(point["block_kib"], path,
                                  f"point {index + 1}'s block_kib"),
                          path, f"point {index + 1}'s block_kib")
        entry_ = {"block_kib": kib}
        for _, key, _ in TEST_TYPES:
            given = point.get(key)
            if given is None:
                entry_[key] = None
                continue
            if not isinstance(given, dict):
                raise Failure(f"{shown(path)}: point {index + 1}'s {key} is "
                              "not an object")
            entry_[key] = {which: _number(given.get(which), path,
                                          f"point {index + 1}'s {key} "
                                          f"{which}")
                           for which in ("median", "min", "max")}
        found.append(entry_)
    return found


def _legacy_points(text, path):
    """A sweep saved before the JSON: `# key: value` lines (the value in
    JSON), then the CSV. Read with the csv module, row by row."""
    facts = {}
    rows = csv.reader(io.StringIO(text, newline=""))
    header = None
    found = []
    for row in rows:
        if header is None and row and row[0].startswith("#"):
            line = ",".join(row)
            key, colon, value = line[1:].strip().partition(": ")
            if colon:
                with contextlib.suppress(ValueError):
                    facts[key] = json.loads(value)
            continue
        if header is None:
            header = row
            if "block_kib" not in header or "read_mib_s" not in header:
                raise Failure(f"{shown(path)} is not a sweep's CSV (no "
                              "block_kib and read_mib_s columns)")
            continue
        if not row:
            continue
        cells = dict(zip(header, row))
        kib = _block_size(_parsed(cells.get("block_kib"), path,
                                  "block_kib"), path, "a block_kib")
        # The size the JSON would hold: 4, not the float reader's 4.0.
        point = {"block_kib": int(kib) if kib.is_integer() else kib}
        for _, key, _ in TEST_TYPES:
            text_ = cells.get(f"{key}_mib_s", "")
            if text_ == "":
                point[key] = None
                continue
            # The oldest CSVs kept the median alone: their min and max stay
            # None, a spread not known, rather than the median's none.
            point[key] = {"median": _parsed(text_, path, f"{key}_mib_s")}
            for which in ("min", "max"):
                given = cells.get(f"{key}_{which}", "")
                point[key][which] = None if given == "" else \
                    _parsed(given, path, f"{key}_{which}")
        found.append(point)
    if header is None:
        raise Failure(f"{shown(path)} is not a sweep's CSV (no block_kib "
                      "and read_mib_s columns)")
    runs = facts.get("runs")
    return {"label": facts.get("label"), "target": facts.get("target"),
            "runs": _runs(runs), "complete": True,
            "verdict": None, "verdict_reason": None}, found


def _parsed(text, path, what):
    try:
        value = float(text)
    except (TypeError, ValueError):
        raise Failure(f"{shown(path)}: {what} is {shown(repr(text))[:40]}, "
                      "not a number")
    return _number(value, path, what)


def read_saved(path):
    """A saved sweep for --overlay: (label, target, runs, verdict,
    verdict_reason) and its points (a figure's min and max None where an
    older CSV kept its median alone).
    Given X.csv, the X.json beside it where there is one; a CSV of before
    the JSON otherwise. Every bad input is a Failure of one line, whatever
    the parsers raise on it (a nesting past their depth, a field past the
    csv module's limit)."""
    try:
        return _read_saved(path)
    except RecursionError:
        raise Failure(f"{shown(path)} is nested too deep: not a saved "
                      "sweep")
    except csv.Error as e:
        raise Failure(f"{shown(path)} is not a sweep's CSV: "
                      f"{shown(one_line(e))}")


def _read_saved(path):
    stem, extension = os.path.splitext(path)
    beside = stem + ".json"
    if extension != ".json" and os.path.exists(beside):
        path = beside
    text = _read_bounded(path)
    if path.endswith(".json") or text.lstrip().startswith("{"):
        try:
            document = json.loads(text, parse_constant=_rejected_constant)
        except ValueError as e:
            raise Failure(f"{shown(path)} is not a sweep's JSON: "
                          f"{shown(one_line(e))}")
        if isinstance(document, dict) and \
                document.get("format") == COMPARE_FORMAT:
            # Its few sizes across tools and targets are a table, not a
            # curve.
            raise Failure(f"{shown(path)} holds a comparison's results, "
                          "not a sweep's: --overlay draws sweeps")
        if not isinstance(document, dict) or \
                document.get("format") not in FORMATS:
            raise Failure(f"{shown(path)} is not a sweep's JSON (no format "
                          f"{FORMAT!r})")
        _one_run(document, path, stem + ".csv")
        runs = document.get("runs")
        about = {"label": document.get("label"),
                 "target": document.get("target"),
                 "runs": _runs(runs),
                 "complete": document.get("complete") is not False}
        # Whose figures they are, as the sweep decided before its first
        # pass; a sweep saved before the verdict has none.
        for key in ("verdict", "verdict_reason"):
            value = document.get(key)
            about[key] = value if isinstance(value, str) else None
        points = _saved_points(document, path)
    else:
        about, points = _legacy_points(text, path)
    for key in ("label", "target", "verdict", "verdict_reason"):
        if isinstance(about[key], str) and \
                re.search("[\ud800-\udfff]", about[key]):
            # JSON can write half of a UTF-16 pair; a sweep never does.
            raise Failure(f"{shown(path)}: its {key} is not Unicode text (a "
                          "lone surrogate): not a sweep's")
    if not points:
        raise Failure(f"{shown(path)} holds no point: nothing to draw")
    return about, points


def _csv_run_ids(path):
    """The run ids a sweep's CSV holds (an empty set for one of before
    them), or None where there is no CSV."""
    try:
        text = _read_bounded(path)
    except Failure:
        return None
    rows = csv.reader(io.StringIO(text, newline=""))
    header = None
    found = set()
    for row in rows:
        if header is None:
            if row and not row[0].startswith("#"):
                header = row
            continue
        if row:
            found.add(dict(zip(header, row)).get(RUN_ID[0], ""))
    return found if RUN_ID[0] in (header or []) else set()


def _one_run(document, path, csv_path):
    """Failure where the CSV beside a sweep's JSON is of another run: a
    sweep that wrote one and not the other, or files copied together."""
    ids = _csv_run_ids(csv_path)
    if ids is None:
        return
    run_id = document.get(RUN_ID[0])
    wanted = set() if run_id is None else {str(run_id)}
    if ids != wanted:
        raise Failure(f"{shown(csv_path)} and {shown(path)} are of different "
                      "runs (their run_id differs): a mix of two sweeps' "
                      "results, not read")


def figure_library():
    """matplotlib's Figure, or None where it is not installed."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        return None
    return Figure


def size_label(kib):
    if kib >= 1024 and kib % 1024 == 0:
        return f"{kib // 1024} MiB"
    return f"{kib} KiB"


def band_label(runs):
    if runs is None:
        return "min–max of its runs"
    return f"min–max of {runs} runs"


def verdict_text(verdict, reason):
    """A sweep's verdict as the chart's legend says it, wrapped; "" where
    the results hold none (a sweep saved before the verdict)."""
    if verdict not in ("the device's", "not the device's"):
        return ""
    text = verdict if not reason else f"{verdict}: {shown(one_line(reason))}"
    return "\n".join(textwrap.wrap(text, 90))


def draw(series, title, notes, lines=(), run_id=None):
    """Rate against block size, one line and band (min to max) per series
    (label, runs, [(kib, median, min, max)], its verdict's text), as PNG
    and SVG bytes; the verdict goes under the series' name in the legend.
    `lines` are horizontal ones, (MiB/s, label, line style): the link's
    ceiling and the rate expected.
    A series of three sizes or fewer is points with their spread, not a
    line that suggests values between them. Names are drawn as text, never
    read as markup."""
    Figure = figure_library()
    import matplotlib
    figure = Figure(figsize=(9.6, 6.4), dpi=100)
    axes = figure.subplots()
    sizes = set()
    for label, runs, points, verdict in series:
        said = f"\n{verdict}" if verdict else ""
        kib = [p[0] for p in points]
        sizes.update(kib)
        median = [p[1] for p in points]
        low = [p[2] for p in points]
        high = [p[3] for p in points]
        if len(points) <= 3:
            errors = [[m - lo for m, lo in zip(median, low)],
                      [hi - m for m, hi in zip(median, high)]]
            # One run has no spread to show: its point is its figure.
            axes.errorbar(kib, median, yerr=errors, linestyle="none",
                          marker="o", markersize=5, capsize=4,
                          label=f"{label}: one run{said}" if runs == 1 else
                          f"{label}: median, bars {band_label(runs)}{said}")
            continue
        line, = axes.plot(kib, median, marker="o", markersize=3,
                          label=f"{label}: one run{said}" if runs == 1 else
                          f"{label}: median{said}")
        if runs != 1:
            axes.fill_between(kib, low, high, color=line.get_color(),
                              alpha=0.25, linewidth=0,
                              label=f"{label}: {band_label(runs)}")
    for value, label, style in lines:
        axes.axhline(value, linestyle=style, linewidth=1.2, color="0.3",
                     label=label)
    axes.set_xscale("log", base=2)
    ticks = [k for k in (1, 4, 16, 64, 256, 1024, 4096, 16384, 102400)
             if min(sizes) / 2 <= k <= max(sizes) * 2]
    if len(sizes) <= 3 or len(ticks) < 2:
        ticks = sorted(sizes)
    axes.set_xticks(ticks, labels=[size_label(t) for t in ticks])
    axes.minorticks_off()
    axes.set_ylim(bottom=0)
    if lines:
        # Room above the highest line, which would sit on the frame.
        highest = max(value for value, _, _ in lines)
        axes.set_ylim(top=max(axes.get_ylim()[1], highest * 1.08))
    axes.grid(True)
    axes.set_xlabel("block size (logarithmic scale)")
    axes.set_ylabel("rate (MiB/s)")
    axes.set_title(title, parse_math=False)
    legend = axes.legend(loc="upper left", fontsize="small")
    for text in legend.get_texts():
        text.set_parse_math(False)
    figure.text(0.01, 0.01, "\n".join(notes), fontsize="small",
                va="bottom", parse_math=False)
    figure.subplots_adjust(bottom=0.1 + 0.035 * len(notes))
    identifier = {} if run_id is None \
        else {"Identifier": chart_identifier(run_id)}
    png = io.BytesIO()
    figure.savefig(png, format="png", metadata=identifier)
    svg = io.BytesIO()
    # Text stays text in the SVG, so that the names can be found there.
    with matplotlib.rc_context({"svg.fonttype": "none"}):
        figure.savefig(svg, format="svg",
                       metadata=dict(identifier, Date=None))
    return png.getvalue(), svg.getvalue()


def write_charts(results, stem, series, title, notes, lines=(), beside=True,
                 run_id=None):
    """stem.png and stem.svg: True if drawn, with `lines` (the ceiling and
    the rate expected) across them. Where they cannot be drawn,
    beside results just written (`beside`), neither is left, since an older
    chart would not match the new figures; where the chart is all there is
    to write (--overlay), the older one stays and nothing is written."""
    names = [f"{stem}.png", f"{stem}.svg"]
    if figure_library() is None:
        for name in names:
            results.remove(name)
        return False
    try:
        # matplotlib's and numpy's warnings (an overflow in the ticks of
        # figures near the largest float, a glyph the font lacks) are lines
        # of their own on standard error, past the one a failure gives.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            png, svg = draw(series, title, notes, lines, run_id)
    except Exception as e:  # matplotlib's own, whatever it raises
        why = f"cannot draw the chart ({type(e).__name__}: " \
              f"{shown(one_line(e))[:200]})"
        if not beside:
            raise Failure(f"{why}: nothing was written")
        for name in names:
            results.remove(name)
        raise Failure(f"{why}; the results are written all the same")
    results.write(names[0], png)
    results.write(names[1], svg)
    return True


def _or_median(figure, which):
    return figure["median"] if figure[which] is None else figure[which]


# What each of a sweep's curves is, as its chart's legend and sweep.json
# ("curves") say it. The tool's own -rw figure ends when its writes are in
# the page cache; what reached the device is the flushed figure.
CURVES = {
    "read": "read (-r)",
    "read_write_flushed": "read/write (-rw), flushed: what reached the "
                          "device",
    "read_write": "read/write (-rw), the tool's figure: what the page cache "
                  "took"}
# The tool's -rw curve beside a flushed one: the page cache's, never the
# device's, whatever the sweep's verdict.
PAGE_CACHE_VERDICT = "not the device's: its writes end in the page cache"


def series_of(points, runs, verdict, name=None):
    """The chart's series of a sweep's points: one per test type it has,
    each with the sweep's verdict as the legend says it. Where the -rw
    runs have flushed figures, those are the -rw curve that the verdict
    is of, and the tool's own -rw figures are drawn beside them as what
    the page cache took (a sweep saved without them draws its -rw figures
    as they are)."""
    flushed = any(p.get("read_write_flushed") is not None for p in points)
    found = []
    keys = ["read", "read_write_flushed", "read_write"] if flushed \
        else [key for _, key, _ in TEST_TYPES]
    for key in keys:
        test = CURVES[key] if flushed else dict(
            (k, t) for _, k, t in TEST_TYPES)[key]
        # A spread an older CSV did not keep is drawn as none.
        drawn = [(p["block_kib"], p[key]["median"],
                  _or_median(p[key], "min"), _or_median(p[key], "max"))
                 for p in points if p.get(key) is not None]
        said = PAGE_CACHE_VERDICT if flushed and key == "read_write" \
            else verdict
        if drawn:
            found.append((f"{test}: {name}" if name else test, runs, drawn,
                          said))
    return found


# --overlay's table: at each block size of each test type, every saved
# sweep's median and spread, and its median's ratio to the first sweep's.
# The ratio tells a difference only where the two spreads lie apart.
# overlay.json holds the table; the rows on standard output say it.

# 2: run_id, as in overlay.png and overlay.svg.
OVERLAY_FORMAT = "ravelmark-sweep overlay 2"

# A pass may find up to NEGLIGIBLE_BYTES of its span cached, which moves its
# figure by up to that share: spreads closer than that are not told apart.
BAND_MARGIN = NEGLIGIBLE_BYTES / SPAN

# (a judgement as overlay.json holds it, what it means, what a row says in
# place of the ratio; the ratio itself where that is empty).
JUDGEMENTS = [
    ("reference", "the first sweep's own figure, which the others' ratios "
     "are to", ""),
    ("no_difference_shown", "the two spreads (min to max, each widened by "
     f"{BAND_MARGIN * 100:.0f} % of its figures) overlap: the ratio shows no "
     "difference", "no difference shown"),
    ("differs", "the two spreads lie apart: the ratio is the difference",
     ""),
    ("no_spread", "this sweep or the first has one run, or kept no min and "
     "max: no spread to judge the ratio by", "no spread to judge by"),
    ("no_reference", "the first sweep has no figure at this size: no ratio",
     "the first has no figure"),
]


def _has_spread(figure, runs):
    """Whether a figure's min and max show its runs' spread: not for one
    run, nor where an older CSV kept the median alone, nor where an older
    CSV that does not say how many runs it took has one figure for all
    three (one run, most likely)."""
    if runs == 1 or figure["min"] is None or figure["max"] is None:
        return False
    return runs is not None or figure["min"] != figure["max"]


def _overlap(first, figure):
    low = [f["min"] * (1 - BAND_MARGIN) for f in (first, figure)]
    high = [f["max"] * (1 + BAND_MARGIN) for f in (first, figure)]
    return low[0] <= high[1] and low[1] <= high[0]


def judgement(first, first_runs, figure, runs):
    """What a figure's ratio to the first sweep's (`first`, None where it
    has none) says: a key of JUDGEMENTS."""
    if first is None:
        return "no_reference"
    if not _has_spread(first, first_runs) or not _has_spread(figure, runs):
        return "no_spread"
    return "no_difference_shown" if _overlap(first, figure) else "differs"


def _ratio(figure, first):
    if first is None or first["median"] == 0:
        return None
    ratio = figure["median"] / first["median"]
    return ratio if _finite(ratio) else None


def overlay_rows(sweeps):
    """The table of `sweeps` ((about, points) of each, as read_saved gives
    them; the first is what the others are set against): one row per test
    type and block size that any of them holds, with each sweep's figure
    there (None where it has none): its median, min, max, ratio to the
    first's median and the judgement of that ratio."""
    rows = []
    first_runs = sweeps[0][0]["runs"]
    for _, key, _ in TEST_TYPES:
        held = [{p["block_kib"]: p[key] for p in points
                 if p.get(key) is not None} for _, points in sweeps]
        for kib in sorted(set().union(*held)):
            first = held[0].get(kib)
            found = []
            for index, ((about, _), figures) in enumerate(zip(sweeps, held)):
                figure = figures.get(kib)
                if figure is None:
                    found.append(None)
                    continue
                found.append({
                    "median": figure["median"], "min": figure["min"],
                    "max": figure["max"], "ratio": _ratio(figure, first),
                    "judgement": "reference" if index == 0 else judgement(
                        first, first_runs, figure, about["runs"])})
            rows.append({"test_type": key, "block_kib": kib,
                         "sweeps": found})
    return rows


def _text_or_none(value):
    return as_text(value) if isinstance(value, str) else None


def overlay_json(sweeps, paths, names, rows, run_id):
    """overlay.json: each sweep given (its file, the name the table and the
    chart give it, its label, target, verdict and runs), the rows of
    overlay_rows() and what each judgement means, with the format's
    name."""
    document = {
        "format": OVERLAY_FORMAT, RUN_ID[0]: run_id,
        "sweeps": [{"file": as_text(path), "name": as_text(name),
                    "label": _text_or_none(about["label"]),
                    "target": _text_or_none(about["target"]),
                    "verdict": about["verdict"],
                    "verdict_reason": about["verdict_reason"],
                    "runs": about["runs"]}
                   for (about, _), path, name in zip(sweeps, paths, names)],
        "rows": rows,
        "judgements": {key: meaning for key, meaning, _ in JUDGEMENTS}}
    return json.dumps(document, indent=1, ensure_ascii=False,
                      allow_nan=False) + "\n"


def _overlay_figure(figure, runs):
    if not _has_spread(figure, runs):
        return f"{figure['median']:.1f}"
    return f"{figure['median']:.1f} ({figure['min']:.1f}-" \
        f"{figure['max']:.1f})"


def _against_first(figure):
    """What a row says of a figure's ratio to the first's: the percentage
    where the spreads lie apart, the judgement otherwise (with the
    percentage where no spread judges it)."""
    said = {key: text for key, _, text in JUDGEMENTS}[figure["judgement"]]
    if figure["ratio"] is None:
        # The first's median is 0, or so small that the ratio is past
        # every float.
        return said or "no ratio"
    percent = f"{figure['ratio'] * 100:.1f} %"
    if figure["judgement"] == "no_spread":
        return f"{said} ({percent})"
    return said or percent


def overlay_table(sweeps, names, rows):
    """The table --overlay prints, as Markdown lines: a row per test type
    and block size, each sweep's median (slowest-fastest) and, for every
    sweep after the first, what its ratio to the first's median says; an
    empty cell where a sweep has no figure."""
    names = [table_cell(name) for name in names]
    header = ["block size", "test"]
    for index, name in enumerate(names):
        header.append(f"{name}, MiB/s")
        if index:
            header.append(f"{name} vs {names[0]}")
    lines = table_header(header, 2)
    tests = {key: test for _, key, test in TEST_TYPES}
    for row in rows:
        cells = [size_label(row["block_kib"]), tests[row["test_type"]]]
        for index, ((about, _), figure) in enumerate(zip(sweeps,
                                                         row["sweeps"])):
            cells.append("" if figure is None
                         else _overlay_figure(figure, about["runs"]))
            if index:
                cells.append("" if figure is None
                             else _against_first(figure))
        lines.append(table_row(cells))
    return lines


# A comparison's results: for every target, test type and block size, each
# tool's figures (median, min, max, every run). compare.csv is the long
# table of COMPARE_COLUMNS, one row per tool and figure; compare.json beside
# it holds everything (each target's context and verdict, the refusals, the
# peak memory, every run).

# 2: run_id in both files.
COMPARE_FORMAT = "ravelmark-compare results 2"


def _of_figures(which):
    return lambda target, row, name: row["figures"][name][which]


# (name, what it holds, its value for (target, row, tool name)).
COMPARE_COLUMNS = [
    ("target", "the target: file, nbd or loop (the rig's), or target (the "
     "one given with --target)", lambda target, row, name: target["name"]),
    ("test_type", "read (-r) or read_write (-rw)",
     lambda target, row, name: row["test_type"]),
    ("block_kib", "the block size, KiB",
     lambda target, row, name: row["block_kib"]),
    ("tool", "what was timed: ravelmark, dd, fio, fio_direct (O_DIRECT, "
     "queue depth 1), fio_qd32 (O_DIRECT, 32 requests of 1 MiB in flight), "
     "process (ravelmark -rw over its whole process)",
     lambda target, row, name: name),
    ("mib_s", "median rate of its runs, MiB/s", _of_figures("median")),
    ("min", "slowest run, MiB/s", _of_figures("min")),
    ("max", "fastest run, MiB/s", _of_figures("max")),
    ("runs", "how many runs", lambda target, row, name:
     len(row["figures"][name]["every_run"])),
]


def compare_csv(targets, run_id):
    """compare.csv: one header row, then one row per tool's figure, each
    with the run's id."""
    table = io.StringIO()
    writer = csv.writer(table, lineterminator="\n", quoting=csv.QUOTE_MINIMAL)
    writer.writerow([name for name, _, _ in COMPARE_COLUMNS] + [RUN_ID[0]])
    for target in targets:
        for row in target.get("rows", []):
            for name in row["figures"]:
                writer.writerow([csv_cell(value(target, row, name))
                                 for _, _, value in COMPARE_COLUMNS] +
                                [run_id])
    return table.getvalue()


def compare_json(results):
    """compare.json: `results` (the run, its targets with their context,
    verdict and rows) with the format's name and the CSV's columns."""
    document = {"format": COMPARE_FORMAT}
    document.update(results)
    document["columns"] = {name: meaning
                           for name, meaning, _ in COMPARE_COLUMNS}
    document["columns"][RUN_ID[0]] = RUN_ID[1]
    return json.dumps(document, indent=1, ensure_ascii=False,
                      allow_nan=False) + "\n"


def table_figure(figures):
    """A figure as the Markdown table shows it: the median, and where there
    was more than one run, the slowest and fastest (min-max)."""
    if len(figures["every_run"]) == 1:
        return f"{figures['median']:.1f}"
    return f"{figures['median']:.1f} ({figures['min']:.1f}-" \
        f"{figures['max']:.1f})"


def table_cell(text):
    """A Markdown table's cell: one line, no column separator, the name
    shown."""
    return shown(one_line(text)).replace("|", "/")


def table_header(names, right_aligned_from):
    """A Markdown table's header and rule: columns from the index
    `right_aligned_from` on hold numbers, aligned right."""
    rule = ["---" if i < right_aligned_from else "---:"
            for i in range(len(names))]
    return ["| " + " | ".join(names) + " |", "|" + "|".join(rule) + "|"]


def table_row(cells):
    return "| " + " | ".join(cells) + " |"
