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


def _t_tail(t, freedom):
    """The chance that Student's t with `freedom` degrees lies past `t` on
    either side: the regularized incomplete beta function at
    freedom / (freedom + t²), by its continued fraction."""
    if t <= 0:
        return 1.0
    if math.isinf(t):
        return 0.0
    return _incomplete_beta(freedom / 2, 0.5, freedom / (freedom + t * t))


def _incomplete_beta(a, b, x):
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
                     + a * math.log(x) + b * math.log1p(-x))
    # The fraction converges fast only below its mean; above, the mirror.
    if x < (a + 1) / (a + b + 2):
        return front * _beta_fraction(a, b, x) / a
    return 1.0 - front * _beta_fraction(b, a, 1.0 - x) / b


def _beta_fraction(a, b, x):
    """The incomplete beta function's continued fraction, by Lentz's
    method."""
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    value = d
    for m in range(1, 300):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x
                          / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + numerator / c
            c = c if abs(c) > tiny else tiny
            value *= c * d
        if abs(c * d - 1.0) < 1e-15:
            break
    return value


# A step is looked for at every round but the first and the last, and the
# best of them is judged: its chance under noise alone is taken that many
# times (Bonferroni's bound), so that looking more often finds no more
# steps in noise.
STEP_CHANCE = 0.0005


def _step_around(kept, key_of, held):
    """The step that best explains the figures on either side of round
    `held`, every size keeping its level: each size's mean after less its
    mean before, weighted as the least-squares fit weighs them. The held
    round is left out of the fit and of the noise, since a pass during which
    the rate changed lies between the levels."""
    sides = {}
    for record, value in kept:
        if record["round"] != held:
            sides.setdefault(key_of(record), ([], []))[
                record["round"] > held].append((record, value))
    weight = change = 0.0
    for before, after in sides.values():
        if before and after:
            w = len(before) * len(after) / (len(before) + len(after))
            weight += w
            change += w * (statistics.fmean(v for _, v in after)
                           - statistics.fmean(v for _, v in before))
    count = sum(len(b) + len(a) for b, a in sides.values())
    freedom = count - len(sides) - 1
    if weight <= 0 or freedom < 1:
        return None
    change /= weight
    residuals = {}
    level = {}
    for key, (before, after) in sides.items():
        members = [(r, v, 0) for r, v in before] + \
            [(r, v, 1) for r, v in after]
        level[key] = statistics.fmean(v - change * a for _, v, a in members)
        for record, value, a in members:
            residuals.setdefault(record["round"], []).append(
                value - level[key] - change * a)
    ranges = [max(values) - min(values) for values in residuals.values()
              if len(values) >= 2]
    if not ranges:
        return None
    squares = sum(v * v for values in residuals.values() for v in values)
    standard_error = (squares / freedom / weight) ** 0.5
    t = 0.0 if change == 0 else \
        math.inf if standard_error == 0 else abs(change) / standard_error
    return {"held": held, "change": change, "spread":
            statistics.median(ranges), "standard_error": standard_error,
            "t": t, "freedom": freedom, "level": level}


def _likeliest_step(kept, key_of):
    """The likeliest step in the figures, or None where no round has rounds
    on both sides (fewer than three rounds) or nothing can be fitted:
    {change, spread (on the logarithmic scale), standard_error, chance,
    found, first_pass (its record)}. Found where the step is past the spread
    within the rounds left in and past what noise gives once in a thousand
    runs, every round looked at counted."""
    rounds = sorted({record["round"] for record, _ in kept})
    tried = [found for found in (_step_around(kept, key_of, held)
                                 for held in rounds[1:-1]) if found]
    if not tried:
        return None
    best = max(tried, key=lambda found: found["t"])
    chance = min(1.0, len(rounds[1:-1]) *
                 _t_tail(best["t"], best["freedom"]))
    found = chance < STEP_CHANCE and abs(best["change"]) > best["spread"]
    # The first pass on the new level: in the held round, the earliest from
    # which on every pass lies nearer its size's level after than before;
    # else the first pass of the round after it.
    first_pass = None
    if found:
        held = [(r, v) for r, v in kept if r["round"] == best["held"]]
        for record, value in reversed(held):
            base = best["level"].get(key_of(record))
            if base is None or \
                    abs(value - base - best["change"]) >= abs(value - base):
                break
            first_pass = record
        if first_pass is None:
            first_pass = next(r for r, _ in kept if r["round"] > best["held"])
    return {"change": best["change"], "spread": best["spread"],
            "standard_error": best["standard_error"], "chance": chance,
            "found": found, "first_pass": first_pass}


def drift(passes):
    """Whether the figures moved with time over the run, looked for two
    ways, each pass's figure taken against its own size's (the level of its
    runner, size and test type, so that the block size's own effect is
    gone; on a logarithmic scale, where a drive that slows by a half slows
    every size alike).

    A line: one straight line fitted through these against the passes'
    start times, every size keeping its own level. The line's change from
    the first pass's start to the last one's is set against the spread
    within rounds (the median over rounds of the largest less the smallest
    of a round's figures so taken): where it exceeds that spread, and is
    past what the scatter within rounds gives once in a thousand runs, the
    figures drift.
    A size's level is the mean of its logarithms, not its median: with an
    odd number of rounds and a step in the middle one, the median of one
    size sits on the fast side of the step, of another on the slow side,
    and the sizes would scatter by the whole step within every round.
    The first pass past the line is the first, in time, from which on every
    pass's figure lies beyond its own size's figure in the first round, in
    the direction of the change, by more than the line: the spread, or a
    quarter of the change where that is wider.

    A step: where the line finds no drift (a step inside a small sweep
    widens the very rounds the line's noise comes from), the rounds before
    one round and the rounds after it are set against each other, that
    round left out; see _likeliest_step.

    None where nothing can be judged: fewer than two rounds, no round of
    two passes, no figure above zero, or no time between the passes.
    Otherwise {change, spread, line (fractions of a figure), standard_error
    (of the change's logarithm), seconds, drifted (where the line or the
    step says so), first_pass (the record of the first pass past the line,
    or the step's, or None), step (None, or _likeliest_step's finding, its
    change and spread as fractions)}."""
    kept = sorted((record for record in passes if record["mib_s"] > 0),
                  key=lambda record: (record["started_s"], record["pass"]))

    def key_of(record):
        return (record["runner"], record["block_kib"], record["test_type"])

    groups = {}
    for record in kept:
        groups.setdefault(key_of(record), []).append(record)
    level = {key: _level([math.log(r["mib_s"]) for r in members])
             for key, members in groups.items()}
    mean_time = {key: statistics.fmean(r["started_s"] for r in members)
                 for key, members in groups.items()}
    points = []
    for record in kept:
        key = key_of(record)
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
        first_round = min(by_round)
        start = {key_of(record): math.log(record["mib_s"])
                 for record in kept if record["round"] == first_round}
        direction = 1 if change > 0 else -1
        for record, _, _ in reversed(points):
            base = start.get(key_of(record))
            if base is None or \
                    (math.log(record["mib_s"]) - base) * direction <= line:
                break
            first_pass = record
    step = None if drifted else _likeliest_step(
        [(record, math.log(record["mib_s"])) for record in kept], key_of)
    if step is not None:
        step = dict(step, change=_fraction(step["change"]),
                    spread=_fraction(step["spread"]))
        if step["found"]:
            first_pass = step["first_pass"]
    return {"change": _fraction(change), "spread": _fraction(spread),
            "line": _fraction(line), "standard_error": standard_error,
            "seconds": seconds,
            "drifted": drifted or bool(step and step["found"]),
            "first_pass": first_pass, "step": step}


def drift_record(found):
    """drift()'s finding as sweep.json holds it: the first pass by its
    number."""
    if found is None:
        return None
    record = {key: value for key, value in found.items()
              if key != "first_pass"}
    first = found["first_pass"]
    record["first_pass"] = None if first is None else first["pass"]
    step = found["step"]
    if step is not None:
        record["step"] = dict(step, first_pass=None if step["first_pass"]
                              is None else step["first_pass"]["pass"])
    return record
