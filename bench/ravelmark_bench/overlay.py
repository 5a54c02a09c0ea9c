"""The overlay's tables: for a few sweeps, at each block size of each test
type, every saved sweep's median and spread, and its median's ratio to the
first sweep's, judged by whether the spreads lie apart; for any number, the
runs grouped by disk model and firmware and those below their group.
overlay.json holds the tables; the rows on standard output say them."""

from .cell import figure_cell
from .chart import size_label
from .columns import RUN_ID, TEST_TYPES
from .fleet import FLOOR_SHARE, LIMIT, SMALLEST_GROUP, compared
from .json_writer import json_text
from .markdown import table_cell, table_header, table_row
from .saved import finite
from .text import as_text, shown
from .units import NEGLIGIBLE_BYTES, SPAN

# 2: run_id, as in overlay.png and overlay.svg. 3: each sweep's identity,
# the groups, the runs below them and those set apart; the rows against
# the first sweep only where the chart is drawn.
OVERLAY_FORMAT = "ravelmark-sweep overlay 3"

# What a chart shows legibly: a colour of its own for each sweep, its
# curves told apart by their line, a legend beside the plot. Past it no
# chart is drawn, nor the table that sets every sweep against the first.
MOST_CHARTED = 8

# The figures the groups are compared at, and what the tables call them:
# for -rw the flushed one, what reached the device, where a sweep timed it.
GROUPED = {"read": "read (-r)",
           "read_write_flushed": "read/write (-rw), flushed"}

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


def overlay_json(sweeps, paths, names, rows, run_id, found):
    """overlay.json: each sweep given (its file, the name the table and the
    chart give it, its label, target, verdict, runs and identity), the rows
    of overlay_rows() (None past MOST_CHARTED sweeps) and what each
    judgement means, and fleet_json() of grouped()'s `found`, with the
    format's name."""
    document = {
        "format": OVERLAY_FORMAT, RUN_ID[0]: run_id,
        "sweeps": [dict(_who(about, path), name=as_text(name),
                        target=_text_or_none(about["target"]),
                        verdict=about["verdict"],
                        verdict_reason=about["verdict_reason"],
                        drifted=about["drifted"], runs=about["runs"])
                   for (about, _), path, name in zip(sweeps, paths, names)],
        "rows": rows,
        "judgements": {key: meaning for key, meaning, _ in JUDGEMENTS}}
    document.update(fleet_json(sweeps, paths, found))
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


def run_names(sweeps, paths):
    """Each sweep's name, shown: its label (its target, its file where it
    has neither), its host and its date where it gives them; a name that
    is still another's gets its place among the inputs."""
    names = []
    for (about, _), path in zip(sweeps, paths):
        name = about["label"] or about["target"] or path
        told = [about[key] for key in ("hostname", "date") if about[key]]
        if told:
            name += f" ({', '.join(told)})"
        if not about["complete"]:
            name += " (incomplete)"
        names.append(shown(name))
    counts = {}
    for name in names:
        counts[name] = counts.get(name, 0) + 1
    return [f"{name} #{index}" if counts[name] > 1 else name
            for index, name in enumerate(names, 1)]


def apart_why(about):
    """Why a run is set apart from its group, or None where it is not: its
    figures are not the device's, or they moved with time."""
    why = []
    if about["verdict"] == "not the device's":
        why.append("not the device's" + (f": {about['verdict_reason']}"
                                         if about["verdict_reason"] else ""))
    if about["drifted"]:
        why.append("drifted")
    return "; ".join(why) or None


def grouped(sweeps):
    """compared() of the sweeps: grouped by (model, firmware), at the
    figures of GROUPED."""
    runs = []
    for about, points in sweeps:
        figures = {(key, p["block_kib"]): p[key]["median"]
                   for p in points for key in GROUPED
                   if p.get(key) is not None}
        runs.append(((about["device"]["model"],
                      about["device"]["firmware"]), figures,
                     apart_why(about) is not None))
    return compared(runs)


def _who(about, path):
    return {"label": _text_or_none(about["label"]),
            "hostname": _text_or_none(about["hostname"]),
            "date": _text_or_none(about["date"]),
            "disk": _text_or_none(about["disk"]),
            "model": _text_or_none(about["device"]["model"]),
            "firmware": _text_or_none(about["device"]["firmware"]),
            "file": as_text(path)}


def fleet_json(sweeps, paths, found):
    """overlay.json's groups, "below" and "apart" of grouped()'s
    `found`."""
    groups = [{"model": _text_or_none(group["key"][0]),
               "firmware": _text_or_none(group["key"][1]),
               "runs": len(group["runs"]), "judged": group["judged"],
               "figures": [{"test_type": figure["figure"][0],
                            "block_kib": figure["figure"][1],
                            "median_mib_s": figure["median"],
                            "spread_mib_s": figure["spread"],
                            "below_under_mib_s": figure["below_under"],
                            "runs": figure["runs"],
                            "judged": figure["judged"]}
                           for figure in group["figures"]]}
              for group in found["groups"]]
    below = [dict(_who(*_of(sweeps, paths, entry["run"])),
                  test_type=entry["figure"][0], block_kib=entry["figure"][1],
                  mib_s=entry["mib_s"], group_median_mib_s=entry["median"],
                  share=entry["share"])
             for entry in found["below"]]
    apart = [dict(_who(*_of(sweeps, paths, index)),
                  why=apart_why(sweeps[index][0]),
                  verdict=sweeps[index][0]["verdict"],
                  drifted=sweeps[index][0]["drifted"])
             for index in found["apart"]]
    return {"smallest_group": SMALLEST_GROUP,
            "below_means": FLEET_RULE, "groups": groups, "below": below,
            "apart": apart}


def _of(sweeps, paths, index):
    return sweeps[index][0], paths[index]


FLEET_RULE = (f"under the group's median by more than {LIMIT:g} median "
              "absolute deviations (scaled to a standard deviation) and "
              f"by more than {FLOOR_SHARE * 100:g} % of it")


def _cell(value):
    return "unknown" if value is None else table_cell(value)


def _group_name(key):
    model, firmware = key
    return f"model {_cell(model)}, firmware {_cell(firmware)}"


def fleet_table(sweeps, found):
    """The many-run table as lines: each group's medians, the runs below
    their group (one row a run, at its worst figure, worst first) and the
    runs set apart."""
    lines = [f"{len(sweeps)} runs grouped by disk model and firmware; a run "
             f"is below its group where its figure is {FLEET_RULE}"]
    for group in found["groups"]:
        lines.append("")
        heading = f"{_group_name(group['key'])}: {len(group['runs'])} " + \
            ("run" if len(group["runs"]) == 1 else "runs")
        if not group["judged"]:
            lines.append(f"{heading}: too few to judge (fewer than "
                         f"{SMALLEST_GROUP})")
            continue
        lines.append(heading)
        lines += table_header(["block size", "test", "runs",
                               "median, MiB/s", "below under, MiB/s"], 2)
        for figure in group["figures"]:
            test, kib = figure["figure"]
            lines.append(table_row([
                size_label(kib), GROUPED[test], str(figure["runs"]),
                f"{figure['median']:.1f}",
                "too few to judge" if not figure["judged"]
                else f"{figure['below_under']:.1f}"]))
    if not found["groups"]:
        lines.append("every run is set apart: no group to judge")
    worst = {}
    for entry in found["below"]:
        worst.setdefault(entry["run"], [entry, 0])[1] += 1
    if worst:
        lines.append("")
        lines.append("below their group, worst first (at its worst figure):")
        lines += table_header(["label", "host", "disk", "date", "block size",
                               "test", "MiB/s", "group's median",
                               "share", "figures below"], 6)
        for index, (entry, count) in worst.items():
            about = sweeps[index][0]
            test, kib = entry["figure"]
            lines.append(table_row([
                _cell(about["label"] or about["target"]),
                _cell(about["hostname"]), _cell(about["disk"]),
                _cell(about["date"]), size_label(kib), GROUPED[test],
                f"{entry['mib_s']:.1f}", f"{entry['median']:.1f}",
                f"{entry['share'] * 100:.1f} %", str(count)]))
    elif any(group["judged"] for group in found["groups"]):
        lines.append("")
        lines.append("no run is below its group")
    if found["apart"]:
        lines.append("")
        lines.append("set apart, in no group's median:")
        lines += table_header(["label", "host", "disk", "date", "why"], 5)
        for index in found["apart"]:
            about = sweeps[index][0]
            lines.append(table_row([
                _cell(about["label"] or about["target"]),
                _cell(about["hostname"]), _cell(about["disk"]),
                _cell(about["date"]), _cell(apart_why(about))]))
    return lines
