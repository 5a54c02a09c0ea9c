"""The transfer-size chart: ravelmark at every one of its 39 block sizes,
and saved sweeps drawn on one chart (ravelmark-sweep(1) tells it all)."""

import argparse
import contextlib
import datetime
import os
import platform
import sys

from .argtypes import (Parser, block_sizes, caller_path, existing,
                       positive, rate_or_saved, seed)
from .chart import (CURVES, figure_library, series_of, verdict_text,
                    write_charts)
from .columns import PASS_COLUMNS, TEST_TYPES, new_run_id
from .csv_writer import csv_table
from .drift import drift, drift_record
from .drop import drop_cached_pages
from .entry import entry
from .exporters import sweep_json
from .facts import describe, host_name
from .failures import Failure, Interrupted
from .figures import process_figures
from .gate import expectation_of, expected_at_largest, judgement
from .layers import check_sweepable, layers_under, span_bytes_of
from .link import chart_lines, link_of, sentence
from .overlay import (MOST_CHARTED, fleet_table, grouped, overlay_json,
                      overlay_rows, overlay_table, run_names)
from .report import drift_warning, report
from .result_directory import ResultDirectory
from .rounds import new_seed, rounds, seed_line
from .runners import ravelmark_runner, refusal_of
from .saved import read_saved, saved_sweeps
from .scratch import cached_file
from .signals import signal_name
from .streams import progress, say
from .text import as_text, shown, times
from .tool import (IN_SOURCE_TREE, SOURCE_TREE, default_tool, the_tool,
                   tool_identity)
from .units import BLOCK_SIZES_KIB, MIB, SPAN
from .verdict import verdict_of

RUNS = 5


def default_out():
    """Run from the source tree, the sweep keeps its results there;
    installed (as ravelmark-sweep), in the current directory."""
    if IN_SOURCE_TREE:
        return os.path.join(SOURCE_TREE, "bench", "results")
    return "."


# What a sweep and an overlay write.
SWEEP_FILES = ["sweep.csv", "sweep-passes.csv", "sweep.json", "sweep.png",
               "sweep.svg"]
OVERLAY_FILES = ["overlay.png", "overlay.svg", "overlay.json"]

# What measures, and so means nothing to --overlay.
MEASURING = ["target", "yes", "read_only", "cached", "label", "runs", "sizes",
             "tool", "expect", "seed", "serial"]
# The manual, where --help ends: the prose lives there and in
# doc/BENCHMARKS.md.
SEE_ALSO = "See ravelmark-sweep(1) for what it measures and writes."
# --help's lines on the gate: the manual tells the rest.
GATE = ("--expect exits 0 at or above the rate, 3 below, 4 cannot judge; a "
        "quick gate: --sizes 1024 --runs 3 --expect MIB_S|SAVED.")


def argument_parser():
    """The sweep's options, each said in a line of --help."""
    parser = Parser(
        prog="ravelmark-sweep",
        usage="%(prog)s [options]\n       %(prog)s overlay RESULT... "
              "[--out DIR]",
        description="ravelmark -r and -rw at every block size: a table, "
                    "CSV, JSON and a chart.",
        epilog=f"{GATE} See ravelmark-sweep(1).")
    parser.add_argument("--target", type=existing, metavar="PATH",
                        help="the device or file (default: a scratch file)")
    rewrite = parser.add_mutually_exclusive_group()
    rewrite.add_argument("--yes", action="store_true", default=None,
                         help="rewrite a target of yours without asking")
    rewrite.add_argument("--read-only", action="store_true", default=None,
                         help="leave out the -rw runs")
    parser.add_argument("--cached", action="store_true", default=None,
                        help="keep the target's cached pages between passes")
    parser.add_argument("--runs", type=positive, metavar="N",
                        help=f"passes per size, in rounds (default: {RUNS})")
    parser.add_argument("--sizes", type=block_sizes, metavar="KIB,...",
                        help="block sizes in KiB (default: all 39)")
    parser.add_argument("--seed", type=seed, metavar="N",
                        help="repeat the rounds' shuffled order of a sweep")
    parser.add_argument("--out", default=default_out(), metavar="DIR",
                        type=caller_path,
                        help="where the results go (default: "
                             f"{'bench/results' if IN_SOURCE_TREE else '.'})")
    parser.add_argument("--tool", metavar="PATH",
                        help="the ravelmark to run (default: "
                             f"{shown(default_tool())})")
    parser.add_argument("--label", metavar="TEXT",
                        help="the target's name in the chart")
    parser.add_argument("--expect", type=rate_or_saved,
                        metavar="MIB_S|SAVED",
                        help="the read rate to reach; -rw only with --yes")
    parser.add_argument("--serial", action="store_true", default=None,
                        help="keep the disk's serial number in the results")
    # The older spelling of the subcommand, which usage shows; the manual
    # has both.
    parser.add_argument("--overlay", nargs="+", metavar="RESULT",
                        type=caller_path, help=argparse.SUPPRESS)
    return parser


def overlay_parser():
    """ravelmark-sweep overlay: saved sweeps drawn on one chart."""
    parser = Parser(
        prog="ravelmark-sweep overlay",
        description="Compares saved sweeps, measuring nothing: up to "
                    f"{MOST_CHARTED} on one chart, each set against the "
                    "first; any number grouped by disk model and firmware, "
                    "listing the runs below their group.",
        epilog=SEE_ALSO)
    parser.add_argument("overlay", nargs="+", metavar="RESULT",
                        type=caller_path,
                        help="a saved sweep's sweep.csv (its JSON beside it "
                             "is read), or a directory: every sweep.csv "
                             "under it")
    parser.add_argument("--out", default=default_out(), metavar="DIR",
                        type=caller_path,
                        help="where overlay.png, overlay.svg and "
                             "overlay.json go")
    return parser


def parse_arguments():
    arguments = sys.argv[1:]
    if arguments[:1] == ["overlay"]:
        return overlay_parser().parse_args(arguments[1:])
    parser = argument_parser()
    options = parser.parse_args(arguments)
    if options.overlay:
        given = [name for name in MEASURING
                 if getattr(options, name) is not None]
        if given:
            parser.error("--overlay measures nothing: it takes no --" +
                         given[0].replace("_", "-"))
        return options
    if options.expect is not None and not options.yes:
        # A gate reads: the user's data is rewritten only when asked for.
        options.read_only = True
    options.runs = options.runs or RUNS
    options.sizes = options.sizes or BLOCK_SIZES_KIB
    if options.seed is None:
        options.seed = new_seed()
    options.tool = the_tool(parser, options.tool)
    return options


def confirmed(target, passes):
    """Asks on the terminal's standard error (standard output may be a log
    file); no terminal, no answer, or end of input is no."""
    progress(f"A read/write sweep reads and writes back the first 100 MiB of "
             f"{shown(target)} {times(passes)} over.")
    if not sys.stdin.isatty():
        return False
    print("Go on? [y/N] ", end="", file=sys.stderr, flush=True)
    answer = sys.stdin.readline()
    if not answer:
        print(file=sys.stderr)
    return answer.strip().lower() in ("y", "yes")


def overlay(options):
    found = saved_sweeps(options.overlay)
    paths = [path for path, _ in found]
    sweeps = [read_saved(path, under) for path, under in found]
    names = run_names(sweeps, paths)
    few = len(sweeps) <= MOST_CHARTED
    # Without matplotlib the tables are written all the same.
    charted = few and figure_library() is not None
    series = []
    if charted:
        for colour, ((about, points), name) in enumerate(zip(sweeps,
                                                              names)):
            series += series_of(points, about["runs"],
                                verdict_text(about["verdict"],
                                             about["verdict_reason"]),
                                name, colour)
        if not series:
            raise Failure("nothing to draw: no sweep given holds a figure")
    rows = overlay_rows(sweeps) if few else None
    found = grouped(sweeps)
    run_id = new_run_id()
    with ResultDirectory(options.out, OVERLAY_FILES,
                         results_room(len(sweeps) * 8)) as results:
        if charted:
            write_charts(results, "overlay", series,
                         "ravelmark sweeps compared, "
                         f"{datetime.date.today().isoformat()}",
                         [f"{shown(path)}" for path in paths],
                         beside=False, run_id=run_id)
        else:
            # An earlier chart is of other sweeps than this table.
            for name in OVERLAY_FILES[:2]:
                results.remove(name)
        # After the chart: one that cannot be drawn leaves the earlier
        # overlay whole, its table with it.
        results.write("overlay.json",
                      overlay_json(sweeps, paths, names, rows, run_id,
                                   found))
        if not few:
            say(f"no chart: {len(sweeps)} sweeps are more than one chart "
                f"shows legibly ({MOST_CHARTED})")
            say()
        elif not charted:
            say("python3-matplotlib is not installed: no chart")
            say()
        if few:
            say(f"medians in MiB/s (slowest-fastest of the runs), each "
                f"against the first sweep's, {names[0]}: a percentage "
                "where the spreads lie apart")
            say()
            for line in overlay_table(sweeps, names, rows):
                say(line)
            say()
        for line in fleet_table(sweeps, found):
            say(line)
        say()
        if charted:
            say(f"wrote {results.shown('overlay.png')} and overlay.svg, "
                "overlay.json beside it")
        else:
            say(f"wrote {results.shown('overlay.json')}")
    return 0


def measure(options, target, drop, test_types):
    """Every run's figure, in rounds over all sizes, the most of the span
    still cached before any pass at each size, and every pass in the order
    it ran; and None, or the signal that stopped the passes after some
    were measured (what they measured is kept)."""
    try:
        measured = rounds(
            target, [ravelmark_runner(options.tool)], options.sizes,
            test_types, options.runs, options.seed,
            drop_cached_pages if drop else None,
            lambda done, passes, _, kib, test_type:
            f"pass {done} of {passes}: {test_type} -b {kib} KiB",
            span_bytes_of(target) or SPAN)
        stopped = None
    except Interrupted as interruption:
        measured = getattr(interruption, "measured", None)
        if measured is None or not measured.passes:
            raise
        stopped = interruption
    return points_of(options, measured) + (stopped,)


def points_of(options, measured):
    flushed = process_figures(measured.passes, "ravelmark", "-rw")
    points = []
    for kib in options.sizes:
        point = {"block_kib": kib}
        for test_type, key, _ in TEST_TYPES:
            point[key] = measured.figures.get(("ravelmark", kib, test_type))
        point["read_write_flushed"] = flushed.get(kib)
        # None where nothing was checked: nothing dropped, or nothing
        # mincore can tell of.
        resident = measured.resident[kib]
        point["resident_kib"] = None if resident is None \
            else resident // 1024
        points.append(point)
    return points, measured.passes


def results_room(passes):
    """What a set of results may take, with room to spare: the charts
    (some hundred KiB) and, in the JSON and the CSV, a few hundred bytes a
    pass."""
    return MIB // 2 + passes * 2048


def backing_file(facts):
    for key in ("loop_backing_file", "backing_file"):
        if facts.get(key):
            return facts[key]
    return None


def sweep():
    options = parse_arguments()
    if options.overlay:
        return overlay(options)
    # A saved result is read before anything is measured: one that sets
    # no rate stops the sweep here.
    expectation = None if options.expect is None \
        else expectation_of(options.expect)
    if options.target is not None:
        check_sweepable(options.target)
    test_types = ["-r"] if options.read_only else ["-r", "-rw"]
    if options.target is not None and not options.read_only \
            and not options.yes \
            and not confirmed(options.target,
                              len(options.sizes) * options.runs):
        print("ravelmark-sweep: not rewriting it: nobody said yes (pass "
              "--yes, or --read-only)", file=sys.stderr)
        return 1
    # Opened before the first pass, the room for the results held: an
    # --out that cannot take them stops the sweep before it measures
    # anything.
    planned = len(options.sizes) * options.runs * len(test_types)
    run_id = new_run_id()
    with ResultDirectory(options.out, SWEEP_FILES,
                         results_room(planned)) as results:
        if options.target is not None:
            # The tool's own open and checks, before the span is read for
            # the verdict: a target it refuses is refused before anything
            # is measured. The write-back's open is the stricter where it
            # runs.
            refused = refusal_of(options.tool, options.target,
                                 max(options.sizes), test_types[-1])
            if refused:
                raise Failure(refused)
        label = options.label or options.target or "cached 100 MiB file"
        drop = options.target is not None and not options.cached
        verdict = verdict_of(options.target, options.cached,
                             scratch_file=options.target is None)
        if options.target is None:
            say("measuring a cached scratch file: the page cache and the "
                "tool's own path, not a disk")
            cache = verdict.reason
        elif drop:
            say(verdict.line)
            if not verdict.dropped:
                cache = "nothing can drop the cache: not the device's " \
                    "curve"
            elif verdict.device:
                cache = "cache dropped before every pass"
            else:
                cache = "cache dropped before every pass, yet not the " \
                    "device's curve"
        else:
            say(verdict.line)
            label += " (cached)"
            cache = "cache kept (--cached): the curve may be the cache's"

        context = cached_file() if options.target is None \
            else contextlib.nullcontext(options.target)
        with context as target:
            facts = describe(target, bool(options.serial))
            # The scratch file's figures are the cache's: no link bounds
            # them.
            link = None if options.target is None \
                else link_of(layers_under(target))
            facts["link"] = link
            say(seed_line(options.seed))
            points, passes, stopped = measure(options, target, drop,
                                              test_types)
        expected = None if expectation is None \
            else expected_at_largest(points, expectation)
        against = sentence(points, link, expected)
        drifted = drift(passes)
        gate = None
        if expectation is not None:
            devices = drop and verdict.dropped and verdict.device
            status, gate_line, gate_sizes = judgement(
                points, expectation,
                None if devices else verdict.reason or
                "nothing can drop the cache: the figures are not the "
                "device's",
                drift_warning(drifted) is not None)
            gate = {"from": as_text(expectation["from"]), "status": status,
                    "said": gate_line, "sizes": gate_sizes}
        document = {
            "label": as_text(label), "target": as_text(options.target),
            "scratch_file": options.target is None,
            "cache_dropped": drop and verdict.dropped,
            "verdict": verdict.said(), "verdict_reason": verdict.reason,
            "zero_kib": verdict.zero_kib, "runs": options.runs,
            "seed": options.seed,
            "tool": as_text(options.tool),
            "tool_sha256": tool_identity(options.tool),
            "hostname": host_name(), "kernel": platform.release(),
            "date": datetime.datetime.now().astimezone().isoformat(
                timespec="seconds"),
            "device": facts, "expected_mib_s": expected, "expect": gate,
            "against": against, "drift": drift_record(drifted),
            "run_id": run_id,
            "curves": {key: meaning for key, meaning in CURVES.items()
                       if any(p.get(key) for p in points)},
            "complete": stopped is None, "passes_planned": planned,
            "stopped_by": None if stopped is None
            else signal_name(stopped.signum),
            "points": points, "passes": passes}
        # The results first: the report and the chart may fail, they do not.
        results.write("sweep.csv", csv_table(points, run_id))
        results.write("sweep-passes.csv",
                      csv_table(passes, run_id, PASS_COLUMNS))
        results.write("sweep.json", sweep_json(document))
        report(points, options.runs, drop, drifted)
        if against:
            say(shown(against))
        if gate is not None:
            say(shown(gate["said"]))
        notes = [cache]
        backing = backing_file(facts)
        if backing:
            notes.append(f"loop device over {shown(backing)}")
        title = (f"ravelmark on {shown(label)}, "
                 f"{datetime.date.today().isoformat()}")
        title += f" (median of {options.runs} runs)" if options.runs > 1 \
            else " (one run)"
        if stopped is not None:
            title += f", incomplete: {len(passes)} of {planned} passes"
        if write_charts(results, "sweep", series_of(
                points, options.runs,
                verdict_text(verdict.said(), verdict.reason)), title, notes,
                chart_lines(link, expectation and expectation["rate"]),
                run_id=run_id):
            say(f"wrote {results.shown('sweep.csv')} and sweep-passes.csv, "
                "sweep.json, sweep.png, sweep.svg beside it")
        else:
            say(f"python3-matplotlib is not installed: wrote "
                f"{results.shown('sweep.csv')} and sweep-passes.csv, "
                "sweep.json beside it, no chart")
    if stopped is not None:
        say(f"stopped by {signal_name(stopped.signum)} after {len(passes)} "
            f"of {planned} passes: what they measured is kept, marked "
            "incomplete")
        raise stopped
    return 0 if gate is None else gate["status"]


def main():
    entry(sweep)
