"""How a pass is judged beside dd (support.oracles.check_beside_dd), run
in-process on figures given here: a stray pass, or one dd's timings
around disagree over, is measured again and outvoted; a figure wrong in
every try fails; a rig that never holds steady or reads below half its
rate fails saying so. And how dd's target is made cold: its own dirty
pages written back, through every loop device under it, and nobody
else's."""

import contextlib
import os

import pytest

from ravelmark_bench.drop import resident_bytes
from ravelmark_bench.rig import loop_device
from support import MIB
from support.needs import needs_loop_device
from support.oracles import TRIES, Timed, check_beside_dd, drop_page_cache

RATE = "320M"  # 40 MiB/s


def judged(tries):
    """check_beside_dd() over `tries`, each (dd before, the figure, dd
    after) at 1024 KiB; what it returned, or its failure's text, and how
    many passes it measured."""
    readings = iter(r for before, _, after in tries for r in (before, after))
    figures = iter(enumerate([figure for _, figure, _ in tries], start=1))
    measured = []

    def measure(before):
        number, figure = next(figures)
        measured.append(number)
        return Timed({1024: figure}, f"pass {number}", number)

    try:
        result = check_beside_dd(measure, "/dev/null", RATE, "the case",
                                 oracle=lambda *_: next(readings))
    except AssertionError as failure:
        return str(failure), len(measured)
    return result, len(measured)


@pytest.mark.parametrize("tries, passes, outcome", [
    # Within 5 % of dd's timings around it: judged at once.
    ([(38.0, 39.5, 38.8)], 1, 1),
    # A stray pass (36.3 beside 38.04 and 38.82), then one that agrees:
    # the median of the two (37.75) is within 5 % of dd's four.
    ([(38.04, 36.3, 38.82), (38.9, 39.2, 38.9)], 2, 2),
    # Three of five low: their median is low, and fails.
    ([(38.04, 36.3, 38.82), (38.0, 36.0, 38.2), (38.1, 36.2, 38.3)]
     + [(38.9, 39.0, 38.9)] * 2, 5, "the case, 1024 KiB: 36.30 MiB/s"),
    # dd's two disagree: measured again before anything is judged, and
    # the figure of the unsteady try outvoted.
    ([(38.0, 60.0, 30.0), (38.9, 39.1, 38.9), (38.9, 39.0, 38.9)], 3, 3),
    # One dd timing far off (48.0) moves the mean of dd's timings, not
    # their median: judged at the third try.
    ([(39.0, 37.0, 39.0), (48.0, 37.0, 38.6), (38.4, 37.1, 38.4)], 3, 3),
    # A lone try dd disagrees over is not judged, even where the figure
    # lies between dd's two: the tries after show it high.
    ([(36.0, 38.0, 40.0)] + [(38.0, 46.0, 38.0)] * (TRIES - 1), TRIES,
     "the case, 1024 KiB: 46.00 MiB/s"),
    # dd's before in the other mode in every try, the passes with dd's
    # after (a two-core CI run): judged over two tries, and passes.
    ([(34.39, 37.21, 37.39), (34.68, 37.21, 37.59)], 2, 2),
    # A figure 20 % high in every try fails, over all of them.
    ([(38.9, 46.7, 38.9)] * TRIES, TRIES,
     "the case, 1024 KiB: 46.70 MiB/s, where dd read the same target at "
     + ", ".join(["38.90"] * 2 * TRIES) + " MiB/s in the same run (set to "
     f"40.00)\nthe median of {TRIES} tries' figures judged against the "
     "median of dd's"),
    # One stray try outvotes nothing when the others are wrong too.
    ([(38.9, 39.0, 38.9), (38.9, 46.7, 38.9)], 1, 1),
    ([(38.9, 46.7, 38.9), (38.9, 39.0, 38.9)] * 2 + [(38.9, 46.7, 38.9)],
     TRIES, "the case, 1024 KiB: 46.70 MiB/s"),
    # dd below the rig's rate in every try, the tool at it and the
    # bucket's start (a two-core CI run): no faster than the rig reads.
    ([(38.2, 40.54, 38.5)], 1, 1),
    # Faster than the rig reads at all (41.02 at the most) fails.
    ([(38.9, 41.5, 38.9)] * TRIES, TRIES,
     "the case, 1024 KiB: 41.50 MiB/s"),
    # dd's timings never agree: the rig, not the tool, and said so.
    ([(38.0, 28.0, 30.0)] * TRIES, TRIES,
     f"the case: the rig did not hold steady over any of {TRIES} tries"),
    # The rig reads below half its rate: its fault, whatever the figure.
    ([(15.0, 15.1, 15.0)], 1, "the rig is off, not the tool"),
])
def test_check_beside_dd(tries, passes, outcome):
    got, measured = judged(tries)
    assert measured == passes, got
    if isinstance(outcome, str):
        assert isinstance(got, str) and got.startswith(outcome), got
    else:
        assert got == outcome


def sectors_written(device):
    """The sectors written to `device` since it was made (its stat)."""
    name = os.path.basename(device)
    with open(f"/sys/block/{name}/stat") as f:
        return int(f.read().split()[6])


# What the case writes and checks: clear of the blocks at a device's start
# and end that a probe of a new device (udev's) reads into its cache.
DIRTIED = (8 * MIB, 4 * MIB)


@contextlib.contextmanager
def dirtied(device):
    """DIRTIED written into `device`'s cache and left there while the
    device is held open: at its last close the kernel writes a block
    device's pages back itself."""
    offset, length = DIRTIED
    fd = os.open(device, os.O_WRONLY | os.O_CLOEXEC)
    try:
        os.pwrite(fd, b"\x5a" * length, offset)
        yield
    finally:
        os.close(fd)


def cached(device):
    fd = os.open(device, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return resident_bytes(fd, [DIRTIED])
    finally:
        os.close(fd)


@needs_loop_device
def test_the_drop_writes_back_the_target_alone(scratch):
    # dd's target a loop device over a loop device, with dirty pages of
    # the case's writes; beside it a device of another run's, its own
    # writes still in its cache.
    images = []
    for name in ("under.img", "other.img"):
        images.append(os.path.join(scratch, name))
        with open(images[-1], "wb") as f:
            f.truncate(16 * MIB)
    with loop_device(images[0]) as under, loop_device(under) as target, \
            loop_device(images[1]) as other:
        with dirtied(target), dirtied(other):
            written = {device: sectors_written(device)
                       for device in (target, under, other)}
            drop_page_cache(target)
            # Written back through the layer under it, and both dropped.
            for device in (target, under):
                assert sectors_written(device) - written[device] >= \
                    DIRTIED[1] // 512, device
                assert cached(device) == 0, device
            # The other run's writes are still its own to flush.
            assert sectors_written(other) == written[other]
