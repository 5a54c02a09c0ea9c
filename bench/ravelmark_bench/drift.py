"""Whether the figures moved with time over a run: pure statistics on the
passes' records, no I/O."""

import math
import statistics

# A drift is worth a warning only where the fitted change is also past
# what noise alone gives once in a thousand runs: with few passes a round,
# the spread within rounds is small enough by chance now and then. Student's
# t at 0.9995 by degrees of freedom; from 120 on, the normal's.
T_QUANTILE = {1: 636.6, 2: 31.60, 3: 12.92, 4: 8.610, 5: 6.869, 6: 5.959,
              7: 5.408, 8: 5.041, 9: 4.781, 10: 4.587, 12: 4.318, 15: 4.073,
              20: 3.850, 30: 3.646, 40: 3.551, 60: 3.460, 120: 3.373}


def t_quantile(freedom):
    """T_QUANTILE's value at `freedom`, or at the nearest fewer degrees it
    holds (a larger, safer value)."""
    return T_QUANTILE[max(d for d in T_QUANTILE if d <= freedom)] \
        if freedom < 120 else 3.291


def _fraction(logarithm):
    """A change on the logarithmic scale as a fraction of the figure; one
    past every float (figures a million times apart) as the largest."""
    return math.expm1(min(logarithm, 700.0))


def _level(logarithms):
    """The mean of a size's logarithms, taken about its first: a size whose
    figures are all alike sits on its level exactly. A plain mean of five
    like values can round off them, and with no spread at all to set
    against it, that rounding alone was a drift."""
    first = logarithms[0]
    return first + statistics.fmean(value - first for value in logarithms)


def drift(passes):
    """Whether the figures moved with time over the run. Each pass's figure
    is taken against its own size's (the level of its runner, size and test
    type, so that the block size's own effect is gone; on a logarithmic
    scale, where a drive that slows by a half slows every size alike), and
    one straight line fitted through these against the passes' start times,
    every size keeping its own level. The line's change from the first
    pass's start to the last one's is set against the spread within rounds
    (the median over rounds of the largest less the smallest of a round's
    figures so taken): where it exceeds that spread, and is past what the
    scatter within rounds gives once in a thousand runs, the figures
    drift.
    A size's level is the mean of its logarithms, not its median: with an
    odd number of rounds and a step in the middle one, the median of one
    size sits on the fast side of the step, of another on the slow side,
    and the sizes would scatter by the whole step within every round.

    The first pass past the line is the first, in time, from which on every
    pass's figure lies beyond the first round's median, in the direction of
    the change, by more than the line: the spread, or a quarter of the
    change where that is wider.

    None where nothing can be judged: fewer than two rounds, no round of
    two passes, no figure above zero, or no time between the passes.
    Otherwise {change, spread, line (fractions of a figure), standard_error
    (of the change's logarithm), seconds, drifted, first_pass (its record,
    or None)}."""
    kept = [record for record in passes if record["mib_s"] > 0]
    groups = {}
    for record in kept:
        groups.setdefault((record["runner"], record["block_kib"],
                           record["test_type"]), []).append(record)
    level = {key: _level([math.log(r["mib_s"]) for r in members])
             for key, members in groups.items()}
    mean_time = {key: statistics.fmean(r["started_s"] for r in members)
                 for key, members in groups.items()}
    points = []
    for record in kept:
        key = (record["runner"], record["block_kib"], record["test_type"])
        points.append((record, math.log(record["mib_s"]) - level[key],
                       record["started_s"] - mean_time[key]))
    by_round = {}
    for record, above, _ in points:
        by_round.setdefault(record["round"], []).append(above)
    ranges = [max(values) - min(values) for values in by_round.values()
              if len(values) >= 2]
    sxx = sum(t * t for _, _, t in points)
    if len(by_round) < 2 or not ranges or sxx <= 0:
        return None
    slope = sum(t * above for _, above, t in points) / sxx
    times = [record["started_s"] for record in kept]
    seconds = max(times) - min(times)
    # The noise: the scatter within rounds, time's share of it left in (a
    # drift that also moves the figures within a round only widens it),
    # but for the widest round where there are three or more: a step falls
    # within one round, and its width is the step's, not the noise's.
    scatters = sorted(
        (sum((v - statistics.fmean(values)) ** 2 for v in values),
         len(values) - 1) for values in by_round.values() if len(values) >= 2)
    if len(scatters) >= 3:
        scatters = scatters[:-1]
    freedom = sum(f for _, f in scatters) - len(groups) + 1
    if freedom < 1:
        return None
    variance = sum(ss for ss, _ in scatters) / freedom
    standard_error = (variance / sxx) ** 0.5 * seconds
    change = slope * seconds
    spread = statistics.median(ranges)
    drifted = abs(change) > spread and \
        abs(change) > t_quantile(freedom) * standard_error
    # Past the spread, and past a quarter of the change: a round that the
    # noise put a little low, early in the run, is no start of a drift.
    line = max(spread, abs(change) / 4)
    first_pass = None
    if drifted:
        start = statistics.median(by_round[min(by_round)])
        direction = 1 if change > 0 else -1
        for record, above, _ in reversed(points):
            if (above - start) * direction <= line:
                break
            first_pass = record
    return {"change": _fraction(change), "spread": _fraction(spread),
            "line": _fraction(line), "standard_error": standard_error,
            "seconds": seconds, "drifted": drifted, "first_pass": first_pass}


def drift_record(found):
    """drift()'s finding as sweep.json holds it: the first pass by its
    number."""
    if found is None:
        return None
    record = {key: value for key, value in found.items()
              if key != "first_pass"}
    first = found["first_pass"]
    record["first_pass"] = None if first is None else first["pass"]
    return record
