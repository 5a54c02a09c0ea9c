"""ravelmark beside dd and fio, in one run, on the same targets.

On every target the tools run in rounds, as the sweep runs its passes:
each round times every tool once at every access pattern and block size
(A B C at 64 KiB, A B C at 4 KiB, ..., then the next round, the sizes in
an order of its own shuffled from a seed it prints, which --seed repeats),
so that a slow spell of the machine spreads over them all and a drive
that slows as it runs does not pass for an effect of the block size; after
the table it warns where the figures drift over the run. The table shows
each one's median in MiB/s (1048576 bytes per second) and the ratio of
ravelmark's median to each peer's:

  read        ravelmark T -r -b B
              dd if=T of=/dev/null bs=B count=N
              fio, psync engine, buffered, invalidate=0, sequential read of
                  the first 100 MiB at block B
  read/write  ravelmark T -rw -b B
              dd if=T of=T bs=B count=N conv=notrunc  (each block read, then
                  written back at the same offset)

Targets: "file", a cached 100 MiB file (the software path); "nbd", an
nbdkit memory disk behind nbdfuse with nbdkit's rate filter, which no cache
on this side hides; and "loop", a loop device over that nbd file: a real
block device, with its own page cache, whose true rate is the rate filter's
(it needs root). Both are filled with data before the first pass (a
memory disk reads as zeros where nothing was written). A target that
cannot be set up here is skipped with a message. On nbd and loop every pass of every tool starts with the target's
cached pages dropped (and checked gone), so that each reads the device;
--cached leaves the cache alone and says so. For those two targets the
table also shows the configured rate and each tool's read figure against
it, the truth every tool should show (read/write passes alternate a read
and a write of each block through the filter's separate budgets, so they
have no one configured figure). Progress goes to standard error.

Each figure is the tool's own: ravelmark's printed rate; dd's byte count
over its seconds; fio's bw_bytes from its JSON output (fio counts whole
milliseconds of runtime, so a pass of 20 ms carries its rounding). The last
column is ravelmark's peak resident memory in one more pass of its own, as
GNU time reports it. Where a figure has more than one run, its cell also
gives the slowest and fastest of them (min-max).

Beside the table it prints, it writes compare.csv (a long table: target,
test type, block size, tool, median, min, max, runs) and compare.json (the
same figures with every run, each target's context and the verdict on
whose figures they are, the refusals, the peak memory) into --out (default:
the current directory), each written whole under a name nobody can guess
and renamed onto its own, as the sweep writes its results: both carry the
run's id, the earlier pair is removed first, and the room they need is
held before the first pass. A signal once rows are measured (during the
next target, or while the rig is taken down) writes those rows, marked
incomplete (complete false, stopped_by). It works in
the sweep's own environment (ravelmark-sweep(1), ENVIRONMENT): nothing of
the caller's Python, PATH (as root) or TMPDIR that another user could
change adds code or receives a file, GNU time's output included.

With --target PATH, a file or device of yours (root for a device) takes
the rig's place, and its cached pages are dropped before every pass as the
sweep drops them. The context line first gives the sweep's verdict on
whose figures they will be (verdict, verdict_reason, zero_kib), and a line
before the table says so in words. Beside ravelmark and buffered dd the
table then gives what the device does: fio with O_DIRECT at queue depth 1
and the same block size (the device's figure for requests of that size),
and fio with O_DIRECT, libaio and 32 requests of 1 MiB in flight (its
ceiling). fio never writes there (--readonly) and never reads past
min(100 MiB, the target's size). Where O_DIRECT is refused (a block size
that is not a multiple of the logical sector; a target shorter than one
block; a filesystem that takes no O_DIRECT) the cell says so. The
read/write rows, which rewrite the target's first 100 MiB, run only with
--yes; they add the 100 MiB over the whole time of each ravelmark -rw
process, which includes the flush after its timed pass.

  bench/compare [--tool build/native/ravelmark] [--runs 7]
                [--sizes 1,4,64,1024,102400] [--targets file,nbd,loop]
                [--nbd-rate 1600M] [--cached] [--out DIR]
  bench/compare --target PATH [--yes] [--runs 7] [--sizes ...] [--cached]
                [--out DIR]
"""

import argparse
import datetime
import os
import platform

from .argtypes import (Parser, block_sizes, caller_path, existing, positive,
                       seed)
from .cell import figure_cell
from .children import output_of
from .columns import TEST_TYPES, new_run_id
from .drift import drift, drift_record
from .drop import drop_cached_pages
from .entry import entry
from .environment import (private_fd, private_file, private_path, program,
                          remove_private)
from .exporters import compare_csv, compare_json
from .facts import describe
from .failures import Failure, Interrupted
from .figures import process_figures
from .layers import check_sweepable, span_bytes_of
from .markdown import table_cell, table_header, table_row
from .report import drift_warning
from .result_directory import ResultDirectory
from .rig import (Unavailable, configured_mib_s, filled_with_data, nbd_disk,
                  throttled_block_device)
from .rounds import new_seed, rounds, seed_line
from .runners import (Runner, dd, fio, fio_direct, ravelmark_command,
                      ravelmark_runner, refusal_of)
from .scratch import cached_file
from .signals import signal_name, signals_deferred
from .streams import progress, say
from .text import as_text, one_line, shown
from .tool import default_tool, the_tool, tool_identity
from .verdict import verdict_of

TARGETS = ["file", "nbd", "loop"]
COMPARE_FILES = ["compare.csv", "compare.json"]
# The table's name of each test type, and the results' key.
PATTERNS = {"-r": "read", "-rw": "read/write"}
KEYS = {test_type: key for test_type, key, _ in TEST_TYPES}


def listed(choices, what):
    """An argparse type: a comma-separated list, each item checked."""
    def parse(text):
        items = text.split(",")
        for item in items:
            if item not in choices:
                raise argparse.ArgumentTypeError(
                    f"{item!r} in {text!r} is not {what}")
        return items
    return parse


def rate(text):
    try:
        configured_mib_s(text)
    except Failure as failure:
        raise argparse.ArgumentTypeError(str(failure))
    return text


def peak_memory_kib(command):
    """The command's peak resident set as GNU time reads it (a child of this
    interpreter would inherit the interpreter's own peak). time writes it
    to a name of the run's private directory, where nobody else can put
    anything in its place."""
    made = False
    try:
        with signals_deferred():
            os.close(private_file("peak-memory"))
            made = True
        output_of(["/usr/bin/time", "-f", "%M", "-o",
                   private_path("peak-memory")] + command)
        fd = os.open("peak-memory", os.O_RDONLY | os.O_NOFOLLOW |
                     os.O_CLOEXEC, dir_fd=private_fd())
        with open(fd, "rb") as f:
            said = f.read(4096).split()
    finally:
        if made:
            remove_private("peak-memory")
    if not said or not said[-1].isdigit():
        raise Failure(f"/usr/bin/time wrote {shown(b' '.join(said))!r}, "
                      "not a size in KiB")
    return int(said[-1])


def direct_refusal(target, kib, logical, size):
    """Why O_DIRECT cannot read blocks of `kib` from the target (a size that
    is not a multiple of the logical sector; a target shorter than one
    block; a filesystem that refuses it), or None: one block read tells."""
    if size < kib * 1024:
        return "refused: the target is shorter than one block"
    if logical and (kib * 1024) % logical:
        return f"refused: not a multiple of the {logical}-byte sector"
    try:
        fio_direct(kib * 1024, 1)(target, kib, "-r")
    except Failure as failure:
        return "refused: " + one_line(failure).rsplit(":", 1)[-1].strip()
    return None


def say_without_fio(have_fio):
    if not have_fio:
        say("fio is not installed: its columns stay empty")


def compare_cell(figures):
    """A figure as the table shows it: the median, and where there was
    more than one run, the slowest and fastest (min-max)."""
    return figure_cell(figures, spread=len(figures["every_run"]) > 1)


def ratio(ours, theirs):
    return f"{ours / theirs:.2f}" if theirs else ""


def said_by(name):
    """The progress line of each pass on the target called `name`."""
    return lambda done, passes, runner, kib, test_type: \
        f"{name} {PATTERNS[test_type]} {kib} KiB: {runner}"


def target_results(name, path, facts, verdict, dropped):
    """A target's entry in the results, its rows to come."""
    return {"name": name, "target": as_text(path), "cache_dropped": dropped,
            "verdict": verdict.said(), "verdict_reason": verdict.reason,
            "zero_kib": verdict.zero_kib, "device": facts, "rows": []}


def with_process(measured):
    """The figures of rounds(), with ravelmark -rw's over its whole process
    (the flush after its timed pass included) as the runner "process"."""
    found = dict(measured.figures)
    for kib, figures in process_figures(measured.passes, "ravelmark",
                                        "-rw").items():
        found["process", kib, "-rw"] = figures
    return found


def record_passes(entry_, measured):
    """Every pass of the target's rounds in the order it ran, and whether
    the figures drifted over them, in its results; the warning, if any,
    for after its table."""
    found = drift(measured.passes)
    entry_["passes"] = measured.passes
    entry_["drift"] = drift_record(found)
    return drift_warning(found)


def result_row(entry_, test_type, kib, found, names, **more):
    """The row of `entry_` at (test_type, kib): the figures of each of
    `names` that has some there."""
    row = {"test_type": KEYS[test_type], "block_kib": kib, "figures": {
        name: found[name, kib, test_type] for name in names
        if (name, kib, test_type) in found}}
    row.update(more)
    entry_["rows"].append(row)
    return row


def compare_target(options, have_fio, targets):
    """ravelmark beside dd and fio on a target of the user's."""
    target = options.target
    check_sweepable(target)
    facts = describe(target)
    device = facts["kind"] != "file"
    if device and os.geteuid() != 0:
        raise Failure(f"{shown(target)} is a device: run as root")
    size = span_bytes_of(target)
    if not size:
        raise Failure(f"{shown(target)} has no size here: there is nothing "
                      "to read")
    logical = int(facts.get("logical_block_size") or 0)
    refused = refusal_of(options.tool, target, max(options.sizes),
                         "-rw" if options.yes else "-r")
    if refused:
        raise Failure(refused)
    # Decided before the first pass, as the sweep decides it.
    verdict = verdict_of(target, options.cached)
    context = dict(facts, verdict=verdict.said(),
                   verdict_reason=verdict.reason, zero_kib=verdict.zero_kib)
    # The facts known; the layers from the target down.
    say(f"{shown(target)}: " + ", ".join(
        f"{key} " + shown(" > ".join(value) if isinstance(value, list)
                          else str(value))
        for key, value in context.items() if value is not None))
    # After the context line, which comes first whatever else is said.
    say_without_fio(have_fio)
    test_types = ["-r"]
    if options.yes:
        test_types.append("-rw")
    else:
        say("read rows only: -rw rewrites the target, pass --yes for it")
    say(verdict.line)
    say(seed_line(options.seed))
    entry_ = target_results("target", target, facts, verdict,
                            not options.cached and verdict.dropped)
    targets.append(entry_)
    drop = None if options.cached else drop_cached_pages
    said = said_by(shown(target))

    ceiling = "no fio"
    if have_fio:
        ceiling = direct_refusal(target, 1024, logical, size)
    if ceiling is None:
        measured = rounds(target, [Runner("fio_qd32", fio_direct(size, 32))],
                          [1024], ["-r"], options.runs, options.seed, drop,
                          said)
        entry_["fio_qd32"] = measured.figures["fio_qd32", 1024, "-r"]
        ceiling = compare_cell(entry_["fio_qd32"])
    refused = {kib: direct_refusal(target, kib, logical, size)
               if have_fio else "no fio" for kib in options.sizes}
    runners = [
        ravelmark_runner(options.tool), Runner("dd", dd),
        Runner("fio_direct", fio_direct(size, 1),
               lambda kib, test_type: test_type == "-r" and
               refused[kib] is None)]
    measured = rounds(target, runners, options.sizes, test_types,
                      options.runs, options.seed, drop, said, size)
    found = with_process(measured)
    warning = record_passes(entry_, measured)
    say(f"medians of {options.runs} runs in rounds, (slowest-fastest) "
        "where more than one; rates in MiB/s (1048576 bytes/s); fio direct: "
        "O_DIRECT reads of the block size at queue depth 1; fio QD32: "
        "O_DIRECT, libaio, 32 requests of 1 MiB in flight (the device's "
        "ceiling); -rw process: 100 MiB over the whole run of ravelmark "
        "-rw, flush included")
    say()
    for line in table_header(
            ["pattern", "block KiB", "ravelmark", "dd", "ravelmark/dd",
             "fio direct QD1", "ravelmark/fio direct", "fio QD32 1 MiB",
             "-rw process"], 1):
        say(line)
    for test_type in test_types:
        for kib in options.sizes:
            row = result_row(entry_, test_type, kib, found,
                             ["ravelmark", "dd", "fio_direct", "process"])
            if test_type == "-r":
                row["refused"] = refused[kib]
            figures = row["figures"]
            ours = figures["ravelmark"]["median"]
            cells = [PATTERNS[test_type], str(kib),
                     compare_cell(figures["ravelmark"]),
                     compare_cell(figures["dd"]),
                     ratio(ours, figures["dd"]["median"])]
            if test_type == "-rw":
                cells += ["", "", "", compare_cell(figures["process"])]
            else:
                if "fio_direct" in figures:
                    cells += [compare_cell(figures["fio_direct"]),
                              ratio(ours, figures["fio_direct"]["median"])]
                else:
                    cells += [table_cell(refused[kib]), ""]
                cells += [table_cell(ceiling), ""]
            say(table_row(cells))
    if warning:
        say()
        progress(warning)
    return 0


def compare_rig(options, have_fio, targets):
    """ravelmark beside dd and fio on the rig's targets."""
    configured = configured_mib_s(options.nbd_rate)
    say(f"medians of {options.runs} runs in rounds, (slowest-fastest) "
        "where more than one; rates in MiB/s (1048576 bytes/s); ratio = "
        f"ravelmark / peer; nbd and loop configured at {configured:.1f} "
        "MiB/s")
    if options.cached:
        say("--cached: the loop target's passes after the first read its "
            "page cache, not the device")
    else:
        say("the nbd and loop targets' cached pages are dropped before "
            "every pass")
    say(seed_line(options.seed))
    say_without_fio(have_fio)
    say()
    have_time = os.access("/usr/bin/time", os.X_OK)
    if not have_time:
        say("GNU time is not installed: the memory column stays empty")
    for line in table_header(
            ["target", "pattern", "block KiB", "ravelmark", "dd",
             "ravelmark/dd", "fio", "ravelmark/fio", "configured",
             "ravelmark/configured", "dd/configured", "fio/configured",
             "ravelmark peak RSS KiB"], 2):
        say(line)
    rows = len(options.targets) * 2 * len(options.sizes)
    row_number = 0
    verdicts = []
    warnings = []
    for target_name in options.targets:
        if target_name == "file":
            context = cached_file()
        elif target_name == "nbd":
            context = nbd_disk(options.nbd_rate)
        else:
            context = throttled_block_device(options.nbd_rate)
        device = target_name != "file"
        try:
            with context as target:
                if device:
                    # A memory disk reads as zeros where nothing was
                    # written: filled, the span is data, as a disk's is.
                    filled_with_data(target)
                # Decided before its first pass, as the sweep decides it.
                verdict = verdict_of(target, options.cached,
                                     scratch_file=target_name == "file")
                verdicts.append(f"{target_name}: {verdict.line}")
                dropped = device and not options.cached
                entry_ = target_results(target_name, None, describe(target),
                                        verdict, dropped and verdict.dropped)
                if device:
                    entry_["configured_mib_s"] = configured
                targets.append(entry_)
                drop = drop_cached_pages if dropped else None
                said = said_by(target_name)
                runners = [ravelmark_runner(options.tool), Runner("dd", dd)]
                if have_fio:
                    runners.append(Runner("fio", fio, lambda kib, test_type:
                                          test_type == "-r"))
                measured = rounds(target, runners, options.sizes,
                                  ["-r", "-rw"], options.runs, options.seed,
                                  drop, said)
                found = measured.figures
                warning = record_passes(entry_, measured)
                if warning:
                    warnings.append(f"{target_name}: {warning}")
                for test_type in ["-r", "-rw"]:
                    for kib in options.sizes:
                        row_number += 1
                        progress(f"row {row_number} of {rows}")
                        row = result_row(entry_, test_type, kib, found,
                                         ["ravelmark", "dd", "fio"])
                        figures = row["figures"]
                        ours = figures["ravelmark"]["median"]
                        median = {name: f["median"]
                                  for name, f in figures.items()}
                        cells = [target_name, PATTERNS[test_type], str(kib),
                                 compare_cell(figures["ravelmark"]),
                                 compare_cell(figures["dd"]),
                                 ratio(ours, median["dd"])]
                        if "fio" in figures:
                            cells += [compare_cell(figures["fio"]),
                                      ratio(ours, median["fio"])]
                        else:
                            cells += ["", ""]
                        if device and test_type == "-r":
                            # A tool that did not run has an empty cell.
                            cells += [f"{configured:.1f}",
                                      ratio(ours, configured),
                                      ratio(median["dd"], configured),
                                      ratio(median["fio"], configured)
                                      if "fio" in median else ""]
                        else:
                            cells += ["", "", "", ""]
                        # Outside the timed runs: its own pass, once.
                        if have_time:
                            progress(f"{target_name} {PATTERNS[test_type]} "
                                     f"{kib} KiB: ravelmark (memory)")
                            if drop is not None:
                                drop(target)
                            row["peak_rss_kib"] = peak_memory_kib(
                                ravelmark_command(options.tool, target, kib,
                                                  test_type))
                            cells.append(str(row["peak_rss_kib"]))
                        else:
                            cells.append("")
                        say(table_row(cells))
        except Unavailable as reason:
            targets.append({"name": target_name,
                            "skipped": as_text(one_line(reason))})
            # One table row, whatever the reason's own text holds.
            say(f"| {target_name} | skipped: {table_cell(reason)} "
                "||||||||||||")
    if verdicts:
        say()
        for line in verdicts:
            say(line)
    for line in warnings:
        progress(line)
    return 0


def compare():
    parser = Parser(
        prog="compare", description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", metavar="PATH",
                        help="the ravelmark to run (default: "
                             f"{shown(default_tool())})")
    parser.add_argument("--runs", type=positive, default=7,
                        help="runs per figure, in rounds (default: "
                             "%(default)s)")
    parser.add_argument("--sizes", default="1,4,64,1024,102400",
                        type=block_sizes,
                        help="block sizes in KiB (default: %(default)s)")
    parser.add_argument("--targets", default="file,nbd,loop",
                        type=listed(TARGETS, "one of " + ", ".join(TARGETS)),
                        help="the rig's targets (default: %(default)s)")
    parser.add_argument("--nbd-rate", default="1600M", type=rate,
                        help="nbdkit rate filter, in bits per second "
                             "(default: %(default)s)")
    parser.add_argument("--cached", action="store_true",
                        help="keep the nbd and loop targets' cached pages "
                             "between passes")
    parser.add_argument("--target", type=existing, metavar="PATH",
                        help="a file or device of yours instead of the rig "
                             "(root for a device), beside fio with O_DIRECT; "
                             "--targets and --nbd-rate do not apply")
    parser.add_argument("--yes", action="store_true",
                        help="with --target: run the -rw rows, which "
                             "rewrite its first 100 MiB")
    parser.add_argument("--seed", type=seed, metavar="N",
                        help="the seed of each round's shuffled order of "
                             "sizes, as a run printed it, to repeat that "
                             "order (default: a new one)")
    parser.add_argument("--out", default=".", metavar="DIR",
                        type=caller_path,
                        help="where compare.csv and compare.json go "
                             "(default: the current directory)")
    options = parser.parse_args()
    if options.yes and not options.target:
        parser.error("--yes goes with --target")
    options.tool = the_tool(parser, options.tool)
    if options.seed is None:
        options.seed = new_seed()
    if options.target:
        # A target that cannot be compared is refused before anything
        # else is said.
        check_sweepable(options.target)
    # Opened before the first pass, the room for the results held: an
    # --out that cannot take them stops the run before it measures
    # anything.
    targets_given = 1 if options.target else len(options.targets)
    planned = targets_given * len(options.sizes) * 2 * 4 * options.runs
    run_id = new_run_id()
    with ResultDirectory(options.out, COMPARE_FILES,
                         256 * 1024 + planned * 2048) as results:
        have_fio = program("fio") is not None
        targets = []
        started = datetime.datetime.now().astimezone().isoformat(
            timespec="seconds")
        stopped = None
        try:
            if options.target:
                status = compare_target(options, have_fio, targets)
            else:
                status = compare_rig(options, have_fio, targets)
        except Interrupted as interruption:
            # A signal once a target's rows are measured (during the next
            # target, or as the rig is taken down) keeps those rows.
            if not any(entry_.get("rows") for entry_ in targets):
                raise
            stopped = interruption
        document = {"runs": options.runs, "seed": options.seed,
                    "tool": as_text(options.tool),
                    "tool_sha256": tool_identity(options.tool),
                    "kernel": platform.release(), "date": started,
                    "run_id": run_id, "complete": stopped is None,
                    "stopped_by": None if stopped is None
                    else signal_name(stopped.signum), "targets": targets}
        results.write("compare.csv", compare_csv(targets, run_id))
        results.write("compare.json", compare_json(document))
        say()
        say(f"wrote {results.shown('compare.csv')} and compare.json beside "
            "it")
    if stopped is not None:
        say(f"stopped by {signal_name(stopped.signum)}: the rows measured "
            "before it are kept, marked incomplete")
        raise stopped
    return status


def main():
    entry(compare)
