"""What the benchmark scripts' cases share: running a script (under
strace, as another user), the stand-in tool, a saved sweep read back as
any reader reads it, and a file on tmpfs for a sweep to find in memory."""

import contextlib
import csv
import importlib.util
import json
import math
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from ravelmark_bench.signals import SIGNALS
from ravelmark_bench.columns import COLUMNS, COMPARE_COLUMNS, RUN_ID
from ravelmark_bench.rig import mount_points

from support import MIB
from support.files import filled
from support.mounts import tmpfs
from support.oracles import check_beside_dd, check_rate
from support.users import AS_NOBODY, runnable_by_any_user

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                     "bench")
SWEEP = os.path.join(BENCH, "sweep")
COMPARE = os.path.join(BENCH, "compare")
# Debian's own interpreter, as the scripts' first line names it.
PYTHON = "/usr/bin/python3"
# A script that has not ended by then hangs.
PATIENCE = 300
# 40 MiB/s: a 100 MiB pass lasts 2.5 s, so a clock that counts whole
# seconds (or runs slow) cannot give the configured figure. Far below what
# the rig's own layers (FUSE, nbdkit, loop devices, filesystems) carry on a
# loaded machine of two cores, so that the figure is the filter's and no
# other's.
RATE = "320M"


def install_sweep(directory):
    """The sweep as the .deb installs it, in `directory`: the script and
    its package beside it, less compare, its rig and any bytecode."""
    shutil.copy(SWEEP, directory)
    shutil.copytree(os.path.join(BENCH, "ravelmark_bench"),
                    os.path.join(directory, "ravelmark_bench"),
                    ignore=shutil.ignore_patterns("__pycache__", "compare.py",
                                                  "rig.py"))


HAVE_CHARTS = importlib.util.find_spec("matplotlib") is not None
HEADER = [name for name, _, _ in COLUMNS] + [RUN_ID[0]]

# Stands in for ravelmark where the figures must be known: records its
# arguments (hex of their bytes, one invocation a line) and prints the
# next rate of $FAKE_RATES, by how many times it ran before. With
# $FAKE_PLANT it first plants links to that file where a writer that named
# its scratch files after their result would put them (a local user who can
# write the directory; the case plants the final names itself): the
# writer's own scratch names (.ravelmark-<random hex>.partial) cannot be
# guessed, which the case checks by tracing every open with O_CREAT. With
# $FAKE_ENVIRONMENT it records there its working directory and the
# environment it was given, as JSON. With $FAKE_GRANDCHILD it first starts a
# process of its own in a process group of its own, as fio starts its
# jobs, that lives that many seconds, its standard streams on /dev/null.
# As the tool does, it says the test started, and only then takes its time.
# A call is logged in $FAKE_LOG.started as it starts, and in $FAKE_LOG once
# the rest of its output, blank lines more than a pipe holds, is read: the
# sweep's look at whether the tool opens the target reads the first line
# alone and goes, so that $FAKE_LOG and FAKE_RATES count the passes alone.
FAKE_TOOL = f"""#!{PYTHON}
import json, os, sys, time
log = os.environ["FAKE_LOG"]
with open(log + ".started", "a") as f:
    f.write(json.dumps([os.fsencode(a).hex() for a in sys.argv[1:]]) + "\\n")
print("test started, please wait...", flush=True)
# More than a pipe holds: a reader that takes the first line and goes ends
# the tool here, before it logs a pass.
sys.stdout.write("\\n" * 2097152)
sys.stdout.flush()
victim = os.environ.get("FAKE_PLANT")
if victim:
    out = os.environ["FAKE_OUT"]
    for stem in ["sweep", "overlay"]:
        for ext in ["csv", "json", "png", "svg"]:
            for name in [f".{{stem}}.{{ext}}.{{os.getppid()}}.partial",
                         f"{{stem}}.{{ext}}.partial"]:
                try:
                    os.symlink(victim, os.path.join(out, name))
                except FileExistsError:
                    pass
linger = os.environ.get("FAKE_GRANDCHILD")
if linger and os.fork() == 0:
    os.setpgid(0, 0)
    null = os.open(os.devnull, os.O_RDWR)
    for fd in range(3):
        os.dup2(null, fd)
    time.sleep(float(linger))
    os._exit(0)
seen = os.environ.get("FAKE_ENVIRONMENT")
if seen:
    with open(seen, "w") as f:
        json.dump({{"cwd": os.getcwd(), "environment": dict(os.environ)}}, f)
time.sleep(float(os.environ.get("FAKE_SLEEP", "0")))
rates = os.environ.get("FAKE_RATES", "100").split(",")
try:
    with open(log) as f:
        count = len(f.readlines()) + 1
except FileNotFoundError:
    count = 1
print("test completed, speed: " + rates[(count - 1) % len(rates)] + " mb/s",
      flush=True)
with open(log, "a") as f:
    f.write(json.dumps([os.fsencode(a).hex() for a in sys.argv[1:]]) + "\\n")
"""


def run(*command, cwd=None, env=None, stdin=subprocess.DEVNULL, prefix=(),
        timeout=PATIENCE):
    """A script's exit status, standard output and error (as text); `prefix`
    runs it (strace, setpriv, say)."""
    done = subprocess.run([*prefix, PYTHON, *command], capture_output=True,
                          stdin=stdin, cwd=cwd, timeout=timeout,
                          env=env and dict(os.environ, **env))
    return (done.returncode, done.stdout.decode(errors="replace"),
            done.stderr.decode(errors="replace"))


def tracing(log):
    """strace's command, which records every file what it runs (and its
    children) opens in `log`."""
    return ["strace", "-f", "--seccomp-bpf", "-qq", "-s", "4096", "-e",
            "trace=open,openat,openat2,creat", "-o", log]


def traced(*command, log, user=False):
    """run() under strace (tracing()), as nobody where `user`; returns
    run()'s answer and the names opened. Its case needs strace."""
    status, out, err = run(*command, prefix=[
        *tracing(log), *(AS_NOBODY if user else [])])
    opened = []
    with open(log, errors="replace") as f:
        for line in f:
            found = re.search(r'open\w*\((?:AT_FDCWD|\d+), "((?:[^"\\]|'
                              r'\\.)*)"|creat\("((?:[^"\\]|\\.)*)"', line)
            if found:
                opened.append(found.group(1) or found.group(2))
    return status, out, err, opened


@contextlib.contextmanager
def sweep_for_any_user(tool):
    """The sweep as it is installed, and the tool, where any user can run
    them. Yields (the sweep, the tool)."""
    with runnable_by_any_user(tool) as directory:
        install_sweep(directory)
        yield (os.path.join(directory, "sweep"),
               os.path.join(directory, os.path.basename(tool)))


@contextlib.contextmanager
def tmpfs_file():
    """A 100 MiB file on a tmpfs of its own, which nobody (the user) owns:
    ravelmark opens its target for writing even to read it."""
    directory = tempfile.mkdtemp(prefix="ravelmark-tmpfs-", dir="/tmp")
    try:
        os.chmod(directory, 0o755)
        with tmpfs(directory, "128m", "mode=0755"):
            path = filled(os.path.join(directory, "f"), 100 * MIB)
            os.chown(path, 65534, 65534)
            yield path
    finally:
        os.rmdir(directory)


def signals_at_their_default():
    """In a child before it runs: every signal the scripts end on is at its
    default, as a shell started from a terminal leaves it (a suite run in
    the background may have inherited some ignored)."""
    for number in SIGNALS:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def started_alone(command, temporary, prefix=(), env=None):
    """A script started in a session of its own, so that a Ctrl-C sent to
    its process group reaches it and its children alone, with its scratch
    files in `temporary` and every signal at its default; its standard
    error is read as text. `prefix` runs it (strace, say)."""
    return subprocess.Popen(
        [*prefix, PYTHON, *command], stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        start_new_session=True, preexec_fn=signals_at_their_default,
        env=dict(os.environ, TMPDIR=temporary, **(env or {})))


# The private directory a script makes for its own environment first of
# all, and what it holds from the start: not what a case waits for.
ENVIRONMENT_PREFIX = "ravelmark-env-"
ENVIRONMENT_FILES = {"home", "matplotlibrc"}


def scratch_made(temporary):
    """Whether a script started with TMPDIR `temporary` has made a scratch
    file or directory: beside its private directory, or in it."""
    for name in os.listdir(temporary):
        if not name.startswith(ENVIRONMENT_PREFIX):
            return True
        with contextlib.suppress(OSError):
            if set(os.listdir(os.path.join(temporary, name))) - \
                    ENVIRONMENT_FILES:
                return True
    return False


def left_behind(temporary):
    """The processes still running that were started with TMPDIR
    `temporary`: a script's children inherit it."""
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"TMPDIR={temporary}\0".encode() in f.read():
                    with open(f"/proc/{pid}/stat", "rb") as f:
                        if f.read().rsplit(b")", 1)[1].split()[0] != b"Z":
                            left.append(pid)
        except (OSError, IndexError):
            pass
    return left


def interrupt(script, number, temporary, until=None):
    """Sends signal `number` to a script of started_alone() as soon as it
    has made its first scratch file in `temporary` (`until` None), or has
    printed a line that `until` accepts; Ctrl-C (SIGINT) goes to its whole
    process group, as a terminal sends it. Returns the standard error it
    printed, up to its end."""
    err = ""
    if until is None:
        for _ in range(1000):
            if scratch_made(temporary):
                break
            time.sleep(0.002)
    else:
        for line in script.stderr:
            err += line
            if until(line):
                break
    if number == signal.SIGINT:
        os.killpg(script.pid, number)
    else:
        script.send_signal(number)
    return err + script.stderr.read()


def lines_besides_progress(err):
    return [line for line in err.splitlines()
            if not line.startswith("pass ") and "KiB: " not in line
            and not line.startswith("row ")]


def near_dd(figure, oracles, what):
    """`figure` judged against dd's timings of the same target in the same
    run (support.oracles.check_rate), the rig being set to RATE."""
    check_rate(figure, oracles, RATE, what)


def judged_beside_dd(measure, target, what, sizes=(1024,), **options):
    """support.oracles.check_beside_dd() on the rig set to RATE: measure()'s
    figures judged against dd's timings right before and after it."""
    return check_beside_dd(measure, target, RATE, what, sizes, **options)


def passes_shown(document):
    """Each pass of a saved sweep: its figure and its process's time."""
    return "\n".join(
        f"pass {p['pass']}: {p['test_type']} {p['block_kib']} KiB, "
        f"{p['mib_s']:.2f} MiB/s; its process {p['process_s']:.3f} s "
        f"({p['process_mib_s']:.2f} MiB/s)" for p in document["passes"])


def fake_tool(directory):
    path = os.path.join(directory, "fake-ravelmark")
    with open(path, "w") as f:
        f.write(FAKE_TOOL)
    os.chmod(path, 0o755)
    return path


def fake_calls(log):
    """The stand-in tool's passes, each its arguments."""
    with open(log) as f:
        return [[bytes.fromhex(a) for a in json.loads(line)] for line in f]


def fake_starts(log):
    """How many times the stand-in tool started: its passes, and the
    sweep's look at whether it opens the target before them."""
    try:
        with open(log + ".started") as f:
            return len(f.readlines())
    except FileNotFoundError:
        return 0


def no_constant(name):
    raise AssertionError(f"{name} in a sweep's JSON")


def saved(directory, stem="sweep"):
    """A saved sweep as a reader takes it, with no options: the JSON
    document, and the CSV's rows (the csv module's plain reading: one
    header row, then numbers or empty cells only)."""
    with open(os.path.join(directory, f"{stem}.json"), encoding="utf-8") as f:
        document = json.load(f, parse_constant=no_constant)
    with open(os.path.join(directory, f"{stem}.csv"), newline="",
              encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows[0] == HEADER, rows[0]
    for row in rows[1:]:
        assert len(row) == len(HEADER), row
        for cell in row:
            assert cell == "" or math.isfinite(float(cell)), row
    return document, [dict(zip(HEADER, row)) for row in rows[1:]]


def judged_as_a_disks(directory):
    """The saved sweep in `directory` made one whose figures are the
    device's, as a disk with no layer under it that may cache (the rig's
    FUSE file) would have them judged."""
    path = os.path.join(directory, "sweep.json")
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    document.update(verdict="the device's", verdict_reason=None)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f)


COMPARE_HEADER = [name for name, _, _ in COMPARE_COLUMNS] + [RUN_ID[0]]
# compare.csv's columns that hold a name, not a number.
COMPARE_NAMES = ["target", "test_type", "tool"]


def saved_comparison(directory):
    """A comparison's results as a reader takes them, with no options: the
    JSON document, and the CSV's rows (the csv module's plain reading: one
    header row, then rows whose figures are numbers)."""
    with open(os.path.join(directory, "compare.json"),
              encoding="utf-8") as f:
        document = json.load(f, parse_constant=no_constant)
    with open(os.path.join(directory, "compare.csv"), newline="",
              encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows[0] == COMPARE_HEADER, rows[0]
    for row in rows[1:]:
        assert len(row) == len(COMPARE_HEADER), row
        for name, cell in zip(COMPARE_HEADER, row):
            if name not in COMPARE_NAMES:
                assert math.isfinite(float(cell)), row
    return document, [dict(zip(COMPARE_HEADER, row)) for row in rows[1:]]


def mounts_and_loops(under):
    """The rig's mounts and loop devices that are there now under the
    directory `under` (other runs on the machine have rigs of their own)."""
    mounts = [mount for mount in mount_points()
              if mount.startswith(under + os.sep)
              and "ravelmark-nbd-" in mount]
    loops = []
    if shutil.which("losetup"):
        listing = subprocess.run(["losetup", "--list", "--noheadings",
                                  "--output", "NAME,BACK-FILE"],
                                 capture_output=True, text=True).stdout
        loops = [line for line in listing.splitlines()
                 if under + os.sep in line and "ravelmark-nbd-" in line]
    return mounts, loops




def wait_for(condition, seconds=10):
    """condition()'s first true answer within `seconds`, else None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        answer = condition()
        if answer:
            return answer
        time.sleep(0.01)
    return None


def only_child(pid):
    """The one child of `pid` (the process a wrapper such as strace runs),
    once it runs a program other than the wrapper's own; or None. strace
    forks children of its own as it starts, to try ptrace's options, which
    end at once: one of them is no process to watch or to signal."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
        if len(children) != 1:
            return None
        if os.readlink(f"/proc/{children[0]}/exe") == \
                os.readlink(f"/proc/{pid}/exe"):
            return None
    except OSError:
        return None
    return int(children[0])
