"""One result set at a time: a --out without room for the results stops the
sweep before it measures, the files of a set all carry its run's id and
a reader refuses two runs' files taken for one set, and a signal while the
set is written, or once passes are measured, leaves no file of the earlier
set beside the new."""

import contextlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import time

import pytest

from bench.scripts import (COMPARE, HAVE_CHARTS, PYTHON, RATE, SWEEP,
                           fake_starts, lines_besides_progress,
                           mounts_and_loops, only_child, run, saved,
                           saved_comparison, wait_for)
from support.needs import (needs_modules, needs_nbd_disk, needs_programs,
                           needs_root)
from support.mounts import tmpfs
from support.programs import find_program

SET = ["sweep.csv", "sweep-passes.csv", "sweep.json", "sweep.png",
       "sweep.svg"]


def filled(directory, free):
    """All but `free` bytes of the filesystem of `directory` taken."""
    room = os.statvfs(directory)
    with open(os.path.join(directory, "filler"), "wb") as f:
        os.posix_fallocate(f.fileno(), 0,
                           room.f_bavail * room.f_frsize - free)


def earlier_set(out_dir):
    """The files of an earlier sweep, as they were."""
    found = {}
    for name in SET:
        path = os.path.join(out_dir, name)
        with open(path, "w") as f:
            f.write(f"earlier {name}\n")
        found[name] = f"earlier {name}\n"
    return found


def contents(out_dir):
    found = {}
    for name in os.listdir(out_dir):
        if name != "filler":
            with open(os.path.join(out_dir, name), errors="replace") as f:
                found[name] = f.read()
    return found


@pytest.mark.parametrize("free, refused", [
    (0, True), (4096, True), (200 * 1024, True), (2 * 1048576, False)],
    ids=["full", "one page free", "room for the figures, not the chart",
         "room enough"])
@needs_root
def test_an_out_without_room_stops_the_sweep_first(scratch, fake, free,
                                                   refused):
    """--out on a filesystem that cannot take the results: one line before
    the first pass (the tool never runs), the earlier set as it was; with
    room enough the new set replaces it whole."""
    tool, log = fake
    with tmpfs(os.path.join(scratch, "out"), "4m") as out_dir:
        before = earlier_set(out_dir)
        filled(out_dir, free)
        status, out, err = run(SWEEP, "--tool", tool, "--read-only",
                               "--runs", "2", "--sizes", "4,64", "--target",
                               tool, "--out", out_dir, env={"FAKE_LOG": log})
        if refused:
            assert status == 1, out + err
            lines = lines_besides_progress(err)
            assert len(lines) == 1 and "no room for the results" in lines[0], \
                err
            assert fake_starts(log) == 0, "the sweep ran before it failed"
            assert contents(out_dir) == before
        else:
            assert status == 0, out + err
            document, _ = saved(out_dir)
            assert document["complete"] is True
            assert not set(contents(out_dir).values()) & \
                set(before.values()), "an earlier file stayed"


def a_sweep(tool, log, out_dir, seed):
    status, out, err = run(SWEEP, "--tool", tool, "--read-only", "--runs",
                           "1", "--sizes", "4,64", "--target", tool,
                           "--seed", seed, "--out", out_dir,
                           env={"FAKE_LOG": log})
    assert status == 0, out + err


def old_format(json_path):
    """The JSON as a sweep before run ids wrote it."""
    with open(json_path) as f:
        document = json.load(f)
    document["format"] = "ravelmark-sweep results 1"
    for key in ("run_id", "complete", "passes_planned", "stopped_by"):
        document.pop(key)
    with open(json_path, "w") as f:
        json.dump(document, f)


@pytest.mark.parametrize("mixed, given", [
    ("another run's CSV", "sweep.csv"),
    ("another run's CSV", "sweep.json"),
    ("a CSV of now beside a JSON of before run ids", "sweep.csv"),
    (None, "sweep.csv")],
    ids=["another run's CSV, the CSV given",
         "another run's CSV, the JSON given",
         "a new CSV beside an old JSON", "one run's set"])
def test_overlay_refuses_two_runs_files_as_one_set(scratch, fake, mixed,
                                                   given):
    """sweep.csv of one run beside sweep.json of another (a sweep that
    wrote one and not the other, or files copied together): --overlay
    says so in one line and draws nothing, whichever of the two it is
    given."""
    tool, log = fake
    one, other = os.path.join(scratch, "one"), os.path.join(scratch, "other")
    a_sweep(tool, log, one, "1")
    a_sweep(tool, log, other, "2")
    if mixed == "another run's CSV":
        shutil.copy(os.path.join(other, "sweep.csv"), one)
    elif mixed is not None:
        old_format(os.path.join(one, "sweep.json"))
    out_dir = os.path.join(scratch, "overlay")
    status, out, err = run(SWEEP, "--overlay", os.path.join(one, given),
                           "--out", out_dir)
    if mixed is None:
        assert status == 0, out + err
        return
    assert status == 1, out + err
    lines = err.splitlines()
    assert len(lines) == 1 and "of different runs" in lines[0], err
    assert not os.path.exists(out_dir) or os.listdir(out_dir) == []


def run_ids(out_dir):
    """The run id each file of a set in `out_dir` carries."""
    found = {}
    for name in os.listdir(out_dir):
        with open(os.path.join(out_dir, name), "rb") as f:
            data = f.read()
        if name.endswith(".json"):
            found[name] = str(json.loads(data).get("run_id"))
        elif name.endswith(".csv"):
            rows = data.decode().splitlines()
            assert rows[0].split(",")[-1] == "run_id", (name, rows[0])
            ids = {row.split(",")[-1] for row in rows[1:]}
            assert len(ids) == 1, (name, ids)
            found[name] = ids.pop()
        elif name.endswith(".png"):
            found[name] = png_identifier(data)
        else:
            marked = re.search(rb"ravelmark run ([0-9]+)<", data)
            found[name] = marked and marked.group(1).decode()
    return found


def png_identifier(data):
    """The run id of a PNG's Identifier text chunk, read chunk by chunk:
    the bytes after a chunk's text (its CRC) may be digits too."""
    at = 8  # the signature
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"tEXt" and body.startswith(b"Identifier\0"):
            text = body[len(b"Identifier\0"):]
            assert text.startswith(b"ravelmark run "), text
            return text[len(b"ravelmark run "):].decode()
        at += 12 + length
    return None


@needs_root
@needs_programs("strace")
@needs_modules("matplotlib")
def test_a_signal_as_the_set_is_written_leaves_no_older_file(scratch, fake):
    """SIGTERM once the new sweep.json is in place (its rename's return
    held up, so that the signal comes then), before the chart is written:
    no chart of the earlier run stays beside the new figures, and every
    file left carries the new run's id."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    a_sweep(tool, log, out_dir, "1")
    earlier = run_ids(out_dir)["sweep.json"]
    sweep = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
         "trace=rename,renameat,renameat2", "-e",
         "inject=rename,renameat,renameat2:delay_exit=3000000:when=3",
         PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "1",
         "--sizes", "4,64", "--target", tool, "--seed", "2", "--out",
         out_dir], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, env=dict(os.environ, FAKE_LOG=log))

    def new_json():
        with contextlib.suppress(OSError, ValueError):
            with open(os.path.join(out_dir, "sweep.json")) as f:
                return str(json.load(f)["run_id"]) != earlier
        return False

    assert wait_for(new_json, 60), "the new sweep.json never came"
    os.kill(wait_for(lambda: only_child(sweep.pid)), signal.SIGTERM)
    out, err = sweep.communicate(timeout=60)
    assert sweep.returncode == 128 + signal.SIGTERM, out + err
    ids = run_ids(out_dir)
    assert earlier not in ids.values(), ids
    assert len(set(ids.values())) == 1, ids


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT],
                         ids=lambda n: signal.Signals(n).name)
@needs_programs("strace")
def test_a_signal_after_passes_keeps_them_marked_incomplete(
        scratch, fake, number):
    """A signal as pass 3 of 4 starts (the tool's start held up): what
    passes 1 and 2 measured is written, a whole set marked incomplete (the
    JSON and the chart's title say so), in place of the earlier set; 128 +
    the signal."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    a_sweep(tool, log, out_dir, "1")
    earlier = run_ids(out_dir)["sweep.json"]
    os.remove(log)
    sweep = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-P", tool, "-e",
         "trace=execve", "-e", "inject=execve:delay_enter=5000000:when=4",
         PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "2",
         "--sizes", "4,64", "--target", tool, "--out", out_dir],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, env=dict(os.environ, FAKE_LOG=log))
    for line in sweep.stderr:
        if line.startswith("pass 3 of 4"):
            break
    assert wait_for(lambda: os.path.exists(log) and
                    len(open(log).readlines()) == 2, 30)
    os.kill(wait_for(lambda: only_child(sweep.pid)), number)
    out, err = sweep.communicate(timeout=60)
    assert sweep.returncode == 128 + number, out + err
    document, rows = saved(out_dir)
    assert document["complete"] is False
    assert document["stopped_by"] == signal.Signals(number).name
    assert len(document["passes"]) == 2 and document["passes_planned"] == 4
    assert "what they measured is kept, marked incomplete" in out, out
    ids = run_ids(out_dir)
    assert earlier not in ids.values() and len(set(ids.values())) == 1, ids
    if HAVE_CHARTS:
        with open(os.path.join(out_dir, "sweep.svg")) as f:
            assert "incomplete: 2 of 4 passes" in f.read()


def forked_not_yet_run(pid):
    """A child of `pid` that still runs `pid`'s own program: forked, its
    exec held up."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            own = f.read()
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
    except OSError:
        return None
    for child in children:
        with contextlib.suppress(OSError):
            with open(f"/proc/{child}/cmdline", "rb") as f:
                if f.read() == own:
                    return int(child)
    return None


@needs_nbd_disk
@needs_programs("strace")
def test_a_signal_as_compare_takes_its_rig_down_keeps_its_rows(tool, scratch):
    """SIGTERM once compare has printed its table and unmounts its nbd disk
    (fusermount3's start held up, so that the signal comes then): the rows
    it measured are written, marked incomplete, the mount is gone, and it
    ends with 128 + the signal."""
    temporary = os.path.join(scratch, "tmp")
    os.mkdir(temporary)
    out_dir = os.path.join(scratch, "out")
    fusermount = find_program("fusermount3")
    compare = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-P", fusermount, "-e",
         "trace=execve", "-e", "inject=execve:delay_enter=4000000", PYTHON,
         COMPARE, "--tool", tool, "--runs", "1", "--sizes", "64",
         "--targets", "nbd", "--nbd-rate", RATE, "--out", out_dir],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, env=dict(os.environ,
                                                   TMPDIR=temporary))
    out = ""
    for line in compare.stdout:
        out += line
        if line.startswith("| nbd | read/write | 64 |"):
            break
    script = only_child(compare.pid)

    def held_up():
        # The same child, forked and not yet run, a second later.
        child = forked_not_yet_run(script)
        time.sleep(1)
        return child is not None and forked_not_yet_run(script) == child

    assert wait_for(held_up, 60), "compare never took its rig down"
    os.kill(script, signal.SIGTERM)
    rest, err = compare.communicate(timeout=120)
    out += rest
    assert compare.returncode == 128 + signal.SIGTERM, out + err
    assert "| nbd | read/write | 64 |" in out, out
    document, rows = saved_comparison(out_dir)
    assert document["complete"] is False, document
    assert document["stopped_by"] == "SIGTERM", document
    assert {row["tool"] for row in rows} >= {"ravelmark", "dd"}, rows
    assert mounts_and_loops(temporary) == ([], [])
