"""What a run says of its figures in words: the sweep's table on standard
output and the warnings after it, the drift's among them."""

import math

from .cell import figure_cell
from .columns import TEST_TYPES
from .streams import progress, say
from .units import NEGLIGIBLE_BYTES

# A point whose slowest and fastest runs differ more than this was measured
# on a busy machine.
SPREAD_WARNING = 1.5


def percent(fraction, down=False):
    """A fraction as a percentage: one decimal below 10 %, where a whole
    number would say 0 for 0.4; rounded `down` for a bound that "more than"
    must keep true."""
    value = abs(fraction) * 100
    if down:
        value = math.floor(value * 10) / 10 if value < 10 \
            else float(math.floor(value))
    return f"{value:.1f}" if value < 10 else f"{value:.0f}"


def _pass_shown(record):
    return (f"pass {record['pass']} ({record['test_type']} -b "
            f"{record['block_kib']} KiB, {record['started_s']:.0f} s in)")


def drift_warning(found):
    """drift()'s finding as the warning after the table; None where the
    figures did not drift or nothing could be judged."""
    if found is None or not found["drifted"]:
        return None
    step = found["step"]
    if step is not None and step["found"]:
        line = (f"warning: the figures "
                f"{'rose' if step['change'] > 0 else 'fell'} "
                f"{percent(step['change'])} % from "
                f"{_pass_shown(step['first_pass'])} on (a step: each pass's "
                "figure against its size's own, the rounds before the step "
                "against those after it), more than the "
                f"{percent(step['spread'])} % they spread within a round")
    else:
        line = (f"warning: the figures "
                f"{'rose' if found['change'] > 0 else 'fell'}"
                f" {percent(found['change'])} % over the "
                f"{found['seconds']:.0f} s of the run (a line fitted through "
                "each pass's figure against its size's own), more than the "
                f"{percent(found['spread'])} % they spread within a round")
        first = found["first_pass"]
        if first is not None:
            # The line is a distance on the logarithmic scale: below a
            # figure it is the smaller share of it.
            rose = found["change"] > 0
            past = found["line"] if rose else \
                found["line"] / (1 + found["line"])
            line += (f"; from {_pass_shown(first)} on, each lies more than "
                     f"{percent(past, down=True)} % "
                     f"{'above' if rose else 'below'} its "
                     "size's figure in the first round")
    return line + (": a drive that heats up, or whose write cache fills, "
                   "slows so; time, not the block size, moved these figures")


def report(points, runs, drop, drifted):
    """The table on standard output, and what a reader should know of it."""
    spread = []
    for point in points:
        line = f"{point['block_kib']:>6} KiB"
        for test_type, key, _ in TEST_TYPES:
            f = point[key]
            if f is None:
                continue
            name = "read" if key == "read" else "read/write"
            line += f"  {name} {figure_cell(f, width=9)}"
            if f["min"] == 0 or f["max"] / f["min"] > SPREAD_WARNING:
                spread.append(f"{test_type} -b {point['block_kib']}")
        if point.get("read_write_flushed") is not None:
            flushed = figure_cell(point["read_write_flushed"], width=9)
            line += f"  flushed {flushed}"
        say(line + " MiB/s")
    if any(point.get("read_write_flushed") for point in points):
        say("flushed: the -rw pass's 100 MiB over its whole process, the "
            "flush after its timed pass included: what reached the device")
    if spread:
        progress(f"warning: the slowest and fastest of {runs} runs differ "
                 f"more than {SPREAD_WARNING}x at {', '.join(spread)}; "
                 "rerun on a quiet machine")
    warning = drift_warning(drifted)
    if warning:
        progress(warning)
    most = max((p["resident_kib"] or 0) for p in points)
    if drop and most > 0:
        say(f"up to {most} KiB of the 100 MiB span stayed cached (held by "
            "whoever has the device open; at most "
            f"{NEGLIGIBLE_BYTES // 1024} KiB is let pass)")
