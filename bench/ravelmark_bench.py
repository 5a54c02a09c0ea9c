"""What the sweep and compare share at run time, installed with the sweep:
the entry every script runs through (its own environment and directory,
one-line errors, every signal ending every child first), the one place a
child is started and ended, the span and a cached scratch file,
ravelmark's own figure read from what it prints, and the one result writer
(ResultDirectory). Dropping a target's cached pages is ravelmark_layers.py's;
the results' columns, files and chart, and the reader of saved results, are
ravelmark_results.py's."""

import argparse
import collections
import contextlib
import ctypes
import datetime
import errno
import functools
import grp
import json
import math
import os
import pwd
import random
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
    """A name as text, as JSON holds it (None stays None): bytes that are
    not UTF-8 (which Python keeps as surrogates) become U+FFFD, and so does
    a lone surrogate that stands for no byte (JSON's "\\ud800"), which no
    encoding can write; JSON itself escapes what a terminal would act on."""
    if name is None:
        return None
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


def default_tool(script):
    """The ravelmark a script runs unless told: run from the source tree,
    that tree's native build; installed (`script` in PREFIX/share/ravelmark),
    the ravelmark installed beside it."""
    here = os.path.dirname(os.path.realpath(script))
    tree = os.path.dirname(here)
    if os.path.exists(os.path.join(tree, "CMakeLists.txt")):
        return os.path.join(tree, "build", "native", "ravelmark")
    return os.path.join(os.path.dirname(tree), "bin", "ravelmark")


def the_tool(parser, given, script):
    """The absolute path of the ravelmark to run: --tool's (`given`) or the
    default; where there is none, a usage error."""
    name = given or default_tool(script)
    tool = program(name)
    if tool is None:
        parser.error(f"--tool {shown(name)}: no such program")
    return tool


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


# Where a child run as root is looked for: the system's own directories,
# never a PATH the caller chose (under `sudo -E`, another user's).
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# What glibc itself drops for a setuid program (every LD_ variable with
# them), and what a Python child reads code from: as root, none of it is
# the caller's to hand on.
_LOADER_VARIABLES = {
    "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES",
    "LOCALDOMAIN", "LOCPATH", "MALLOC_TRACE", "NIS_PATH", "NLSPATH",
    "RESOLV_HOST_CONF", "RES_OPTIONS", "TZDIR"}


def _loads_code(key):
    return key.startswith(("LD_", "PYTHON")) or key in _LOADER_VARIABLES


def _unsafe_directory(path):
    """Why a directory is no place to make files by name in (someone other
    than root and this process's user could rename or replace what is in
    it, or it along the way), or None: each directory from / to it, links
    resolved, is root's or this user's, and writable by no one else unless
    sticky."""
    owners = {0, os.geteuid()}
    real = os.path.realpath(path)
    here = os.sep
    for part in [""] + [p for p in real.split(os.sep) if p]:
        here = os.path.join(here, part)
        try:
            found = os.lstat(here)
        except OSError as e:
            return f"{shown(here)}: {e.strerror}"
        if not stat.S_ISDIR(found.st_mode):
            return f"{shown(here)} is not a directory"
        if found.st_uid not in owners:
            return f"{shown(here)} belongs to user {found.st_uid}"
        others = found.st_mode & 0o002 or (
            found.st_mode & 0o020 and not _private_group(found.st_gid))
        if others and not found.st_mode & stat.S_ISVTX:
            return f"{shown(here)} can be written by others and is not sticky"
    return None


def _private_group(gid):
    """Whether group `gid` is this user's alone: Debian gives each user a
    group of their own and a umask of 0002, so that what they make is
    writable by that group, which holds nobody else."""
    if gid != os.getegid():
        return False
    try:
        members = grp.getgrgid(gid).gr_mem
        me = pwd.getpwuid(os.geteuid()).pw_name
        return all(member == me for member in members) and all(
            user.pw_gid != gid or user.pw_uid == os.geteuid()
            for user in pwd.getpwall())
    except KeyError:
        return False


def temporary_directory():
    """Where the run's private directory is made: TMPDIR where nobody else
    can touch what is in it, else the system's /tmp (said on standard
    error), else a Failure."""
    given = os.environ.get("TMPDIR")
    if given:
        reason = _unsafe_directory(given)
        if reason is None:
            return given
        progress(f"TMPDIR {shown(given)} is not used: {reason}; working in "
                 "/tmp")
    reason = _unsafe_directory("/tmp")
    if reason is not None:
        raise Failure(f"no private place for scratch files: {reason}")
    return "/tmp"


# The run's private directory (see settled()), by name for children and
# by descriptor for the run's own files.
PRIVATE_DIRECTORY = None
_PRIVATE_FD = None


@contextlib.contextmanager
def settled():
    """The run's own environment, made before any plotting library is
    imported or any child started, and gone when the run ends: one private
    directory, in a TMPDIR nobody else can write to (else /tmp), that holds
    everything the run makes by name (the scratch file, time's output) and
    is the working directory (no file found around, a matplotlibrc say, is
    read from where the caller stood) and holds matplotlib's configuration
    and cache (never the caller's HOME or XDG directories, which as root
    under `sudo -E` are another user's), an empty matplotlibrc of its own
    (matplotlib's defaults, whatever MATPLOTLIBRC names), and the C locale
    for every child, whose output is parsed in English. As root the
    children find programs in the system's directories alone and get no
    variable of the loader's or Python's."""
    global CALLER_DIRECTORY, PRIVATE_DIRECTORY, _ENVIRONMENT, _PRIVATE_FD
    try:
        CALLER_DIRECTORY = os.getcwd()
    except OSError:
        CALLER_DIRECTORY = None
    tempfile.tempdir = temporary_directory()
    with scratch_directory("ravelmark-env-") as private:
        PRIVATE_DIRECTORY = private
        _PRIVATE_FD = os.open(private, os.O_RDONLY | os.O_DIRECTORY |
                              os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            os.mkdir("home", 0o700, dir_fd=_PRIVATE_FD)
            home = os.path.join(private, "home")
            os.close(private_file("matplotlibrc"))
            rc = os.path.join(private, "matplotlibrc")
            as_root = os.geteuid() == 0
            environment = {
                key: value for key, value in os.environ.items()
                if key != "LANGUAGE" and not key.startswith("LC_")
                and not (as_root and _loads_code(key))}
            environment.update(
                LC_ALL="C", HOME=home, MPLCONFIGDIR=home, MATPLOTLIBRC=rc,
                XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home,
                XDG_DATA_HOME=home, XDG_STATE_HOME=home,
                TMPDIR=tempfile.tempdir)
            if as_root:
                environment["PATH"] = SYSTEM_PATH
            os.environ.clear()
            os.environ.update(environment)
            _ENVIRONMENT = dict(environment)
            os.chdir(home)
            yield
        finally:
            os.close(_PRIVATE_FD)


def private_file(name):
    """A new file `name` in the run's private directory, made there by
    descriptor (O_EXCL, no link followed), open for writing."""
    return os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL |
                   os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=_PRIVATE_FD)


def private_path(name):
    """The name a child is given for a file of the private directory."""
    return os.path.join(PRIVATE_DIRECTORY, name)


def private_fd():
    return _PRIVATE_FD


def remove_private(name):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(name, dir_fd=_PRIVATE_FD)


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
    match = re.search(r"^test completed, speed: ([0-9]+(\.[0-9]+)?) mb/s$",
                      out, re.M)
    # A rate past every float is no rate: the drift's logarithms and the
    # JSON take none.
    rate = float(match.group(1)) if match else math.inf
    if not math.isfinite(rate):
        raise Failure(f"{shown(' '.join(command))} printed "
                      f"{shown(one_line(out))!r}")
    return rate


STARTED_LINE = b"test started, please wait...\n"


def refusal_of(tool, target, kib, test_type):
    """What ravelmark says where it will not measure `target` at `kib` for
    `test_type` (its open, its checks of the target and its buffer), one
    line; None where it starts the test. It is ended as soon as it says
    so, early in its first block: a -rw start may have written that block
    back, the very bytes it read."""
    command = ravelmark_command(tool, target, kib, test_type)
    with child_group(command, stdin=subprocess.DEVNULL,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        first = child.stdout.readline()
        if first == STARTED_LINE:
            # What it would print next finds no reader, if it gets so far.
            child.stdout.close()
            return None
        out = first + child.stdout.read()
        err = child.stderr.read()
    said = one_line((out + err).decode("utf-8", "replace")) or \
        f"nothing, exit status {child.returncode}"
    return f"{shown(tool)} {test_type} does not measure {shown(target)}: " \
        f"{shown(said)}"


# What measures one pass: its name in the results, run(target, kib,
# test_type) giving the pass's rate in MiB/s, and applies(kib, test_type),
# whether it has a figure there at all (None: everywhere). Every measuring
# tool is one, so that one loop of rounds times them all alike.
Runner = collections.namedtuple("Runner", "name run applies",
                                defaults=(None,))


def ravelmark_runner(tool, name="ravelmark", applies=None):
    return Runner(name, functools.partial(ravelmark, tool), applies)


def dd(target, kib, test_type):
    """dd's rate over the span: its byte count over its seconds; -rw reads
    each block and writes it back at the same offset."""
    command = ["dd", f"if={target}", f"bs={kib * 1024}",
               f"count={SPAN // (kib * 1024)}"]
    command += [f"of={target}", "conv=notrunc"] if test_type == "-rw" \
        else ["of=/dev/null"]
    _, err = output_of(command)
    match = re.search(r"^(\d+) bytes .*copied, ([0-9.e+-]+) s", err, re.M)
    if not match:
        raise Failure(f"dd printed {shown(one_line(err))!r}")
    return int(match.group(1)) / float(match.group(2)) / MIB


def fio_read(target, kib, *options):
    """fio's read rate of one job over the target, in MiB/s. fio splits
    --filename at every ':' that is not written '\\:' (its list of files),
    so each one in the path is."""
    out, _ = output_of([
        "fio", "--name=compare",
        "--filename=" + target.replace(":", "\\:"), "--rw=read",
        f"--bs={kib * 1024}", *options, "--output-format=json"])
    try:
        # A name with a newline in it is written into the JSON as it is,
        # which a strict reader refuses.
        report = json.loads(out[out.index("{"):], strict=False)
        return report["jobs"][0]["read"]["bw_bytes"] / MIB
    except (ValueError, KeyError, IndexError, TypeError):
        raise Failure(f"fio printed {shown(one_line(out))[:200]!r}")


def fio(target, kib, test_type):
    """fio buffered, as ravelmark reads: psync, no O_DIRECT, the cache left
    as it is. Reads only."""
    return fio_read(target, kib, f"--size={SPAN}", "--ioengine=psync",
                    "--direct=0", "--invalidate=0")


def fio_direct(size, depth):
    """fio with O_DIRECT: what the device does for requests of one size
    (queue depth 1, psync) or at its ceiling (libaio, deep queue). Never
    writes (--readonly) and never reads past `size` (min(100 MiB, the
    target)). A runner's run."""
    def run(target, kib, test_type):
        return fio_read(target, kib, "--readonly", f"--size={size}",
                        "--direct=1",
                        f"--ioengine={'psync' if depth == 1 else 'libaio'}",
                        f"--iodepth={depth}")
    return run


def seed(text):
    """An argparse type: a seed of the order of the passes, a whole number
    below 2**64."""
    if not text.isdigit() or int(text) >= 2 ** 64:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a whole number from 0 to {2 ** 64 - 1}")
    return int(text)


def new_seed():
    return secrets.randbelow(2 ** 32)


def seed_line(order_seed):
    """What a run says of its order before its first pass."""
    return (f"each round takes the sizes in its own shuffled order: seed "
            f"{order_seed} (--seed {order_seed} repeats it)")


# What rounds() gives: {(runner name, kib, test_type): figures}, {kib: the
# most bytes still cached before a pass at that size, or None where nothing
# was checked}, and every pass in the order it ran (see rounds()).
Measured = collections.namedtuple("Measured", "figures resident passes")


def rounds(target, runners, sizes, test_types, runs, order_seed, drop=None,
           said=None, span=SPAN):
    """Every runner's figures at every size and test type where it applies,
    in rounds: each round passes once over every size, test type and runner,
    so that a slow spell of the machine spreads over them all instead of
    bending one figure. Each round takes the sizes in an order of its own,
    shuffled from `order_seed`: in rising order every round, a drive that
    heats up or whose write cache fills would slow the large sizes alone,
    and time would pass for an effect of the block size. Before each pass
    drop(target) (where given) drops the target's cached pages and gives
    how many bytes stayed (None where nothing could tell); said(done,
    passes, runner, kib, test_type) is the pass's progress line.

    Each pass is timed as a process too, from its start to its exit, the
    drop before it left out: for ravelmark -rw that holds the flush after
    its clock stopped, which is when the writes reached the device. Each
    pass's record: its number, round, runner, block_kib, test_type, when it
    started (seconds after the first pass started, and the wall clock's
    time, which a drive's own log can be set beside), the runner's figure
    (mib_s), the process's seconds and the span over them (process_mib_s),
    and the bytes the -rw passes before it had written. `span` is what a
    pass moves: 100 MiB, or all a shorter target has."""
    shuffler = random.Random(order_seed)
    rates = {}
    passes = []
    resident = {kib: None for kib in sizes}
    try:
        _rounds(target, runners, sizes, test_types, runs, shuffler, drop,
                said, span, rates, passes, resident)
    except Interrupted as interruption:
        # What the passes before the signal measured, for a caller that
        # keeps it.
        interruption.measured = Measured(
            {key: figures(values) for key, values in rates.items()},
            resident, passes)
        raise
    return Measured({key: figures(values) for key, values in rates.items()},
                    resident, passes)


def _rounds(target, runners, sizes, test_types, runs, shuffler, drop, said,
            span, rates, passes, resident):
    each_size = {kib: [(test_type, runner) for test_type in test_types
                       for runner in runners
                       if runner.applies is None or
                       runner.applies(kib, test_type)] for kib in sizes}
    total = sum(len(at) for at in each_size.values()) * runs
    written = 0
    first = None
    for round_ in range(1, runs + 1):
        order = list(sizes)
        shuffler.shuffle(order)
        for kib in order:
            for test_type, runner in each_size[kib]:
                if said is not None:
                    progress(said(len(passes) + 1, total, runner.name, kib,
                                  test_type))
                if drop is not None:
                    left = drop(target)
                    if left is not None:
                        resident[kib] = max(resident[kib] or 0, left)
                started_at = datetime.datetime.now().astimezone()
                started = time.monotonic()
                first = started if first is None else first
                figure = runner.run(target, kib, test_type)
                # A clock that did not move still gives a finite rate.
                seconds = max(time.monotonic() - started, 1e-9)
                # The figure and its pass's record together, or neither.
                with signals_deferred():
                    _recorded(rates, passes, runner, kib, test_type, figure,
                              round_, started - first, started_at, seconds,
                              span, written)
                if test_type == "-rw":
                    written += span


def _recorded(rates, passes, runner, kib, test_type, figure, round_,
              started_s, started_at, seconds, span, written):
    rates.setdefault((runner.name, kib, test_type), []).append(figure)
    passes.append({
        "pass": len(passes) + 1, "round": round_, "runner": runner.name,
        "block_kib": kib, "test_type": test_type,
        "started_s": round(started_s, 3),
        "started_at": started_at.isoformat(timespec="milliseconds"),
        "mib_s": figure, "process_s": round(seconds, 6),
        "process_mib_s": span / seconds / MIB,
        "written_before_bytes": written})


def figures(runs):
    """The median, min and max of a figure's runs, and the runs."""
    return {"median": statistics.median(runs), "min": min(runs),
            "max": max(runs), "every_run": list(runs)}


def process_figures(passes, runner_name, test_type):
    """{kib: figures} of the rates over the whole process of a runner's
    passes of one test type: for ravelmark -rw, the flushed figure."""
    found = {}
    for record in passes:
        if record["runner"] == runner_name and \
                record["test_type"] == test_type:
            found.setdefault(record["block_kib"], []).append(
                record["process_mib_s"])
    return {kib: figures(values) for kib, values in found.items()}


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
    """A 100 MiB file of random bytes in the run's private directory, read
    once so that it is cached."""
    fd = None
    try:
        with signals_deferred():
            fd = private_file("cached.img")
        with open(fd, "wb") as f:
            for _ in range(SPAN // MIB):
                f.write(os.urandom(MIB))
        path = private_path("cached.img")
        output_of(["cat", path])
        yield path
    finally:
        if fd is not None:
            remove_private("cached.img")


class ResultDirectory:
    """The directory results go to (opened_directory()), held by a
    descriptor so that every file is made and renamed in the directory
    first opened, and given to the directory's owner where root writes in
    another user's. Each file is written
    whole under a name nobody can guess, made with O_EXCL|O_NOFOLLOW (a link
    planted there is never followed), given the mode the umask gives a new
    file, then renamed onto its final name, which replaces a link there
    rather than following it. A failed write leaves the earlier file."""

    def __init__(self, path, names=(), needed=0):
        self.path = path
        self.names = list(names)
        self.begun = False
        self.reserve = None
        self.fd = opened_directory(path)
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
                # Removed before the new set is written: its room is the
                # new one's.
                needed -= found.st_blocks * 512
            if needed > 0:
                self.reserve = self._made(b"", needed)
        except BaseException:
            self.close()
            raise

    def close(self):
        self._release()
        os.close(self.fd)

    def _release(self):
        if self.reserve is not None:
            self._remove(self.reserve)
            self.reserve = None

    def begin(self):
        """Before the first file of a new set: the room held for it freed,
        and every file of the earlier set removed, so that the directory
        never holds files of two runs (what cannot be written leaves a
        smaller set, not a mixed one). Once per set."""
        if self.begun:
            return
        self._release()
        for name in self.names:
            self.remove(name)
        self.begun = True

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _made(self, data, room=0):
        """A scratch file holding `data`, or `room` bytes allocated: its
        name."""
        scratch = None
        try:
            with signals_deferred():
                for _ in range(100):
                    scratch = f".ravelmark-{secrets.token_hex(8)}.partial"
                    try:
                        fd = os.open(scratch, os.O_WRONLY | os.O_CREAT |
                                     os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                     0o666, dir_fd=self.fd)
                        _given_to_its_place(fd, self.fd)
                        break
                    except FileExistsError:
                        scratch = None
                else:
                    raise FileExistsError(f"no free scratch name in "
                                          f"{shown(self.path)}")
            with open(fd, "wb") as f:
                f.write(data)
                f.flush()
                if room:
                    self._allocated(f, room)
                os.fsync(f.fileno())
            return scratch
        except BaseException:
            if scratch is not None:
                self._remove(scratch)
            raise

    def _allocated(self, f, room):
        """`room` bytes of the filesystem held in the open file `f`, so that
        the results are known to fit before the first pass: the disk's
        blocks, a quota's, a memory filesystem's pages alike."""
        try:
            try:
                os.posix_fallocate(f.fileno(), 0, room)
            except OSError as e:
                if e.errno not in (errno.EOPNOTSUPP, errno.EINVAL):
                    raise
                # No fallocate here: written, as the results will be.
                for offset in range(0, room, MIB):
                    f.write(bytes(min(MIB, room - offset)))
                f.flush()
        except OSError as e:
            raise Failure(f"{shown(self.path)} has no room for the results "
                          f"({-(-room // 1024)} KiB more needed): "
                          f"{e.strerror}")

    def _remove(self, name):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(name, dir_fd=self.fd)

    def write(self, name, data):
        """`data` (bytes, or text written as UTF-8) as the file `name`, the
        earlier set removed first (begin())."""
        self.begin()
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


# A directory of a path, opened by its parent's descriptor: never through
# a link in its place.
_DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def opened_directory(path):
    """The directory `path` (an absolute name) open, walked one component
    at a time from /, each opened by its parent's descriptor with
    O_NOFOLLOW and made (mkdir by the same descriptor) where it is missing,
    so that what is checked is what is used: a component swapped for a link
    after it was looked at or made is met as a link, never followed
    unseen. A symbolic link along the way is followed where it belongs to
    root or the caller, its target read from the link opened itself (the
    owner checked is that of the link read); another user's is a Failure,
    since as root it would send the results wherever that user chose, a
    directory only root may write say. A directory made in another user's
    directory is given to that user, so that it stays theirs to write in.
    Returns its descriptor."""
    owners = {0, os.getuid(), os.geteuid()}
    pending = [part for part in path.split(os.sep) if part][::-1]
    held = [os.open(os.sep, _DIRECTORY)]
    names = [os.sep]
    followed = 0
    try:
        while pending:
            part = pending.pop()
            if part == ".":
                continue
            if part == "..":
                if len(held) > 1:
                    os.close(held.pop())
                    names.pop()
                continue
            step = os.path.join(names[-1], part)
            found = _step(held[-1], part, step, owners)
            if isinstance(found, int):
                held.append(found)
                names.append(step)
                continue
            followed += 1
            if followed > 40:
                raise Failure(f"{shown(path)}: too many levels of symbolic "
                              "links")
            if found is None:
                # Made or removed meanwhile: looked at again.
                pending.append(part)
                continue
            if os.path.isabs(found):
                while len(held) > 1:
                    os.close(held.pop())
                    names.pop()
            pending += [p for p in found.split(os.sep) if p][::-1]
        return held.pop()
    finally:
        for fd in held:
            os.close(fd)


def _step(parent, part, step, owners):
    """The directory `part` of `parent` open (its descriptor, made if
    missing), the target of a link there (text), or None where it changed
    meanwhile and is to be looked at again."""
    try:
        return os.open(part, _DIRECTORY, dir_fd=parent)
    except FileNotFoundError:
        return _made_directory(parent, part, step)
    except OSError as e:
        if e.errno not in (errno.ELOOP, errno.ENOTDIR):
            raise Failure(f"cannot open {shown(step)}: {e.strerror}")
    try:
        link = os.open(part, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC,
                       dir_fd=parent)
    except FileNotFoundError:
        return None
    try:
        found = os.fstat(link)
        if stat.S_ISDIR(found.st_mode):
            return None
        if not stat.S_ISLNK(found.st_mode):
            raise Failure(f"{shown(step)} is not a directory: the results "
                          "cannot be written there")
        if found.st_uid not in owners:
            raise Failure(f"{shown(step)} is a symbolic link of user "
                          f"{found.st_uid}'s, neither yours nor root's: "
                          "results are not written through it")
        return os.readlink("", dir_fd=link)
    finally:
        os.close(link)


def _made_directory(parent, part, step):
    try:
        os.mkdir(part, 0o777, dir_fd=parent)
    except FileExistsError:
        return None
    except OSError as e:
        raise Failure(f"cannot make {shown(step)}: {e.strerror}")
    try:
        fd = os.open(part, _DIRECTORY, dir_fd=parent)
    except OSError:
        # Swapped for something else already: looked at again.
        return None
    try:
        _given_to_its_place(fd, parent)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _given_to_its_place(fd, directory):
    """What root made (`fd`) in another user's directory goes to that user
    and the directory's group, as if they had made it."""
    place = os.fstat(directory)
    if os.geteuid() == 0 and place.st_uid != 0 and \
            os.fstat(fd).st_uid == 0:
        os.fchown(fd, place.st_uid, place.st_gid)


CACHE_NOTE = ("a regular file, a device held open elsewhere (mounted, or "
              "open in another process) and a loop device's backing file "
              "keep their cached pages between passes; a block device that "
              "nothing else holds open loses them at its last close")
