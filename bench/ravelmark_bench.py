"""What the sweep and compare share at run time, installed with the sweep:
the span, a cached scratch file, dropping a target's cached pages before a
pass, ravelmark's own figure read from what it prints, and the entry every
script runs through (one-line errors, signals that clean up)."""

import argparse
import contextlib
import csv
import io
import json
import math
import os
import re
import secrets
import shutil
import signal
import stat
import statistics
import subprocess
import sys
import tempfile

SPAN = 104857600
MIB = 1048576
# Cached pages of the span that a pass may find and still give the device's
# figure: 1 MiB of 100 MiB moves a rate by 1 % at most.
NEGLIGIBLE_BYTES = SPAN // 100


class Failure(Exception):
    """A tool did not run as it should: the benchmark stops."""


class Interrupted(BaseException):
    """A signal that ends the run; raised where the script is, so that every
    context manager on the way out cleans up what it made."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def one_line(text):
    return " ".join(str(text).split())


def shown(text):
    """A name as it is, for a terminal, a chart or a message: bytes that are
    not UTF-8 (which Python keeps as surrogates) become U+FFFD, and every
    character a terminal or a reader would act on rather than show (control
    characters, line and paragraph separators, bidirectional overrides) is
    written as Python writes it in a string's repr, so that a name can
    neither retitle a terminal nor forge a line. Showing a shown name again
    changes nothing."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    else:
        text = os.fsencode(str(text)).decode("utf-8", "replace")
    return "".join(c if c.isprintable() or c == " " else repr(c)[1:-1]
                   for c in text)


def times(count):
    return "once" if count == 1 else f"{count} times"


def progress(text):
    """A line on standard error while a long run goes on."""
    print(text, file=sys.stderr, flush=True)


# Set when standard output went away (a closed pipe): the run goes on, its
# results are written, and the end says so.
_stdout_lost = []


def say(text=""):
    """A line of the run's report on standard output. A reader that went
    away costs the report, never the results."""
    if _stdout_lost:
        return
    try:
        print(text, flush=True)
    except OSError as e:
        _stdout_lost.append(e.strerror or str(e))
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


class Parser(argparse.ArgumentParser):
    """argparse whose usage errors are one line and exit status 2."""

    def error(self, message):
        print(f"{self.prog}: {shown(one_line(message))} (see --help)",
              file=sys.stderr)
        sys.exit(2)


BLOCK_SIZES_KIB = [d for d in range(1, 102401) if 102400 % d == 0]


def positive(text):
    """An argparse type: a whole number of at least 1."""
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a whole number of at least 1")
    return int(text)


def block_sizes(text):
    """An argparse type: block sizes in KiB that ravelmark takes, sorted."""
    sizes = []
    for part in text.split(","):
        if not part.isdigit() or int(part) not in BLOCK_SIZES_KIB:
            raise argparse.ArgumentTypeError(
                f"{part!r} in {text!r} is not a block size ravelmark takes "
                "(KiB, a divisor of 102400: 1, 2, 4, 5, 8, ... 102400)")
        sizes.append(int(part))
    return sorted(set(sizes))


def existing(text):
    """An argparse type: a path that exists, made absolute (ravelmark would
    read a relative name as a drive letter)."""
    if not os.path.exists(text):
        raise argparse.ArgumentTypeError(f"{shown(text)!r} does not exist")
    return os.path.abspath(text)


SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _interrupted(signum, _frame):
    # Once: the cleanup that follows is not to be cut short by a second one.
    for number in SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    raise Interrupted(signum)


def entry(main):
    """Runs main() as a script's whole life: SIGINT, SIGTERM and SIGHUP
    unwind it as an exception (every child group ended, the rig and the
    scratch files removed on the way) and end it with 128 + the signal; a
    failure is one line on standard error and exit status 1, and so is a
    standard output that went away (the results are written all the same).
    Usage errors are the Parser's."""
    prog = os.path.basename(sys.argv[0])
    for number in SIGNALS:
        signal.signal(number, _interrupted)
    try:
        status = main()
        say_flushed()
        if _stdout_lost:
            raise Failure(f"cannot write to standard output "
                          f"({_stdout_lost[0]}): only its report is lost")
    except Interrupted as interruption:
        name = signal.Signals(interruption.signum).name
        print(f"{prog}: stopped by {name}; removed what it had set up",
              file=sys.stderr)
        status = 128 + interruption.signum
    except KeyboardInterrupt:
        # Before the handlers were in place.
        status = 128 + signal.SIGINT
    except (Failure, OSError) as failure:
        print(f"{prog}: {shown(one_line(failure))}", file=sys.stderr)
        status = 1
    sys.exit(status)


def say_flushed():
    try:
        sys.stdout.flush()
    except OSError as e:
        if not _stdout_lost:
            _stdout_lost.append(e.strerror or str(e))
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


@contextlib.contextmanager
def signals_deferred():
    """Holds SIGINT, SIGTERM and SIGHUP back while something is made that
    the code after it must know of to remove (a directory, a loop device, a
    server): one that comes meanwhile is raised when the block ends, once
    its caller holds what it made."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def end_group(child):
    """Ends a child started in a process group of its own, with everything
    it started there, and waits for it."""
    if child.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGTERM)
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
    # What the leader left behind in its group goes too.
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(child.pid, signal.SIGKILL)
    child.wait()


@contextlib.contextmanager
def child_group(command, **options):
    """A child in a process group of its own, so that a signal to this
    script (a terminal's Ctrl-C goes to its foreground group) reaches the
    child only through the script, which ends the whole group and waits for
    it before anything the child used is removed."""
    with signals_deferred():
        child = subprocess.Popen(command, process_group=0, **options)
    try:
        yield child
    finally:
        end_group(child)


def output_of(command):
    """The standard output and error of a measuring child (fio, dd, time,
    the tool), which must exit with 0."""
    with child_group(command, stdin=subprocess.DEVNULL,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        out, err = child.communicate()
    out = out.decode("utf-8", "replace")
    err = err.decode("utf-8", "replace")
    if child.returncode != 0:
        said = one_line(err or out) or "nothing"
        raise Failure(f"{shown(' '.join(command))} exited "
                      f"{child.returncode}: {shown(said)}")
    return out, err


def ravelmark_command(tool, target, kib, test_type):
    return [tool, target, test_type, "-b", str(kib)]


def ravelmark(tool, target, kib, test_type):
    """The rate ravelmark printed, in MiB/s."""
    command = ravelmark_command(tool, target, kib, test_type)
    out, _ = output_of(command)
    match = re.search(r"^test completed, speed: ([0-9.]+) mb/s$", out, re.M)
    if not match:
        raise Failure(f"{shown(' '.join(command))} printed "
                      f"{shown(one_line(out))!r}")
    return float(match.group(1))


@contextlib.contextmanager
def scratch_directory(prefix):
    """A private directory that goes, with what is in it, when the block
    ends, however it ends."""
    directory = None
    try:
        with signals_deferred():
            directory = tempfile.mkdtemp(prefix=prefix)
        yield directory
    finally:
        if directory is not None:
            shutil.rmtree(directory, ignore_errors=True)


@contextlib.contextmanager
def cached_file():
    """A 100 MiB file of random bytes, read once so that it is cached."""
    with scratch_directory("ravelmark-bench-") as scratch:
        path = os.path.join(scratch, "cached.img")
        with open(path, "wb") as f:
            for _ in range(SPAN // MIB):
                f.write(os.urandom(MIB))
        output_of(["cat", path])
        yield path


class ResultDirectory:
    """The directory results go to, held by a descriptor so that every file
    is made and renamed in the directory first opened. Each file is written
    whole under a name nobody can guess, made with O_EXCL|O_NOFOLLOW (a link
    planted there is never followed), given the mode the umask gives a new
    file, then renamed onto its final name, which replaces a link there
    rather than following it. A failed write leaves the earlier file."""

    def __init__(self, path):
        self.path = path
        os.makedirs(path, exist_ok=True)
        self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        # Made and removed now: a directory that takes no file stops the run
        # before it measures anything.
        self._remove(self._made(b""))

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _made(self, data):
        scratch = None
        try:
            with signals_deferred():
                for _ in range(100):
                    scratch = f".ravelmark-{secrets.token_hex(8)}.partial"
                    try:
                        fd = os.open(scratch, os.O_WRONLY | os.O_CREAT |
                                     os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                     0o666, dir_fd=self.fd)
                        break
                    except FileExistsError:
                        scratch = None
                else:
                    raise FileExistsError(f"no free scratch name in "
                                          f"{shown(self.path)}")
            with open(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            return scratch
        except BaseException:
            if scratch is not None:
                self._remove(scratch)
            raise

    def _remove(self, name):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(name, dir_fd=self.fd)

    def write(self, name, data):
        """`data` (bytes, or text written as UTF-8) as the file `name`."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        scratch = self._made(data)
        try:
            os.replace(scratch, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        except BaseException:
            self._remove(scratch)
            raise

    def remove(self, name):
        """Removes an earlier result that no longer matches; True if there
        was one."""
        try:
            os.unlink(name, dir_fd=self.fd)
        except FileNotFoundError:
            return False
        return True

    def shown(self, name):
        return shown(os.path.join(self.path, name))


CACHE_NOTE = ("a regular file, a device held open elsewhere (mounted, or "
              "open in another process) and a loop device's backing file "
              "keep their cached pages between passes; a block device that "
              "nothing else holds open loses them at its last close")


# A sweep's results: one point per block size, each with the figures of
# every run of each test type. The CSV is the plain table of COLUMNS; the
# JSON beside it holds everything (the context, the label, every run).

TEST_TYPES = [("-r", "read", "read (-r)"), ("-rw", "read_write",
                                            "read/write (-rw)")]
FORMAT = "ravelmark-sweep results 1"


def _figure(key, which):
    def value(point):
        figures = point.get(key)
        return None if figures is None else figures[which]
    return value


# (name, what it holds, its value in a point). A new column is one entry.
COLUMNS = [
    ("block_kib", "the block size, KiB", lambda point: point["block_kib"]),
    ("read_mib_s", "median rate of the -r runs, MiB/s",
     _figure("read", "median")),
    ("read_min", "slowest -r run, MiB/s", _figure("read", "min")),
    ("read_max", "fastest -r run, MiB/s", _figure("read", "max")),
    ("read_write_mib_s", "median rate of the -rw runs, MiB/s (empty with "
     "--read-only)", _figure("read_write", "median")),
    ("read_write_min", "slowest -rw run, MiB/s", _figure("read_write", "min")),
    ("read_write_max", "fastest -rw run, MiB/s", _figure("read_write", "max")),
    ("resident_kib", "most KiB of the span still cached after the drop "
     "before a pass (empty where nothing was dropped)",
     lambda point: point.get("resident_kib")),
]


def figures(runs):
    """The median, min and max of a point's runs, and the runs."""
    return {"median": statistics.median(runs), "min": min(runs),
            "max": max(runs), "every_run": list(runs)}


def csv_cell(value):
    """A number as the CSV holds it; text (never expected here) is quoted by
    the csv module and kept from starting a formula."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return f"{value:.1f}"
    text = str(value)
    return "'" + text if text[:1] in ("=", "+", "-", "@", "\t", "\r") \
        else text


def csv_table(points):
    """The CSV: one header row, then one row of numbers per block size."""
    table = io.StringIO()
    writer = csv.writer(table, lineterminator="\n", quoting=csv.QUOTE_MINIMAL)
    writer.writerow([name for name, _, _ in COLUMNS])
    for point in points:
        writer.writerow([csv_cell(value(point)) for _, _, value in COLUMNS])
    return table.getvalue()


def json_document(results):
    """The JSON beside the CSV: `results` (label, target, cache, context,
    points) with the format's name and the columns' meanings."""
    document = {"format": FORMAT}
    document.update(results)
    document["columns"] = {name: meaning for name, meaning, _ in COLUMNS}
    return json.dumps(document, indent=1, ensure_ascii=False,
                      allow_nan=False) + "\n"


# A saved sweep is a few KiB; anything much larger is not one.
LARGEST_SAVED = 16 * MIB


def _read_bounded(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise Failure(f"cannot read {shown(path)}: {e.strerror}")
    with open(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise Failure(f"{shown(path)} is not a regular file: not a "
                          "saved sweep")
        data = f.read(LARGEST_SAVED + 1)
    if len(data) > LARGEST_SAVED:
        raise Failure(f"{shown(path)} is larger than "
                      f"{LARGEST_SAVED // MIB} MiB: not a saved sweep")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise Failure(f"{shown(path)} is not text: not a saved sweep")


def _number(value, path, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not math.isfinite(value):
        raise Failure(f"{shown(path)}: {what} is {shown(repr(value))[:40]}, "
                      "not a finite number")
    return value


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
        kib = _number(point["block_kib"], path, f"point {index + 1}'s "
                      "block_kib")
        if kib <= 0:
            raise Failure(f"{shown(path)}: point {index + 1}'s block_kib is "
                          "not positive")
        entry_ = {"block_kib": kib}
        for _, key, _ in TEST_TYPES:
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
        point = {"block_kib": _parsed(cells.get("block_kib"), path,
                                      "block_kib")}
        for _, key, _ in TEST_TYPES:
            text_ = cells.get(f"{key}_mib_s", "")
            if text_ == "":
                point[key] = None
                continue
            median = _parsed(text_, path, f"{key}_mib_s")
            point[key] = {
                "median": median,
                "min": _parsed(cells.get(f"{key}_min") or text_, path,
                               f"{key}_min"),
                "max": _parsed(cells.get(f"{key}_max") or text_, path,
                               f"{key}_max")}
        found.append(point)
    if header is None:
        raise Failure(f"{shown(path)} is not a sweep's CSV (no block_kib "
                      "and read_mib_s columns)")
    runs = facts.get("runs")
    return {"label": facts.get("label"), "target": facts.get("target"),
            "runs": runs if isinstance(runs, int) else None,
            "verdict": None, "verdict_reason": None}, found


def _parsed(text, path, what):
    try:
        value = float(text)
    except (TypeError, ValueError):
        raise Failure(f"{shown(path)}: {what} is {shown(repr(text))[:40]}, "
                      "not a number")
    return _number(value, path, what)


def read_saved(path):
    """A saved sweep for --overlay: (label, target, runs, verdict,
    verdict_reason) and its points.
    Given X.csv, the X.json beside it where there is one; a CSV of before
    the JSON otherwise. Every bad input is a Failure of one line."""
    stem, extension = os.path.splitext(path)
    beside = stem + ".json"
    if extension != ".json" and os.path.exists(beside):
        path = beside
    text = _read_bounded(path)
    if path.endswith(".json") or text.lstrip().startswith("{"):
        try:
            document = json.loads(text, parse_constant=_rejected_constant)
        except ValueError as e:
            raise Failure(f"{shown(path)} is not a sweep's JSON: "
                          f"{shown(one_line(e))}")
        if not isinstance(document, dict) or \
                document.get("format") != FORMAT:
            raise Failure(f"{shown(path)} is not a sweep's JSON (no format "
                          f"{FORMAT!r})")
        runs = document.get("runs")
        about = {"label": document.get("label"),
                 "target": document.get("target"),
                 "runs": runs if isinstance(runs, int) and
                 not isinstance(runs, bool) else None}
        # Whose figures they are, as the sweep decided before its first
        # pass; a sweep saved before the verdict has none.
        for key in ("verdict", "verdict_reason"):
            value = document.get(key)
            about[key] = value if isinstance(value, str) else None
        points = _saved_points(document, path)
    else:
        about, points = _legacy_points(text, path)
    if not points:
        raise Failure(f"{shown(path)} holds no point: nothing to draw")
    return about, points
