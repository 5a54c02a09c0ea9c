"""--expect as the exit status, for a script to act on: whether a sweep's
reads reach the rate expected (0), fall below it (3), or cannot be judged
(4) because the figures are not the device's or drifted. The rate is a
number, judged at the largest block size measured, or a saved result's
read median at each block size measured."""

from .failures import Failure
from .link import WITHIN, rate, short_of
from .saved import read_saved
from .text import shown

AT_RATE = 0
BELOW = 3
CANNOT_JUDGE = 4

DEVICES = "the device's"


def expectation_of(given):
    """--expect's value (a rate, or a saved result's path) as {"from": the
    path or None, "rate": the number or None, "rates": None or {block size
    in KiB: the saved read median there}}. A saved result whose figures
    are not the device's (or that does not say whose they are) sets no
    rate, nor one whose drift warning fired: a Failure of one line."""
    if not isinstance(given, str):
        return {"from": None, "rate": given, "rates": None}
    about, points = read_saved(given)
    if about["verdict"] != DEVICES:
        whose = "not said to be the device's (saved before the verdict)" \
            if about["verdict"] is None else \
            f"not the device's ({about['verdict_reason'] or 'no reason'})"
        raise Failure(f"--expect {shown(given)}: its figures are {whose}: "
                      "no rate to expect")
    if about["drifted"]:
        # Time, not the disk, set its medians: as a drifted run is not
        # judged, it judges no other.
        raise Failure(f"--expect {shown(given)}: its figures drifted over "
                      "its run (its drift warning fired): no rate to expect")
    # A median of 0 is no rate to reach: that size is not judged.
    rates = {point["block_kib"]: point["read"]["median"]
             for point in points
             if point["read"] and point["read"]["median"] > 0}
    if not rates:
        raise Failure(f"--expect {shown(given)}: it holds no read figure: "
                      "no rate to expect")
    return {"from": given, "rate": None, "rates": rates}


def judged_points(points, expectation):
    """[(point, the rate expected there or None)] for every point judged:
    the largest block size that has a read for a number (the size the
    report's sentence speaks of), every size that has one for a saved
    result."""
    measured = [point for point in points if point.get("read")]
    if expectation["rates"] is None:
        return [(point, expectation["rate"]) for point in measured[-1:]]
    return [(point, expectation["rates"].get(point["block_kib"]))
            for point in measured]


def expected_at_largest(points, expectation):
    """The rate expected at the size the report's sentence speaks of, or
    None where the saved result has none there."""
    judged = judged_points(points, expectation)
    return judged[-1][1] if judged else None


def _sizes(rows):
    return ", ".join(f"{row['block_kib']} KiB" for row in rows)


def judgement(points, expectation, not_devices=None, drifted=False):
    """The exit status and its line, and every size's finding as the
    results keep it. `not_devices`: why the figures are not the device's
    (None where they are); `drifted`: whether the drift warning fired.
    A size is below where even its fastest run is more than 5 % short of
    the rate expected (short_of()); the run is below where any size is,
    cannot be judged where a size has no rate expected, and at the rate
    otherwise. Figures that are not the device's, or drifted, are judged
    at no size."""
    rows = []
    for point, expected in judged_points(points, expectation):
        figure = point["read"]
        rows.append({
            "block_kib": point["block_kib"], "expected_mib_s": expected,
            "median_mib_s": figure["median"],
            "fastest_mib_s": figure["median"] if figure.get("max") is None
            else figure["max"],
            "judged": None if expected is None
            else "below" if short_of(figure, expected) else "at or above"})
    below = [row for row in rows if row["judged"] == "below"]
    unknown = [row for row in rows if row["judged"] is None]
    if not_devices:
        status, said = CANNOT_JUDGE, f"cannot judge: {not_devices}"
    elif drifted:
        status, said = CANNOT_JUDGE, ("cannot judge: the figures drifted "
                                      "over the run (the warning above)")
    elif not rows:
        status, said = CANNOT_JUDGE, "cannot judge: no read was measured"
    elif below:
        worst = min(below, key=lambda row: row["fastest_mib_s"] /
                    row["expected_mib_s"])
        status, said = BELOW, (
            f"below at {_sizes(below)}: at {worst['block_kib']} KiB even "
            f"the fastest run, {rate(worst['fastest_mib_s'])} MiB/s, is "
            f"under {WITHIN * 100:.0f} % of the "
            f"{rate(worst['expected_mib_s'])} MiB/s expected")
    elif unknown:
        status, said = CANNOT_JUDGE, (
            f"cannot judge at {_sizes(unknown)}: the saved result has no "
            "read figure there")
    else:
        status, said = AT_RATE, (
            f"at or above the rate expected at {_sizes(rows)} (the fastest "
            f"run {WITHIN * 100:.0f} % of it or more)")
    if not_devices or drifted:
        for row in rows:
            row["judged"] = None
    return status, f"--expect: {said}: exit status {status}", rows
