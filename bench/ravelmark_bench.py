"""What the sweep and compare share at run time, installed with the sweep:
the entry every script runs through (its own environment and directory,
one-line errors, every signal ending every child first), the one place a
child is started and ended, the span and a cached scratch file,
ravelmark's own figure read from what it prints, the one result writer
(ResultDirectory), the results' columns, their CSV and JSON, and the reader
of saved sweeps for --overlay. Dropping a target's cached pages is
ravelmark_layers.py's."""

import argparse
import contextlib
import csv
import ctypes
import functools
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
import time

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
        text = as_text(str(text))
    return "".join(c if c.isprintable() or c == " " else repr(c)[1:-1]
                   for c in text)


def as_text(name):
    """A name as text: bytes that are not UTF-8 (which Python keeps as
    surrogates) become U+FFFD, and so does a lone surrogate that stands for
    no byte (JSON's "\\ud800"), which no encoding can write."""
    if isinstance(name, bytes):
        return name.decode("utf-8", "replace")
    name = "".join("\ufffd" if "\ud800" <= c < "\udc80" or
                   "\udd00" <= c <= "\udfff" else c for c in name)
    return os.fsencode(name).decode("utf-8", "replace")


def times(count):
    return "once" if count == 1 else f"{count} times"


# The streams whose reader went away (a closed pipe): the run goes on, its
# results are written, and it ends with status 1.
_lost = {}


def _write_line(stream, text):
    """A line on `stream`; a reader that went away costs the stream, never
    the run: the descriptor is pointed at /dev/null and the loss kept."""
    if stream.name in _lost:
        return
    try:
        print(text, file=stream, flush=True)
    except (OSError, ValueError) as e:
        _lost_stream(stream, e)


def _lost_stream(stream, error):
    reason = getattr(error, "strerror", None) or str(error)
    _lost.setdefault(stream.name, reason)
    with contextlib.suppress(OSError, ValueError):
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, stream.fileno())
        os.close(null)


def progress(text):
    """A line on standard error while a long run goes on."""
    _write_line(sys.stderr, text)


def say(text=""):
    """A line of the run's report on standard output."""
    _write_line(sys.stdout, text)


def complain(text):
    """The run's last line, on standard error, wherever that went."""
    with contextlib.suppress(OSError, ValueError):
        print(text, file=sys.stderr, flush=True)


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


def caller_path(text):
    """An argparse type: a path as the caller meant it, made absolute."""
    try:
        return from_caller(text)
    except Failure as failure:
        raise argparse.ArgumentTypeError(str(failure))


def existing(text):
    """An argparse type: a path that exists, made absolute (ravelmark would
    read a relative name as a drive letter)."""
    path = caller_path(text)
    if not os.path.exists(path):
        raise argparse.ArgumentTypeError(f"{shown(text)!r} does not exist")
    return path


def program(name):
    """The absolute path of a program named as the caller meant it (a name
    with a slash in it is the caller's directory's, one without is looked
    up in PATH), or None."""
    found = shutil.which(from_caller(name) if os.sep in name else name)
    return None if found is None else from_caller(found)


# Every signal that ends a process by default and that a handler can
# catch and return from: each ends the run as SIGINT does, every child and
# its descendants first. Left out: SIGKILL and SIGSTOP, which nothing
# catches (each child dies with the script by its parent-death signal);
# SIGPIPE, which the interpreter ignores so that a closed pipe is an error
# of the write (a lost reader costs a report, never the run); and the
# faults of the interpreter itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
# SIGTRAP, SIGSYS, SIGABRT), after which no Python code can run safely.
SIGNALS = tuple(
    [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1,
     signal.SIGUSR2, signal.SIGALRM, signal.SIGTERM, signal.SIGSTKFLT,
     signal.SIGXCPU, signal.SIGXFSZ, signal.SIGVTALRM, signal.SIGPROF,
     signal.SIGIO, signal.SIGPWR] +
    list(range(signal.SIGRTMIN, signal.SIGRTMAX + 1)))


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"SIGRTMIN+{number - signal.SIGRTMIN}"


def _interrupted(signum, _frame):
    # Once: the cleanup that follows is not to be cut short by a second one.
    for number in SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    raise Interrupted(signum)


_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


_subreaper = []


def _become_subreaper():
    """Orphans of the children (fio's job processes, say, when fio is ended
    first) are reparented to this script, not to init: they stay among its
    descendants, to be found and ended, and it reaps them."""
    if _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0:
        _subreaper.append(True)


# The run's own environment (see settle()), and the directory it was
# started in.
CALLER_DIRECTORY = None
_ENVIRONMENT = None


def from_caller(path):
    """A path as the caller meant it: a relative one is the caller's current
    directory's, since the run works in a directory of its own."""
    path = os.fsdecode(path)
    if os.path.isabs(path):
        return os.path.normpath(path)
    if CALLER_DIRECTORY is None:
        raise Failure(f"{shown(path)}: a relative name, and the current "
                      "directory cannot be found")
    return os.path.normpath(os.path.join(CALLER_DIRECTORY, path))


@contextlib.contextmanager
def settled():
    """The run's own environment, made before any plotting library is
    imported or any child started, and gone when the run ends: a private
    directory that is the working directory (no file found around, a
    matplotlibrc say, is read from where the caller stood) and holds
    matplotlib's configuration and cache (never the caller's HOME or XDG
    directories, which as root under `sudo -E` are another user's), an
    empty matplotlibrc of its own (matplotlib's defaults, whatever
    MATPLOTLIBRC names), and the C locale for every child, whose output is
    parsed in English."""
    global CALLER_DIRECTORY, _ENVIRONMENT
    try:
        CALLER_DIRECTORY = os.getcwd()
    except OSError:
        CALLER_DIRECTORY = None
    with scratch_directory("ravelmark-env-") as private:
        home = os.path.join(private, "home")
        os.mkdir(home, 0o700)
        rc = os.path.join(private, "matplotlibrc")
        with open(rc, "w"):
            pass
        environment = {key: value for key, value in os.environ.items()
                       if key != "LANGUAGE" and not key.startswith("LC_")}
        environment.update(
            LC_ALL="C", HOME=home, MPLCONFIGDIR=home, MATPLOTLIBRC=rc,
            XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home, XDG_DATA_HOME=home,
            XDG_STATE_HOME=home)
        os.environ.clear()
        os.environ.update(environment)
        _ENVIRONMENT = dict(environment)
        os.chdir(home)
        yield


def entry(main):
    """Runs main() as a script's whole life: every signal of SIGNALS unwinds
    it as an exception (every child and its descendants ended, the rig and
    the scratch files removed on the way) and ends it with 128 + the signal;
    a failure is one line on standard error and exit status 1, and so is a
    standard output or error that went away (the results are written all
    the same). Usage errors are the Parser's."""
    prog = os.path.basename(sys.argv[0])
    for number in SIGNALS:
        signal.signal(number, _interrupted)
    _become_subreaper()
    try:
        with settled():
            try:
                status = main()
                _flushed()
            finally:
                end_orphans()
        if _lost:
            name, reason = next(iter(_lost.items()))
            what = "standard output" if name == "<stdout>" \
                else "standard error"
            raise Failure(f"cannot write to {what} ({reason}): only its "
                          "report is lost")
    except Interrupted as interruption:
        complain(f"{prog}: stopped by {signal_name(interruption.signum)}; "
                 "removed what it had set up")
        status = 128 + interruption.signum
    except KeyboardInterrupt:
        # Before the handlers were in place.
        status = 128 + signal.SIGINT
    except (Failure, OSError) as failure:
        complain(f"{prog}: {shown(one_line(failure))}")
        status = 1
    except Exception as fault:  # a fault of the script's own: still one line
        complain(f"{prog}: internal error, {type(fault).__name__}: "
                 f"{shown(one_line(fault))[:200]}")
        status = 1
    sys.exit(status)


def _flushed():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError) as e:
            _lost_stream(stream, e)


@contextlib.contextmanager
def signals_deferred():
    """Holds the signals of SIGNALS back while something is made that the
    code after it must know of to remove (a directory, a loop device, a
    server): one that comes meanwhile is raised when the block ends, once
    its caller holds what it made."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def _in_the_child(parent):
    """Run in each child between fork and exec: it dies with this script
    (even by SIGKILL, which nothing here can catch), and takes none of the
    signals the script holds back while it starts one."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        # The script died before the call above took effect.
        os._exit(1)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def start(command, **options):
    """Every child of the scripts is started here: in the run's own
    environment and directory, killed with the script, with no signal held
    back. Call it where a signal is held back (signals_deferred), with
    whatever ends the child already armed: end_tree() ends it."""
    child = subprocess.Popen(
        command, env=_ENVIRONMENT, preexec_fn=functools.partial(
            _in_the_child, os.getpid()), **options)
    _tracked.add(child.pid)
    return child


def completed(command, **options):
    """subprocess.run through start(): the child's status and output; a
    signal that comes meanwhile ends it with its descendants first."""
    child = None
    try:
        with signals_deferred():
            child = start(command, stdin=subprocess.DEVNULL, **options)
        out, err = child.communicate()
    finally:
        if child is not None:
            end_tree(child)
    return subprocess.CompletedProcess(command, child.returncode, out, err)


def _children_of():
    """Each live process's parent, read from /proc: {pid: ppid}."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        # A zombie holds nothing; its parent reaps it.
        if fields[0] != b"Z":
            parents[int(name)] = int(fields[1])
    return parents


def descendants(pids, parents=None):
    """Every live process under any of `pids`, found by their parents."""
    parents = _children_of() if parents is None else parents
    found = set()
    edge = set(pids)
    while edge:
        edge = {child for child, parent in parents.items()
                if parent in edge and child not in found}
        found |= edge
    return found


def _stop_and_kill(pids):
    """Stops every process of `pids` and what they start meanwhile (a
    stopped process forks no more), then kills them all; returns them."""
    stopped = set()
    pids = set(pids)
    while pids - stopped:
        for pid in pids - stopped:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(pid, signal.SIGSTOP)
        stopped |= pids
        pids = stopped | descendants(stopped)
    for pid in stopped:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, signal.SIGKILL)
    return stopped


def _reap(pids):
    """Waits for each of `pids` that became this script's child (orphans
    reparented to the subreaper) and for the others to be gone."""
    for pid in pids:
        for _ in range(500):
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                done = pid if not os.path.exists(f"/proc/{pid}") or \
                    _children_of().get(pid) is None else 0
            if done:
                break
            time.sleep(0.01)


# The children start() made, each to be ended by end_tree(): any other
# child of this script is an orphan that it took in as the subreaper.
_tracked = set()


def end_tree(child):
    """Ends a child and every process under it, whatever group each is in
    (fio's job processes are in groups of their own), and waits for them,
    so that nothing of it still holds a file or device when the caller goes
    on to remove it. Not to be cut short by a signal: one that comes
    meanwhile is raised once it is done."""
    with signals_deferred():
        if child.poll() is None:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(child.pid, signal.SIGTERM)
            with contextlib.suppress(ProcessLookupError):
                child.send_signal(signal.SIGTERM)
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        # What is left under it, and what it left to this script.
        under = descendants([child.pid]) | _orphans()
        if child.poll() is None:
            under.add(child.pid)
        killed = _stop_and_kill(under)
        child.wait()
        _tracked.discard(child.pid)
        _reap(killed - {child.pid})


def _orphans():
    """Processes reparented to this script: none of its own children. A
    process that is no subreaper (a suite that uses the rig) takes in no
    orphans, and its other children are not the rig's to end."""
    if not _subreaper:
        return set()
    me = os.getpid()
    return {pid for pid, parent in _children_of().items()
            if parent == me and pid not in _tracked}


def end_orphans():
    """At the end of the run: whatever a child left behind goes too."""
    with contextlib.suppress(OSError):
        _reap(_stop_and_kill(_orphans()))


@contextlib.contextmanager
def child_group(command, **options):
    """A child in a process group of its own, so that a signal to this
    script (a terminal's Ctrl-C goes to its foreground group) reaches the
    child only through the script, which ends it with every process under
    it and waits for them before anything the child used is removed. The
    child is started where that end is already armed."""
    child = None
    try:
        with signals_deferred():
            child = start(command, process_group=0, **options)
        yield child
    finally:
        if child is not None:
            end_tree(child)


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

    def __init__(self, path, names=()):
        self.path = path
        refuse_foreign_links(path)
        os.makedirs(path, exist_ok=True)
        self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            # Made and removed now, and the final names looked at: a
            # directory that takes no file, or a directory in the place of
            # a result, stops the run before it measures anything.
            self._remove(self._made(b""))
            for name in names:
                try:
                    found = os.stat(name, dir_fd=self.fd,
                                    follow_symlinks=False)
                except FileNotFoundError:
                    continue
                if stat.S_ISDIR(found.st_mode):
                    raise Failure(f"{self.shown(name)} is a directory: "
                                  "the results cannot be written there")
        except BaseException:
            self.close()
            raise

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


def refuse_foreign_links(path):
    """Failure where a symbolic link along `path` (an absolute name) belongs
    to neither the caller nor root: as root, another user's link would send
    the results wherever that user chose, a directory only root may write
    say. Each link is followed, its own target checked the same way."""
    owners = {0, os.getuid(), os.geteuid()}
    pending = [part for part in path.split(os.sep) if part][::-1]
    here = os.sep
    followed = 0
    while pending:
        part = pending.pop()
        if part in (".", ""):
            continue
        if part == "..":
            here = os.path.dirname(here)
            continue
        step = os.path.join(here, part)
        try:
            found = os.lstat(step)
        except FileNotFoundError:
            return
        except OSError as e:
            raise Failure(f"cannot look at {shown(step)}: {e.strerror}")
        if not stat.S_ISLNK(found.st_mode):
            here = step
            continue
        if found.st_uid not in owners:
            raise Failure(f"{shown(step)} is a symbolic link of user "
                          f"{found.st_uid}'s, neither yours nor root's: "
                          "results are not written through it")
        followed += 1
        if followed > 40:
            raise Failure(f"{shown(path)}: too many levels of symbolic links")
        target = os.readlink(step)
        if os.path.isabs(target):
            here = os.sep
        pending += [p for p in target.split(os.sep) if p][::-1]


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


def _finite(value):
    try:
        return math.isfinite(value)
    except OverflowError:
        # An integer beyond every float (10**400).
        return False


def _number(value, path, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or \
            not _finite(value):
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
    the JSON otherwise. Every bad input is a Failure of one line, whatever
    the parsers raise on it (a nesting past their depth, a field past the
    csv module's limit)."""
    try:
        return _read_saved(path)
    except RecursionError:
        raise Failure(f"{shown(path)} is nested too deep: not a saved "
                      "sweep")
    except csv.Error as e:
        raise Failure(f"{shown(path)} is not a sweep's CSV: "
                      f"{shown(one_line(e))}")


def _read_saved(path):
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
    for key in ("label", "target"):
        if isinstance(about[key], str) and \
                re.search("[\ud800-\udfff]", about[key]):
            # JSON can write half of a UTF-16 pair; a sweep never does.
            raise Failure(f"{shown(path)}: its {key} is not Unicode text (a "
                          "lone surrogate): not a sweep's")
    if not points:
        raise Failure(f"{shown(path)} holds no point: nothing to draw")
    return about, points
