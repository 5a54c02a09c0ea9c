"""drift() on constructed passes, in-process: what the figures over a run
say of time, in a table of runs whose truth is known."""

import random

import pytest

from ravelmark_bench.drift import drift

SIZES = [4, 64, 1024]
ROUNDS = 5
# Each size's own level, MiB/s: the block size's effect, which the drift
# must not take for time's.
LEVELS = {4: 300.0, 64: 900.0, 1024: 1500.0}
SECONDS_A_PASS = 2.0


def passes(rate, rounds=ROUNDS, sizes=SIZES):
    """A run's records, each round over every size in an order of its own,
    every pass SECONDS_A_PASS after the one before; `rate(number, round,
    kib)` its figure."""
    order = random.Random(7)
    records = []
    for round_ in range(1, rounds + 1):
        shuffled = list(sizes)
        order.shuffle(shuffled)
        for kib in shuffled:
            number = len(records) + 1
            records.append({
                "pass": number, "round": round_, "runner": "ravelmark",
                "block_kib": kib, "test_type": "-r",
                "started_s": (number - 1) * SECONDS_A_PASS,
                "mib_s": rate(number, round_, kib)})
    return records


def constant(number, round_, kib):
    return LEVELS[kib]


def equal(number, round_, kib):
    # A figure whose logarithm five times over does not average to itself
    # in floating point.
    return 2683.4


def noisy(number, round_, kib, _noise=random.Random(11)):
    return LEVELS[kib] * (1 + _noise.uniform(-0.03, 0.03))


def step_at(first):
    """30 % slower from pass `first` on, as a drive whose cache is full."""
    def rate(number, round_, kib):
        return LEVELS[kib] * (0.7 if number >= first else 1.0)
    return rate


def steady_fall(number, round_, kib):
    """1 % slower each pass, as a drive that heats up."""
    return LEVELS[kib] * 0.99 ** number


def chance(seed):
    """Noise of 2 % alone; over few passes its change can pass the spread
    within rounds, but not what the scatter gives once in a thousand."""
    noise = random.Random(seed)

    def rate(number, round_, kib):
        return LEVELS[kib] * (1 + noise.uniform(-0.02, 0.02))
    return rate


def one_wide_round(number, round_, kib):
    """Steady but for round 3, whose passes scatter by a fifth."""
    if round_ != 3:
        return LEVELS[kib]
    return LEVELS[kib] * {4: 0.8, 64: 1.2, 1024: 1.0}[kib]


# (the run, its rounds and sizes, whether it drifts, its first pass past
# the line, the sign of the change).
CASES = [
    (constant, ROUNDS, SIZES, False, None, 0),
    (equal, ROUNDS, SIZES, False, None, 0),
    (noisy, ROUNDS, SIZES, False, None, None),
    (chance(0), 2, [4, 64], False, None, None),
    (one_wide_round, ROUNDS, SIZES, False, None, None),
    (step_at(7), ROUNDS, SIZES, True, 7, -1),
    (step_at(5), ROUNDS, SIZES, True, 5, -1),
    (step_at(10), ROUNDS, SIZES, True, 10, -1),
    (step_at(5), 3, SIZES, True, 5, -1),
    (steady_fall, ROUNDS, SIZES, True, 7, -1),
]


@pytest.mark.parametrize("rate, rounds, sizes, drifted, first, sign", CASES,
                         ids=["constant", "equal figures", "noisy",
                              "two rounds of noise", "one wide round",
                              "step at a round's start",
                              "step within a round", "step at pass 10",
                              "step inside a small sweep", "steady fall"])
def test_drift(rate, rounds, sizes, drifted, first, sign):
    found = drift(passes(rate, rounds, sizes))
    assert found is not None
    assert found["drifted"] is drifted, found
    if sign == 0:
        assert found["change"] == 0, found
    elif sign is not None:
        assert found["change"] * sign > 0, found
    assert found["seconds"] == (rounds * len(sizes) - 1) * SECONDS_A_PASS
    if drifted:
        assert found["first_pass"]["pass"] == first, found
    else:
        assert found["first_pass"] is None, found


def test_a_step_is_told_by_its_size():
    """A 30 % step changes the figures by about 30 % from the first pass's
    start to the last one's; a steady 1 % a pass by about 1 - 0.99 ** 14."""
    step = drift(passes(step_at(7)))
    assert -0.45 < step["change"] < -0.2, step
    fall = drift(passes(steady_fall))
    assert fall["change"] == pytest.approx(0.99 ** 14 - 1, rel=0.02), fall


@pytest.mark.parametrize("records", [
    passes(constant, rounds=1),
    passes(constant, sizes=[4], rounds=5),
    [dict(record, mib_s=0.0) for record in passes(constant)],
    [dict(record, started_s=0.0) for record in passes(constant)],
    []], ids=["one round", "no round of two passes", "no figure above zero",
              "no time between passes", "no pass"])
def test_nothing_to_judge(records):
    assert drift(records) is None
