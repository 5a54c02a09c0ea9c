"""What the benchmark scripts' cases share: running a script, the stand-in
tool, a saved sweep read back as any reader reads it."""

import csv
import importlib.util
import json
import math
import os
import shutil
import signal
import subprocess
import time

from ravelmark_bench import COLUMNS
from ravelmark_rig import check_rate

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                     "bench")
SWEEP = os.path.join(BENCH, "sweep")
COMPARE = os.path.join(BENCH, "compare")
# Debian's own interpreter, as the scripts' first line names it.
PYTHON = "/usr/bin/python3"
# 40 MiB/s: a 100 MiB pass lasts 2.5 s, so a clock that counts whole
# seconds (or runs slow) cannot give the configured figure. Far below what
# the rig's own layers (FUSE, nbdkit, loop devices, filesystems) carry on a
# loaded machine of two cores, so that the figure is the filter's and no
# other's.
RATE = "320M"
HAVE_CHARTS = importlib.util.find_spec("matplotlib") is not None
HEADER = [name for name, _, _ in COLUMNS]

# Stands in for ravelmark where the figures must be known: records its
# arguments (hex of their bytes, one invocation a line) and prints the
# next rate of $FAKE_RATES, by how many times it ran before. With
# $FAKE_PLANT it first plants links to that file at every name the sweep's
# scratch files could have (a local user who can write the directory).
FAKE_TOOL = f"""#!{PYTHON}
import json, os, sys, time
log = os.environ["FAKE_LOG"]
with open(log, "a") as f:
    f.write(json.dumps([os.fsencode(a).hex() for a in sys.argv[1:]]) + "\\n")
with open(log) as f:
    count = len(f.readlines())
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
time.sleep(float(os.environ.get("FAKE_SLEEP", "0")))
rates = os.environ.get("FAKE_RATES", "100").split(",")
print("test completed, speed: " + rates[(count - 1) % len(rates)] + " mb/s")
"""


def run(*command, cwd=None, env=None, stdin=subprocess.DEVNULL):
    """A script's exit status, standard output and error (as text)."""
    done = subprocess.run([PYTHON, *command], capture_output=True,
                          stdin=stdin, cwd=cwd,
                          env=env and dict(os.environ, **env))
    return (done.returncode, done.stdout.decode(errors="replace"),
            done.stderr.decode(errors="replace"))


def started_alone(command, temporary):
    """A script started in a session of its own, so that a Ctrl-C sent to
    its process group reaches it and its children alone, with its scratch
    files in `temporary`; its standard error is read as text."""
    return subprocess.Popen(
        [PYTHON, *command], stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        start_new_session=True, env=dict(os.environ, TMPDIR=temporary))


def interrupt(script, number, temporary, until=None):
    """Sends signal `number` to a script of started_alone() as soon as it
    has made its first scratch file in `temporary` (`until` None), or has
    printed a line that `until` accepts; Ctrl-C (SIGINT) goes to its whole
    process group, as a terminal sends it. Returns the standard error it
    printed, up to its end."""
    err = ""
    if until is None:
        for _ in range(1000):
            if os.listdir(temporary):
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
    run (ravelmark_rig.check_rate), the rig being set to RATE."""
    check_rate(figure, oracles, RATE, what)


def fake_tool(directory):
    path = os.path.join(directory, "fake-ravelmark")
    with open(path, "w") as f:
        f.write(FAKE_TOOL)
    os.chmod(path, 0o755)
    return path


def fake_calls(log):
    with open(log) as f:
        return [[bytes.fromhex(a) for a in json.loads(line)] for line in f]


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


def mounts_and_loops():
    """The rig's mounts and loop devices that are there now."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split()[4] for line in f
                  if "ravelmark-nbd-" in line.split()[4]]
    loops = []
    if shutil.which("losetup"):
        listing = subprocess.run(["losetup", "--list", "--noheadings",
                                  "--output", "NAME,BACK-FILE"],
                                 capture_output=True, text=True).stdout
        loops = [line for line in listing.splitlines()
                 if "ravelmark-nbd-" in line]
    return mounts, loops


