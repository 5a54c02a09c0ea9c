"""The reader of saved results for an overlay: a sweep's JSON, or a CSV of
before the JSON with its leading # lines. Every bad input is a Failure of
one line."""

import contextlib
import csv
import errno
import io
import json
import math
import os
import re
import stat

from .columns import COMPARE_FORMAT, FORMAT, FORMATS, RUN_ID, TEST_TYPES
from .failures import Failure
from .result_directory import opened_directory, opened_file
from .text import one_line, shown
from .units import MIB

# A saved sweep is a few KiB; anything much larger is not one.
LARGEST_SAVED = 16 * MIB

# The disk's identity a sweep keeps in its device object, as texts, and its
# capacity; a sweep saved before them has none, read as None.
IDENTITY_TEXTS = ("model", "firmware", "serial")

# Each point's figures as read: the tool's, and the -rw runs' flushed ones
# where the sweep timed them (what reached the device).
SAVED_FIGURES = [key for _, key, _ in TEST_TYPES] + ["read_write_flushed"]

# Who measured, when and on what: the facts that tell runs apart, each None
# where the results do not give it as text (older results); the disk's
# identity in the device object groups them.
IDENTITY = ["hostname", "date", "disk"]

# A directory of results stands for the saved sweeps under it; a tree past
# these is not one of results, and would not fit in the memory the table
# of them takes.
MOST_SWEEPS = 20000
MOST_ENTRIES = 1000000


# A directory below the one given, opened by its parent's descriptor: never
# through a link in its place.
_BELOW = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def _walked(under, parts):
    """The directory `parts` (names, one a level) below the directory
    `under` open: `under` as the caller named it (through no link but
    root's or the caller's, opened_directory()), each name below it opened
    by its parent's descriptor with O_NOFOLLOW, so that a link put in the
    place of one after it was listed (as root, in another user's tree) is
    never followed. Returns its descriptor."""
    fd = opened_directory(os.path.abspath(under), make=False)
    try:
        for part in parts:
            inner = os.open(part, _BELOW, dir_fd=fd)
            os.close(fd)
            fd = inner
    except BaseException:
        os.close(fd)
        raise
    return fd


def _opened(path, under):
    """`path` open for reading: as named where `under` is None, through no
    link but root's or the caller's (opened_file()), else found below the
    directory `under` through no link (_walked())."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC
    if under is None:
        return opened_file(path, flags)
    *parts, name = os.path.relpath(path, under).split(os.sep)
    directory = _walked(under, parts)
    try:
        return os.open(name, flags | os.O_NOFOLLOW, dir_fd=directory)
    finally:
        os.close(directory)


def _read_bounded(path, under=None):
    try:
        fd = _opened(path, under)
    except OSError as e:
        if under is not None and e.errno in (errno.ELOOP, errno.ENOTDIR):
            raise Failure(f"cannot read {shown(path)}: a symbolic link, or "
                          "a file where a directory was, in its way below "
                          f"{shown(under)}: not followed")
        raise Failure(f"cannot read {shown(path)}: {e.strerror}")
    # Looked at before the descriptor is a file object: open() refuses a
    # directory's with a message of its own.
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise Failure(f"{shown(path)} is not a regular file: not a saved "
                      "sweep")
    with open(fd, "rb") as f:
        data = f.read(LARGEST_SAVED + 1)
    if len(data) > LARGEST_SAVED:
        raise Failure(f"{shown(path)} is larger than "
                      f"{LARGEST_SAVED // MIB} MiB: not a saved sweep")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise Failure(f"{shown(path)} is not text: not a saved sweep")


def finite(value):
    try:
        return math.isfinite(value)
    except OverflowError:
        # An integer beyond every float (10**400).
        return False


# Past any number a sweep holds (a rate of 10**12 MiB/s reads the span in
# a tenth of a nanosecond), and far enough inside the largest float that
# the medians, spreads and bounds of 20,000 sweeps' figures stay finite:
# two figures near it have a median (their sum halved) past it.
LARGEST_NUMBER = 10 ** 12


def _number(value, path, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not finite(value):
        raise Failure(f"{shown(path)}: {what} is {shown(repr(value))[:40]}, "
                      "not a finite number")
    if abs(value) > LARGEST_NUMBER:
        raise Failure(f"{shown(path)}: {what} is {shown(repr(value))[:40]}, "
                      f"past {LARGEST_NUMBER:.0e}: no number a sweep holds")
    return value


def _runs(value):
    """A saved sweep's run count, None where it says none a sweep takes (a
    flag, 0): unknown, as for a sweep that does not say it."""
    return value if isinstance(value, int) and \
        not isinstance(value, bool) and value >= 1 else None


def _block_size(kib, path, what):
    """A block size read from a saved sweep: above 0, as the chart's
    logarithmic axis needs, whichever reader read it."""
    if kib <= 0:
        raise Failure(f"{shown(path)}: {what} is not positive")
    return kib


def _rejected_constant(name):
    raise ValueError(f"{name} is not a number a sweep holds")


def _saved_points(document, path):
    points = document.get("points")
    if not isinstance(points, list):
        raise Failure(f"{shown(path)} has no list of points: not a sweep's "
                      "JSON")
    found = []
    for index, point in enumerate(points):
        if not isinstance(point, dict) or "block_kib" not in point:
            raise Failure(f"{shown(path)}: point {index + 1} has no "
                          "block_kib")
        kib = _block_size(_number(point["block_kib"], path,
                                  f"point {index + 1}'s block_kib"),
                          path, f"point {index + 1}'s block_kib")
        entry_ = {"block_kib": kib}
        for key in SAVED_FIGURES:
            given = point.get(key)
            if given is None:
                entry_[key] = None
                continue
            if not isinstance(given, dict):
                raise Failure(f"{shown(path)}: point {index + 1}'s {key} is "
                              "not an object")
            entry_[key] = {which: _number(given.get(which), path,
                                          f"point {index + 1}'s {key} "
                                          f"{which}")
                           for which in ("median", "min", "max")}
        found.append(entry_)
    return found


def _legacy_points(text, path):
    """A sweep saved before the JSON: `# key: value` lines (the value in
    JSON), then the CSV. Read with the csv module, row by row."""
    facts = {}
    rows = csv.reader(io.StringIO(text, newline=""))
    header = None
    found = []
    for row in rows:
        if header is None and row and row[0].startswith("#"):
            line = ",".join(row)
            key, colon, value = line[1:].strip().partition(": ")
            if colon:
                with contextlib.suppress(ValueError):
                    facts[key] = json.loads(value)
            continue
        if header is None:
            header = row
            if "block_kib" not in header or "read_mib_s" not in header:
                raise Failure(f"{shown(path)} is not a sweep's CSV (no "
                              "block_kib and read_mib_s columns)")
            continue
        if not row:
            continue
        cells = dict(zip(header, row))
        kib = _block_size(_parsed(cells.get("block_kib"), path,
                                  "block_kib"), path, "a block_kib")
        # The size the JSON would hold: 4, not the float reader's 4.0.
        point = {"block_kib": int(kib) if kib.is_integer() else kib}
        for _, key, _ in TEST_TYPES:
            text_ = cells.get(f"{key}_mib_s", "")
            if text_ == "":
                point[key] = None
                continue
            # The oldest CSVs kept the median alone: their min and max stay
            # None, a spread not known, rather than the median's none.
            point[key] = {"median": _parsed(text_, path, f"{key}_mib_s")}
            for which in ("min", "max"):
                given = cells.get(f"{key}_{which}", "")
                point[key][which] = None if given == "" else \
                    _parsed(given, path, f"{key}_{which}")
        found.append(point)
    if header is None:
        raise Failure(f"{shown(path)} is not a sweep's CSV (no block_kib "
                      "and read_mib_s columns)")
    runs = facts.get("runs")
    about = {"label": facts.get("label"), "target": facts.get("target"),
             "runs": _runs(runs), "complete": True,
             "verdict": None, "verdict_reason": None, "drifted": False}
    about.update((key, None) for key in IDENTITY)
    about["device"] = _identity({})
    return about, found


def _identity(device):
    """The disk's identity in a saved sweep's device object: each text a
    string or None, the capacity a whole number of bytes or None."""
    if not isinstance(device, dict):
        device = {}
    identity = {key: device.get(key) if isinstance(device.get(key), str)
                else None for key in IDENTITY_TEXTS}
    capacity = device.get("capacity_bytes")
    identity["capacity_bytes"] = capacity if isinstance(capacity, int) and \
        not isinstance(capacity, bool) and capacity >= 0 else None
    return identity


def _parsed(text, path, what):
    try:
        value = float(text)
    except (TypeError, ValueError):
        raise Failure(f"{shown(path)}: {what} is {shown(repr(text))[:40]}, "
                      "not a number")
    return _number(value, path, what)


def read_saved(path, under=None):
    """A saved sweep for --overlay: (label, target, runs, verdict,
    verdict_reason, whether its drift warning fired, IDENTITY's facts, and
    the disk's identity as device: model, firmware, serial, capacity_bytes;
    None where a sweep saved before them has none) and its points (a
    figure's min and max None where an older CSV kept its median alone).
    Given X.csv, the X.json beside it where there is one; a CSV of before
    the JSON otherwise. Found under the directory `under` (saved_sweeps()),
    neither is read through a link below it. Every bad input is a Failure
    of one line, whatever the parsers raise on it (a nesting past their
    depth, a field past the csv module's limit)."""
    try:
        return _read_saved(path, under)
    except RecursionError:
        raise Failure(f"{shown(path)} is nested too deep: not a saved "
                      "sweep")
    except csv.Error as e:
        raise Failure(f"{shown(path)} is not a sweep's CSV: "
                      f"{shown(one_line(e))}")


def _read_saved(path, under):
    stem, extension = os.path.splitext(path)
    beside = stem + ".json"
    # Below a directory given, a link at the JSON's name is refused when it
    # is read, never taken for no JSON.
    if extension != ".json" and (os.path.exists(beside) if under is None
                                 else os.path.lexists(beside)):
        path = beside
    text = _read_bounded(path, under)
    if path.endswith(".json") or text.lstrip().startswith("{"):
        try:
            document = json.loads(text, parse_constant=_rejected_constant)
        except ValueError as e:
            raise Failure(f"{shown(path)} is not a sweep's JSON: "
                          f"{shown(one_line(e))}")
        if isinstance(document, dict) and \
                document.get("format") == COMPARE_FORMAT:
            # Its few sizes across tools and targets are a table, not a
            # curve.
            raise Failure(f"{shown(path)} holds a comparison's results, "
                          "not a sweep's: --overlay draws sweeps")
        if not isinstance(document, dict) or \
                document.get("format") not in FORMATS:
            raise Failure(f"{shown(path)} is not a sweep's JSON (no format "
                          f"{FORMAT!r})")
        _one_run(document, path, stem + ".csv", under)
        runs = document.get("runs")
        about = {"label": document.get("label"),
                 "target": document.get("target"),
                 "runs": _runs(runs),
                 "complete": document.get("complete") is not False}
        # Whose figures they are, as the sweep decided before its first
        # pass (a sweep saved before the verdict has none), and who took
        # them, when, of which disk.
        device = document.get("device")
        device = device if isinstance(device, dict) else {}
        given = {"hostname": document.get("hostname"),
                 "date": document.get("date"),
                 "disk": device.get("disk") or document.get("target")}
        for key in ("verdict", "verdict_reason"):
            given[key] = document.get(key)
        for key, value in given.items():
            about[key] = value if isinstance(value, str) else None
        about["device"] = _identity(device)
        drifted = document.get("drift")
        about["drifted"] = isinstance(drifted, dict) and \
            drifted.get("drifted") is True
        points = _saved_points(document, path)
    else:
        about, points = _legacy_points(text, path)
    texts = dict(about["device"], **about)
    for key in ["label", "target"]:
        # Read as they are (the other facts are None where not text): a
        # sweep writes them as text or null, and a name is made of them.
        if texts[key] is not None and not isinstance(texts[key], str):
            raise Failure(f"{shown(path)}: its {key} is not text: not a "
                          "sweep's")
    for key in ["label", "target", "verdict", "verdict_reason", *IDENTITY,
                *IDENTITY_TEXTS]:
        if isinstance(texts[key], str) and \
                re.search("[\ud800-\udfff]", texts[key]):
            # JSON can write half of a UTF-16 pair; a sweep never does.
            raise Failure(f"{shown(path)}: its {key} is not Unicode text (a "
                          "lone surrogate): not a sweep's")
    if not points:
        raise Failure(f"{shown(path)} holds no point: nothing to draw")
    return about, points


def _csv_run_ids(path, under):
    """The run ids a sweep's CSV holds (an empty set for one of before
    them), or None where there is no CSV."""
    try:
        text = _read_bounded(path, under)
    except Failure:
        return None
    rows = csv.reader(io.StringIO(text, newline=""))
    header = None
    found = set()
    for row in rows:
        if header is None:
            if row and not row[0].startswith("#"):
                header = row
            continue
        if row:
            found.add(dict(zip(header, row)).get(RUN_ID[0], ""))
    return found if RUN_ID[0] in (header or []) else set()


def _one_run(document, path, csv_path, under):
    """Failure where the CSV beside a sweep's JSON is of another run: a
    sweep that wrote one and not the other, or files copied together."""
    ids = _csv_run_ids(csv_path, under)
    if ids is None:
        return
    run_id = document.get(RUN_ID[0])
    wanted = set() if run_id is None else {str(run_id)}
    if ids != wanted:
        raise Failure(f"{shown(csv_path)} and {shown(path)} are of different "
                      "runs (their run_id differs): a mix of two sweeps' "
                      "results, not read")


def saved_sweeps(paths):
    """The saved sweeps that `paths` name, each (its name, and the
    directory given that it was found under, or None: read_saved()'s
    `under`): a file as it is, a directory as every sweep.csv under it,
    found without following a link under it, in sorted order. A Failure of
    one line for a directory that holds none, or more than MOST_SWEEPS, or
    whose tree is past MOST_ENTRIES."""
    found = []
    for path in paths:
        try:
            # A link given is followed, as the caller named it; none under
            # it is.
            is_directory = stat.S_ISDIR(os.stat(path).st_mode)
        except OSError:
            # read_saved says why it cannot be read.
            is_directory = False
        if not is_directory:
            found.append((path, None))
            continue
        under = _sweeps_under(path)
        if not under:
            raise Failure(f"{shown(path)} holds no saved sweep (no "
                          "sweep.csv under it)")
        found += [(name, path) for name in under]
        if len(found) > MOST_SWEEPS:
            break
    if len(found) > MOST_SWEEPS:
        raise Failure(f"more than {MOST_SWEEPS} saved sweeps given: more "
                      "than one table compares")
    return found


def _sweeps_under(top):
    found = []
    looked_at = 0
    # Depth first, each directory opened by its parent's descriptor, held
    # while the tree under it is walked: one swapped for a link once its
    # parent was listed is refused, not followed, and each is opened once.
    held = []
    try:
        held.append([[], _walked(top, []), None])
        while held:
            parts, fd, inner = held[-1]
            if inner is None:
                try:
                    with os.scandir(fd) as listing:
                        entries = list(listing)
                except OSError as e:
                    raise Failure(f"cannot read the directory "
                                  f"{shown(os.path.join(top, *parts))}: "
                                  f"{e.strerror}")
                looked_at += len(entries)
                if looked_at > MOST_ENTRIES:
                    raise Failure(f"{shown(top)} holds more than "
                                  f"{MOST_ENTRIES} entries: not a directory "
                                  "of saved sweeps")
                inner = held[-1][2] = []
                for entry_ in entries:
                    # Neither test follows a link: a link to a directory
                    # could lead back up the tree, and one to a file is
                    # another's result.
                    if entry_.is_dir(follow_symlinks=False):
                        inner.append(entry_.name)
                    elif entry_.name == "sweep.csv" and \
                            entry_.is_file(follow_symlinks=False):
                        found.append(os.path.join(top, *parts, entry_.name))
                        if len(found) > MOST_SWEEPS:
                            return found
            if not inner:
                os.close(held.pop()[1])
                continue
            name = inner.pop()
            try:
                below = os.open(name, _BELOW, dir_fd=fd)
            except OSError as e:
                raise Failure(f"cannot read the directory "
                              f"{shown(os.path.join(top, *parts, name))}: "
                              f"{e.strerror}")
            held.append([parts + [name], below, None])
    except OSError as e:
        raise Failure(f"cannot read the directory {shown(top)}: "
                      f"{e.strerror}")
    finally:
        for _, fd, _ in held:
            os.close(fd)
    return sorted(found, key=os.fsencode)
