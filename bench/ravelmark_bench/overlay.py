"""The overlay's table: at each block size of each test type, every saved
sweep's median and spread, and its median's ratio to the first sweep's,
judged by whether the spreads lie apart. overlay.json holds the table; the
rows on standard output say it."""

from .cell import figure_cell
from .chart import size_label
from .columns import RUN_ID, TEST_TYPES
from .json_writer import json_text
from .markdown import table_cell, table_header, table_row
from .saved import finite
from .text import as_text
from .units import NEGLIGIBLE_BYTES, SPAN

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
    return ratio if finite(ratio) else None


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
    return json_text(document)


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
            cells.append("" if figure is None else figure_cell(
                figure, _has_spread(figure, about["runs"])))
            if index:
                cells.append("" if figure is None
                             else _against_first(figure))
        lines.append(table_row(cells))
    return lines
