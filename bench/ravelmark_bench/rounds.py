"""The measuring rounds: every runner at every size and test type, each
round in its own shuffled order of sizes, every pass recorded."""

import collections
import datetime
import random
import secrets
import time

from .failures import Interrupted
from .figures import figures
from .signals import signals_deferred
from .streams import progress
from .units import MIB, SPAN


def new_seed():
    return secrets.randbelow(2 ** 32)


def seed_line(order_seed):
    """What a run says of its order before its first pass."""
    return (f"each round takes the sizes in its own shuffled order: seed "
            f"{order_seed} (--seed {order_seed} repeats it)")


# What rounds() gives: {(runner name, kib, test_type): figures}, {kib: the
# most bytes still cached before a pass at that size, or None where nothing
# was checked}, and every pass in the order it ran (see rounds()).
Measured = collections.namedtuple("Measured", "figures resident passes")


def rounds(target, runners, sizes, test_types, runs, order_seed, drop=None,
           said=None, span=SPAN):
    """Every runner's figures at every size and test type where it applies,
    in rounds: each round passes once over every size, test type and runner,
    so that a slow spell of the machine spreads over them all instead of
    bending one figure. Each round takes the sizes in an order of its own,
    shuffled from `order_seed`: in rising order every round, a drive that
    heats up or whose write cache fills would slow the large sizes alone,
    and time would pass for an effect of the block size. Before each pass
    drop(target) (where given) drops the target's cached pages and gives
    how many bytes stayed (None where nothing could tell); said(done,
    passes, runner, kib, test_type) is the pass's progress line.

    Each pass is timed as a process too, from its start to its exit, the
    drop before it left out: for ravelmark -rw that holds the flush after
    its clock stopped, which is when the writes reached the device. Each
    pass's record: its number, round, runner, block_kib, test_type, when it
    started (seconds after the first pass started, and the wall clock's
    time, which a drive's own log can be set beside), the runner's figure
    (mib_s), the process's seconds and the span over them (process_mib_s),
    and the bytes the -rw passes before it had written. `span` is what a
    pass moves: 100 MiB, or all a shorter target has."""
    shuffler = random.Random(order_seed)
    rates = {}
    passes = []
    resident = {kib: None for kib in sizes}
    try:
        _rounds(target, runners, sizes, test_types, runs, shuffler, drop,
                said, span, rates, passes, resident)
    except Interrupted as interruption:
        # What the passes before the signal measured, for a caller that
        # keeps it.
        interruption.measured = Measured(
            {key: figures(values) for key, values in rates.items()},
            resident, passes)
        raise
    return Measured({key: figures(values) for key, values in rates.items()},
                    resident, passes)


def _rounds(target, runners, sizes, test_types, runs, shuffler, drop, said,
            span, rates, passes, resident):
    each_size = {kib: [(test_type, runner) for test_type in test_types
                       for runner in runners
                       if runner.applies is None or
                       runner.applies(kib, test_type)] for kib in sizes}
    total = sum(len(at) for at in each_size.values()) * runs
    written = 0
    first = None
    for round_ in range(1, runs + 1):
        order = list(sizes)
        shuffler.shuffle(order)
        for kib in order:
            for test_type, runner in each_size[kib]:
                if said is not None:
                    progress(said(len(passes) + 1, total, runner.name, kib,
                                  test_type))
                if drop is not None:
                    left = drop(target)
                    if left is not None:
                        resident[kib] = max(resident[kib] or 0, left)
                started_at = datetime.datetime.now().astimezone()
                started = time.monotonic()
                first = started if first is None else first
                figure = runner.run(target, kib, test_type)
                # A clock that did not move still gives a finite rate.
                seconds = max(time.monotonic() - started, 1e-9)
                # The figure and its pass's record together, or neither.
                with signals_deferred():
                    _recorded(rates, passes, runner, kib, test_type, figure,
                              round_, started - first, started_at, seconds,
                              span, written)
                if test_type == "-rw":
                    written += span


def _recorded(rates, passes, runner, kib, test_type, figure, round_,
              started_s, started_at, seconds, span, written):
    rates.setdefault((runner.name, kib, test_type), []).append(figure)
    passes.append({
        "pass": len(passes) + 1, "round": round_, "runner": runner.name,
        "block_kib": kib, "test_type": test_type,
        "started_s": round(started_s, 3),
        "started_at": started_at.isoformat(timespec="milliseconds"),
        "mib_s": figure, "process_s": round(seconds, 6),
        "process_mib_s": span / seconds / MIB,
        "written_before_bytes": written})
