"""The independent timings a figure of the tool or the sweep is judged by:
a plain dd over the same target in the same run, the page cache dropped
before each, the way root drops it, with nothing of the code it judges."""

import collections
import errno
import os
import re
import stat
import statistics
import subprocess
import time

from ravelmark_bench.rig import LARGEST_REQUEST, configured_mib_s

from support import MIB, SPAN

# How far a figure may stray from an independent timing of the same target.
TOLERANCE = 0.05
DROP_CACHES = "/proc/sys/vm/drop_caches"


def drop_page_cache(target):
    """The next read of `target` reads its device: as root, the whole
    system's clean pages are dropped once the dirty pages of `target` are
    written back (its fsync, which the kernel hands down each loop device
    to the file under it); a user can drop the pages of `target` alone.
    Only the target's own dirty pages are written back: a whole-system
    sync would also start the write-back of whatever else is being written
    (a second CI run's -rw pass beside this one, whose writes then overlap
    its reads on a rig that times reads and writes apart)."""
    fd = os.open(target, os.O_RDONLY | os.O_CLOEXEC)
    try:
        if os.geteuid() != 0:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            return
        try:
            os.fsync(fd)
        except OSError as e:
            # Nothing of such a file is ever dirty (a pipe, /dev/zero).
            if e.errno not in (errno.EINVAL, errno.EROFS):
                raise
    finally:
        os.close(fd)
    with open(DROP_CACHES, "w") as f:
        f.write("1")


def dd_read_rate(target, kib=1024, prefix=()):
    """The rate in MiB/s at which a plain dd reads the first 100 MiB of
    `target` (or all it has) in blocks of `kib` KiB, the page cache dropped
    first: an independent timing of the target, to judge a figure of the
    same run by. The time is the whole dd process's, as this side's clock
    sees it. `prefix` runs dd (the strace the pass it judges runs under).
    The block size is the pass's: the start each pass pays under a file in
    layers differs with it (two loop devices deep, on an idle machine, 40
    MiB/s for 64 KiB reads, 37 for 1 MiB)."""
    return _dd_rate(target, ["of=/dev/null"], "read", kib, prefix)


def dd_rewrite_rate(target, kib=1024, prefix=()):
    """The rate in MiB/s at which a plain dd reads each block of `kib` KiB
    of the first 100 MiB of `target` and writes it back in place, flushed
    to the device before it ends (conv=fdatasync), timed as dd_read_rate()
    times a read."""
    return _dd_rate(target, [f"of={target}", "conv=notrunc,fdatasync"],
                    "rewrite", kib, prefix)


def _dd_rate(target, arguments, what, kib, prefix):
    drop_page_cache(target)
    start = time.monotonic()
    done = subprocess.run([*prefix, "dd", f"if={target}", f"bs={kib}K",
                           f"count={SPAN // (kib * 1024)}", "iflag=fullblock",
                           *arguments],
                          stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=dict(os.environ, LC_ALL="C"))
    elapsed = time.monotonic() - start
    copied = re.search(r"^(\d+) bytes", done.stderr, re.M)
    if done.returncode != 0 or not copied or int(copied.group(1)) == 0:
        raise AssertionError(f"dd cannot {what} {target}: "
                             f"{' '.join(done.stderr.split())}")
    return int(copied.group(1)) / MIB / elapsed


def check_rate(figure, oracles, rate, what, shown=""):
    """Fails unless `figure` lies within TOLERANCE of the median of
    `oracles`, dd_read_rate's timings of the same target in the same run,
    taken around it (or above them, no faster than the rig can read): a slow rig or a busy machine slows both alike. Where dd
    itself reads below half the configured `rate`, the rig is at fault,
    not the figure, and the failure says so (`rate` None: a rewrite, which
    moves each byte twice, has no such floor). `shown` follows the
    failure's first line: what the run needs to be understood."""
    oracle = statistics.median(oracles)
    timings = ", ".join(f"{o:.2f}" for o in oracles)
    set_to = ""
    if rate is not None:
        configured = configured_mib_s(rate)
        set_to = f" (set to {configured:.2f})"
        if oracle < configured / 2:
            raise AssertionError(
                f"the rig is off, not the tool: dd read {what} at {timings} "
                f"MiB/s, set to {configured:.2f} ({figure:.2f} measured)"
                + shown)
    if not _near(figure, oracles, rate):
        raise AssertionError(
            f"{what}: {figure:.2f} MiB/s, where dd read the same target at "
            f"{timings} MiB/s in the same run{set_to}" + shown)


# What a measure() of beside_dd() gives: {block size in KiB: the figure to
# judge at it}, the text that shows each pass it ran (its figure and its
# process's time), and whatever the case goes on to check.
Timed = collections.namedtuple("Timed", "figures shown result",
                               defaults=("", None))
# How often beside_dd() measures a pass the rig did not hold steady over,
# and check_beside_dd() one whose figure strayed from dd's around it: a
# median of five outvotes two passes of the rig's other mode.
TRIES = 5


def _beside(measure, target, sizes, oracle, prefix, tries):
    """One try of beside_dd(): measure(before) between two of `oracle`'s
    timings at each size; its Timed, {kib: dd's timings around it}, and
    whether those agreed within TOLERANCE. Appends the text that shows the
    try (each pass, dd's timings, the machine's load) to `tries`."""
    before = {kib: oracle(target, kib, prefix) for kib in sizes}
    started = time.monotonic()
    timed = measure(before)
    seconds = time.monotonic() - started
    after = {kib: oracle(target, kib, prefix) for kib in sizes}
    readings = {kib: [before[kib], after[kib]] for kib in sizes}
    load = " ".join(f"{n:.2f}" for n in os.getloadavg())
    tries.append(
        f"try {len(tries) + 1}: dd "
        + "; ".join(f"{kib} KiB {a:.2f} then {b:.2f} MiB/s"
                    for kib, (a, b) in readings.items())
        + f"; measured in {seconds:.3f} s: "
        + ", ".join(f"{kib} KiB {figure:.2f} MiB/s"
                    for kib, figure in timed.figures.items())
        + f"; load {load}" + (f"\n{timed.shown}" if timed.shown else ""))
    steady = all(max(pair) / min(pair) - 1 <= TOLERANCE
                 for pair in readings.values())
    return timed, readings, steady


def _unsteady(what, tries, target, disk):
    return AssertionError(
        f"{what}: the rig did not hold steady over any of {TRIES} tries: dd's "
        f"timings before and after each differ by more than "
        f"{TOLERANCE * 100:.0f} %" + _shown(tries, target, disk))


def beside_dd(measure, target, what, sizes=(1024,), oracle=dd_read_rate,
              prefix=(), disk=None):
    """Runs measure(before) between two of `oracle`'s timings (dd_read_rate
    or dd_rewrite_rate) of `target` at each block size of `sizes`, under
    the `prefix` the pass runs under, so that the pass is judged by the rig
    as it was right then; `before` is {kib: dd's rate before}. Where dd's
    timings before and after a pass differ by more than TOLERANCE, the rig
    did not hold steady over it, and the pass is measured again, TRIES
    times at most; a rig that never held steady fails the case, saying so.
    Returns measure()'s Timed, {kib: dd's timings around it}, and the text
    that shows every try (each pass, dd's timings, the machine's load) and
    the rig's log: nbdkit's messages of `disk`, the nbd file under
    `target` where not given."""
    tries = []
    for _ in range(TRIES):
        timed, readings, steady = _beside(measure, target, sizes, oracle,
                                          prefix, tries)
        if steady:
            return timed, readings, _shown(tries, target, disk)
    raise _unsteady(what, tries, target, disk)


def check_beside_dd(measure, target, rate, what, sizes=(1024,),
                    oracle=dd_read_rate, prefix=(), disk=None):
    """measure(before) between dd's timings, as beside_dd() runs it, and
    check_rate() of its figures against them; the last Timed's result.

    The rig hands its bytes to one reader after the next at rates in two
    modes some 7 % apart, whoever reads (dd, the tool, a loop of pread):
    a pass may stray from dd's timings around it while they agree, and dd's
    two may disagree while the pass lies with one of them. So where a
    figure strays by more than TOLERANCE, or dd's timings around it
    disagree by more, the pass is measured again beside dd, TRIES times in
    all at most, and what is judged is the median of every try's figure
    against the median of every dd timing around them: a pass or two of
    the other mode are outvoted, while a tool whose figures are wrong is
    wrong in every try. A lone try is judged only where dd's two agreed;
    where no try's did, a failure says that the rig did not hold steady."""
    tries, done, held = [], [], False
    for _ in range(TRIES):
        timed, readings, steady = _beside(measure, target, sizes, oracle,
                                          prefix, tries)
        done.append((timed, readings))
        held = held or steady
        if (steady or len(done) > 1) and \
                all(_near(figure, oracles, rate)
                    for figure, oracles in _judged(done).values()):
            break
    else:
        if not held:
            raise _unsteady(what, tries, target, disk)
    shown = _shown(tries, target, disk)
    if len(done) > 1:
        shown = (f"\nthe median of {len(done)} tries' figures judged "
                 "against the median of dd's timings around them" + shown)
    for kib, (figure, oracles) in _judged(done).items():
        check_rate(figure, oracles, rate, f"{what}, {kib} KiB", shown)
    return done[-1][0].result


def _judged(done):
    """{kib: (the median of the tries' figures at kib, every dd timing
    around them)}."""
    return {kib: (statistics.median(timed.figures[kib] for timed, _ in done),
                  [r for _, readings in done for r in readings[kib]])
            for kib in done[0][0].figures}


def _near(figure, oracles, rate=None):
    """Whether `figure` lies within TOLERANCE of the median of `oracles`,
    or above it but no faster than the rig set to `rate` reads at all:
    on two cores dd read a loop device over a loop device at 38.1 to 38.9
    MiB/s in five tries where the tool's passes ran at the rig's 40 MiB/s
    and the bucket's start (40.17 to 40.58), a figure no tool could exceed
    but dd did not reach."""
    oracle = statistics.median(oracles)
    if abs(figure / oracle - 1) <= TOLERANCE:
        return True
    return rate is not None and oracle < figure <= _ceiling(rate)


def _ceiling(rate):
    """The fastest a 100 MiB pass of the rig set to `rate` reads: the
    rate, with the rate filter's bucket (one and a half of the largest
    request, rig.rate_limited) let through at once, and 1 % for the
    clocks."""
    return configured_mib_s(rate) * SPAN / (SPAN - 1.5 * LARGEST_REQUEST) \
        * 1.01


def _shown(tries, target, disk):
    """Every try of beside_dd() and the rig's log, as lines that follow a
    failure's first."""
    if disk is None:
        disk = nbd_file_under(target)
    log = "no nbd file under the target: no rig log"
    if disk is not None:
        path = os.path.join(os.path.dirname(os.path.dirname(disk)),
                            "nbdfuse.log")
        text = _read_text(path)
        log = (f"the rig's log ({path}): "
               + ("not there" if text is None else text.strip() or "empty"))
    return "".join(f"\n{line}" for line in tries) + f"\n{log}"


# A stack deeper than this is none the rig makes.
DEEPEST = 8


def nbd_file_under(target):
    """The rig's nbd file (…/mnt/nbd) that `target` lies on, followed down
    by device numbers: a file to the block device it is on, a partition to
    its disk, a loop device to its backing file. None where there is none."""
    path = os.path.realpath(target)
    for _ in range(DEEPEST):
        if path.endswith(f"{os.sep}mnt{os.sep}nbd"):
            return path
        try:
            status = os.stat(path)
        except OSError:
            return None
        number = status.st_rdev if stat.S_ISBLK(status.st_mode) \
            else status.st_dev
        device = os.path.realpath(
            f"/sys/dev/block/{os.major(number)}:{os.minor(number)}")
        if os.path.exists(os.path.join(device, "partition")):
            device = os.path.dirname(device)
        backing = _read_text(os.path.join(device, "loop", "backing_file"))
        if backing is None:
            return None
        path = backing.rstrip("\n")
    return None


def _read_text(path):
    """A file's text, or None where it is not there."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            return f.read()
    except OSError:
        return None
