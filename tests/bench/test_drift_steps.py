"""A step in the rate inside a small sweep, judged in-process on sweeps
built here: how often one of each height is found at each size of sweep,
as ravelmark-sweep(1) says, and how often a steady sweep is warned of."""

import math
import random

import pytest

from ravelmark_bench.drift import drift
from ravelmark_bench.report import drift_warning

# Each pass's figure scatters by this much (its logarithm's standard
# deviation): a spread within a round of about 1 to 2 %, as the rig's
# and a quiet disk's passes give.
SCATTER = 0.01


def built_sweep(rng, sizes, runs, fall=0.0, at_pass=None):
    """Passes as the sweep records them: each round the sizes in an order
    of their own, each pass as long as 100 MiB at its rate takes, every
    size at a rate of its own; from `at_pass` on, every figure `fall`
    lower."""
    passes, started, number = [], 0.0, 0
    for round_ in range(1, runs + 1):
        for kib in rng.sample(sizes, len(sizes)):
            number += 1
            rate = 40.0 * (1 + 0.1 * sizes.index(kib))
            if at_pass is not None and number >= at_pass:
                rate *= 1 - fall
            mib_s = rate * math.exp(rng.gauss(0, SCATTER))
            passes.append({"pass": number, "round": round_,
                           "runner": "ravelmark", "block_kib": kib,
                           "test_type": "-r", "mib_s": mib_s,
                           "started_s": started})
            started += 100 / mib_s + 0.3
    return passes


def share_warned(sweeps, sizes, runs, fall, seed):
    """The share of `sweeps` built sweeps warned of, each with a step of
    `fall` at a pass drawn from the second round's first to the last
    round's first (a step may come anywhere from the second round on)."""
    rng = random.Random(seed)
    warned = 0
    for _ in range(sweeps):
        at_pass = rng.randint(len(sizes) + 1, len(sizes) * (runs - 1) + 1) \
            if fall else None
        found = drift(built_sweep(rng, sizes, runs, fall, at_pass))
        warned += bool(found and found["drifted"])
    return warned / sweeps


# (sizes, runs, the fall): the smallest sweeps the manual names for each
# height, each found in at least 95 of 100 sweeps.
FOUND = [
    ([64, 1024], 4, 0.3),
    ([64, 1024], 5, 0.2),
    ([64, 1024], 6, 0.1),
    ([4, 64, 1024], 4, 0.1),
    ([4, 64, 1024], 6, 0.05),
    ([1, 4, 64, 1024], 5, 0.05),
]


@pytest.mark.parametrize("sizes, runs, fall", FOUND,
                         ids=[f"{len(s)} sizes x {r} runs, {f:.0%} fall"
                              for s, r, f in FOUND])
def test_step_found(sizes, runs, fall):
    assert share_warned(300, sizes, runs, fall, seed=1) >= 0.95


# Steady sweeps: warned of about once in a thousand (the line's and the
# step's chances together), at most 4 in 1000 here.
STEADY = [([64, 1024], 4), ([4, 64, 1024], 4), ([4, 64, 1024], 5),
          ([1, 4, 64, 1024], 3)]


@pytest.mark.parametrize("sizes, runs", STEADY,
                         ids=[f"{len(s)} sizes x {r} runs" for s, r in STEADY])
def test_steady_sweep_seldom_warned(sizes, runs):
    assert share_warned(1000, sizes, runs, 0.0, seed=2) <= 0.004


def test_no_step_judged_without_rounds_on_both_sides():
    """Two rounds, or one pass a round: no round has rounds before and
    after it with two passes each, and a fall in the middle is no step."""
    rng = random.Random(3)
    two_rounds = drift(built_sweep(rng, [4, 64, 1024], 2, 0.5, 4))
    assert two_rounds["step"] is None, two_rounds
    one_size = drift(built_sweep(rng, [1024], 6, 0.5, 4))
    assert one_size is None, one_size


def test_step_named_where_it_came():
    """A rate a fifth of what it was from pass 4 of 8 (two sizes, four
    rounds), the case the line alone missed: the warning names pass 4 and
    says the figures fell by about 80 %."""
    figures = [80.6, 81.8, 80.6, 14.6, 14.6, 14.4, 14.4, 14.6]
    sizes = [64, 1024, 1024, 64, 64, 1024, 1024, 64]
    passes, started = [], 0.0
    for number, (mib_s, kib) in enumerate(zip(figures, sizes), 1):
        passes.append({"pass": number, "round": (number + 1) // 2,
                       "runner": "ravelmark", "block_kib": kib,
                       "test_type": "-r", "mib_s": mib_s,
                       "started_s": started})
        started += 100 / mib_s + 0.3
    found = drift(passes)
    assert found["drifted"] and found["step"]["found"], found
    assert found["first_pass"]["pass"] == 4, found
    assert abs(found["step"]["change"] + 0.82) < 0.01, found
    warning = drift_warning(found)
    assert warning.startswith("warning: the figures fell 82 % from pass 4 "
                              "(-r -b 64 KiB, "), warning
