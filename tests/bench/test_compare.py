"""compare: the rig's targets at their configured speed, a user's target
beside fio, a name fio would split, and signals at any moment."""

import os
import re
import signal
import statistics
import subprocess
import time

import pytest

from ravelmark_bench.rig import Unavailable, is_mounted, loop_device

from bench.scripts import (COMPARE, PYTHON, RATE, SWEEP, interrupt,
                           left_behind, lines_besides_progress,
                           mounts_and_loops, near_dd, run, saved_comparison,
                           started_alone)
from support.mounts import tmpfs
from support.needs import (needs_loop_device, needs_nbd_disk, needs_programs,
                           needs_root)

FIGURE = r"[0-9]+\.[0-9]+"


# Times the rig: each row's figure against dd's in the same row.
@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
def test_compare(tool, fio):
    status, out, err = run(COMPARE, "--tool", tool, "--runs", "1", "--sizes",
                           "64", "--targets", "file,nbd,loop", "--nbd-rate",
                           RATE)
    print(out)
    assert status == 0, err
    assert "row 1 of 6" in err and "file read 64 KiB: ravelmark" in err, err
    figure = r"[0-9]+\.[0-9]"
    for pattern in ["read", "read/write"]:
        row = re.search(rf"^\| file \| {pattern} \| 64 \| ({figure}) \| "
                        rf"({figure}) \|", out, re.M)
        assert row, pattern
        # Both read the cache through the same calls: a clock off by ten
        # either way shows, two busy cores do not.
        ratio = float(row.group(1)) / float(row.group(2))
        assert 0.25 <= ratio <= 4, f"file {pattern}: ravelmark/dd {ratio}"
    skipped = []
    for target in ["nbd", "loop"]:
        gone = re.search(rf"^\| {target} \| skipped: ([^|]*)", out, re.M)
        if gone:
            skipped.append(f"{target}: {gone.group(1)}")
            continue
        row = re.search(rf"^\| {target} \| read \| 64 \| ({figure}+) \| "
                        rf"({figure}+) \|", out, re.M)
        assert row, f"no {target} read row"
        # Judged by dd's figure in the same row, which compare timed over
        # the same target between ravelmark's runs.
        near_dd(float(row.group(1)), [float(row.group(2))],
                f"compare, {target}")
    if skipped:
        raise Unavailable("; ".join(skipped))


def test_compare_target(tool, scratch, fio):
    """A user's file (8 MiB, so a fio that read or wrote past it would
    extend it) read beside fio, then rewritten with --yes; a 4096-byte-
    sector loop device over it, where O_DIRECT refuses 1 KiB blocks."""
    theirs = os.path.join(scratch, "compare-theirs.img")
    with open(theirs, "wb") as f:
        f.write(os.urandom(8 * 1048576))
    with open(theirs, "rb") as f:
        before = f.read()
    status, out, err = run(COMPARE, "--tool", tool, "--target", theirs,
                           "--sizes", "4", "--runs", "1")
    assert status == 0, out + err
    assert re.search(rf"^\| read \| 4 \| {FIGURE} \| {FIGURE} \| {FIGURE} "
                     rf"\| {FIGURE} \| {FIGURE} \| {FIGURE} \|  \|$", out,
                     re.M), out
    assert "| read/write |" not in out and "--yes" in out, out
    status, out, err = run(COMPARE, "--tool", tool, "--target", theirs,
                           "--sizes", "4", "--runs", "1", "--yes")
    assert status == 0, out + err
    assert re.search(rf"^\| read/write \| 4 \| {FIGURE} \| {FIGURE} \| "
                     rf"{FIGURE} \|  \|  \|  \| {FIGURE} \|$", out, re.M), out
    with open(theirs, "rb") as f:
        assert f.read() == before, "compare changed the target"
    with loop_device(theirs, ["--sector-size", "4096"]) as device:
        status, out, err = run(COMPARE, "--tool", tool, "--target", device,
                               "--sizes", "1,4", "--runs", "1")
    assert status == 0, out + err
    assert "| read | 1 | " in out and \
        "refused: not a multiple of the 4096-byte sector" in \
        re.search(r"^\| read \| 1 \|.*$", out, re.M).group(0), out
    assert re.search(rf"^\| read \| 4 \| {FIGURE} \| {FIGURE} \| {FIGURE} "
                     rf"\| {FIGURE} \|", out, re.M), out


@needs_programs("strace")
def test_target_whose_name_has_colons(tool, scratch, fio):
    """A real device name such as /dev/disk/by-path/pci-0000:00:1f.2-ata-1
    beside a decoy named like its first part: fio reads the target, never
    the decoy, and the row is the target's."""
    directory = os.path.join(scratch, "by-path")
    os.mkdir(directory)
    target = os.path.join(directory, "pci-0000:00:1f.2-ata-1")
    decoy = os.path.join(directory, "pci-0000")
    for path in [target, decoy]:
        with open(path, "wb") as f:
            f.write(os.urandom(4 * 1048576))
    trace = os.path.join(scratch, "trace")
    done = subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=openat,open,stat,newfstatat",
         "-o", trace, PYTHON, COMPARE, "--tool", tool, "--target", target,
         "--sizes", "4", "--runs", "1"], capture_output=True, text=True,
        stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(rf"^\| read \| 4 \| {FIGURE} \| {FIGURE} \| {FIGURE} "
                     rf"\| {FIGURE} \|", done.stdout, re.M), done.stdout
    with open(trace) as f:
        traced = f.read()
    assert f'"{decoy}"' not in traced, "fio read the decoy"
    assert f'"{target}"' in traced


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM,
                                    signal.SIGHUP, signal.SIGQUIT],
                         ids=lambda n: signal.Signals(n).name)
@pytest.mark.parametrize("when", [
    "start",
    pytest.param("loop read 64 KiB: fio", marks=needs_programs("fio")),
    "loop read 64 KiB: ravelmark (memory)"])
@needs_root
@needs_programs("nbdkit", "nbdfuse", "losetup")
def test_signals_leave_no_rig(tool, scratch, number, when):
    """A signal (at its default when compare starts) while the rig comes
    up, during fio's pass (its job process, in a process group of its own,
    reading the loop device) or the memory pass: 128 + the signal with its
    one line, and no mount, loop device, process or scratch directory
    left."""
    temporary = os.path.join(scratch, "tmp")
    os.mkdir(temporary)
    compare = started_alone(
        [COMPARE, "--tool", tool, "--runs", "3", "--sizes", "64",
         "--targets", "loop", "--nbd-rate", RATE], temporary)

    def well_into(line):
        if not line.strip().endswith(when):
            return False
        # A 100 MiB pass at the rate lasts 2.5 s: by 1 s fio's job process
        # holds the device.
        time.sleep(1.0 if "fio" in when else 0.3)
        return True

    err = interrupt(compare, number, temporary,
                    None if when == "start" else well_into)
    status = compare.wait(timeout=120)
    name = signal.Signals(number).name
    assert status == 128 + number, f"exit {status}: {err}"
    lines = [line for line in err.splitlines()
             if "KiB: " not in line and not line.startswith("row ")]
    assert lines == [f"compare: stopped by {name}; removed what it had set "
                     "up"], err
    assert mounts_and_loops(temporary) == ([], [])
    assert os.listdir(temporary) == [], os.listdir(temporary)
    left = left_behind(temporary)
    assert left == [], f"processes left: {left}"


def test_another_language_is_not_parsed(tool, scratch):
    """LANGUAGE=de outranks the locale for GNU gettext: dd's line is parsed
    in the C locale all the same."""
    if not os.path.exists("/usr/share/locale/de/LC_MESSAGES/coreutils.mo"):
        raise Unavailable("coreutils' German messages are not installed")
    theirs = os.path.join(scratch, "theirs.img")
    with open(theirs, "wb") as f:
        f.write(os.urandom(4 * 1048576))
    environment = dict(os.environ, LANG="C.UTF-8", LANGUAGE="de")
    environment.pop("LC_ALL", None)
    done = subprocess.run(
        [PYTHON, COMPARE, "--tool", tool, "--target", theirs, "--sizes", "64",
         "--runs", "1"], capture_output=True, text=True, env=environment,
        stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(rf"^\| read \| 64 \| {FIGURE} \| {FIGURE} \|",
                     done.stdout, re.M), done.stdout


def test_closed_standard_error_keeps_the_table(tool, scratch):
    """Standard error's reader gone: the progress is lost, the table is
    printed whole, and the run ends with status 1."""
    theirs = os.path.join(scratch, "theirs.img")
    with open(theirs, "wb") as f:
        f.write(os.urandom(4 * 1048576))
    reader, writer = os.pipe()
    os.close(reader)
    try:
        done = subprocess.run(
            [PYTHON, COMPARE, "--tool", tool, "--target", theirs, "--sizes",
             "4,64", "--runs", "1"], stdout=subprocess.PIPE, stderr=writer,
            text=True, stdin=subprocess.DEVNULL)
    finally:
        os.close(writer)
    assert done.returncode == 1, done.stdout
    for kib in ["4", "64"]:
        assert re.search(rf"^\| read \| {kib} \| {FIGURE} \| {FIGURE} \|",
                         done.stdout, re.M), done.stdout


def test_refusal_comes_before_the_missing_fio(tool, scratch):
    """Without fio on PATH, a directory as the target is refused in one
    line, with nothing said before it."""
    empty = os.path.join(scratch, "bin")
    os.mkdir(empty)
    status, out, err = run(COMPARE, "--tool", tool, "--target", scratch,
                           env={"PATH": empty})
    assert status == 1, out + err
    assert out == "", out
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and "is a directory" in lines[0], err


def test_target_whose_name_has_a_newline(tool, scratch, fio):
    """fio writes the name into its JSON as it is: the report is read all
    the same, and the row has fio's figures, not a refusal."""
    target = os.path.join(scratch, "two\nlines.img")
    with open(target, "wb") as f:
        f.write(os.urandom(4 * 1048576))
    status, out, err = run(COMPARE, "--tool", tool, "--target", target,
                           "--sizes", "4", "--runs", "1")
    assert status == 0, out + err
    assert re.search(rf"^\| read \| 4 \| {FIGURE} \| {FIGURE} \| {FIGURE} "
                     rf"\| {FIGURE} \| {FIGURE} \| {FIGURE} \|  \|$", out,
                     re.M), out


MOUNT_NAMES = ["a b", "tab\there", "new\nline", "back\\slash", "\\040"]


@pytest.mark.parametrize("name", MOUNT_NAMES)
@needs_root
@needs_programs("mount")
def test_mount_table_names_are_read_as_names(scratch, name):
    """The kernel writes a space, tab, newline and backslash in a mount
    point as an octal escape: the rig finds the mount by its name."""
    directory = os.path.join(scratch, f"ravelmark-nbd-{name}")
    with tmpfs(directory, "1m"):
        assert is_mounted(directory)
        assert directory in mounts_and_loops(scratch)[0]
    assert not is_mounted(directory)


@needs_nbd_disk
def test_rig_under_a_name_with_a_space(tool, scratch):
    """TMPDIR with a space in it: the rig's FUSE mount is found, unmounted
    before its server ends, and nothing is left."""
    temporary = os.path.join(scratch, "x y")
    os.mkdir(temporary)
    status, out, err = run(COMPARE, "--tool", tool, "--runs", "1", "--sizes",
                           "1024", "--targets", "nbd", "--nbd-rate", "8000M",
                           env={"TMPDIR": temporary})
    assert status == 0, out + err
    assert "| nbd | read | 1024 |" in out, out
    assert mounts_and_loops(temporary) == ([], [])
    assert os.listdir(temporary) == [], os.listdir(temporary)
    assert left_behind(temporary) == []


def test_compare_writes_its_results(tool, scratch):
    """compare.csv and compare.json in --out (a name relative to where
    compare was started): every figure with its spread over its runs, the
    context and the verdict; the table shows the same median and min-max;
    and --overlay, which draws sweeps, refuses the comparison in one line."""
    caller = os.path.join(scratch, "caller")
    os.mkdir(caller)
    theirs = os.path.join(scratch, "theirs.img")
    with open(theirs, "wb") as f:
        f.write(os.urandom(4 * 1048576))
    status, out, err = run(COMPARE, "--tool", tool, "--target", theirs,
                           "--sizes", "4,64", "--runs", "3", "--out", "out",
                           cwd=caller)
    assert status == 0, out + err
    document, rows = saved_comparison(os.path.join(caller, "out"))
    assert document["runs"] == 3
    [target] = document["targets"]
    assert target["name"] == "target" and target["target"] == theirs
    assert target["verdict"] in ("the device's", "not the device's")
    assert target["verdict_reason"] is None or target["verdict_reason"]
    assert target["device"]["kind"] == "file", target["device"]
    saw = set()
    for row in target["rows"]:
        for name, figures in row["figures"].items():
            runs = figures["every_run"]
            assert len(runs) == 3, (name, figures)
            assert figures["median"] == statistics.median(runs)
            assert (figures["min"], figures["max"]) == (min(runs),
                                                        max(runs))
            [line] = [r for r in rows
                      if (r["test_type"], r["block_kib"], r["tool"]) ==
                      (row["test_type"], str(row["block_kib"]), name)]
            assert line["target"] == "target" and line["runs"] == "3", line
            assert [float(line[k]) for k in ("mib_s", "min", "max")] == \
                [round(figures[k], 1) for k in ("median", "min", "max")]
            saw.add(name)
        ravelmark = row["figures"]["ravelmark"]
        shown = (f"{ravelmark['median']:.1f} ({ravelmark['min']:.1f}-"
                 f"{ravelmark['max']:.1f})")
        assert f"| read | {row['block_kib']} | {shown} |" in out, out
    assert {"ravelmark", "dd"} <= saw, saw
    assert len(rows) == sum(len(row["figures"]) for row in target["rows"])
    saved = os.path.join(caller, "out", "compare.json")
    status, out, err = run(SWEEP, "--overlay", saved, "--out", scratch)
    assert status == 1 and out == "", out + err
    assert err.splitlines() == [
        f"sweep: {saved} holds a comparison's results, not a "
        "sweep's: --overlay draws sweeps"], err
    assert not os.path.exists(os.path.join(scratch, "overlay.png"))


def test_compare_results_go_through_the_safe_writer(tool, scratch):
    """Without --out the results go to the directory compare was started
    in, written whole under names of their own: a link planted at
    compare.csv or compare.json is replaced, never followed."""
    theirs = os.path.join(scratch, "theirs.img")
    with open(theirs, "wb") as f:
        f.write(os.urandom(4 * 1048576))
    victim = os.path.join(scratch, "victim")
    with open(victim, "w") as f:
        f.write("untouched\n")
    caller = os.path.join(scratch, "caller")
    os.mkdir(caller)
    for name in ["compare.csv", "compare.json"]:
        os.symlink(victim, os.path.join(caller, name))
    status, out, err = run(COMPARE, "--tool", tool, "--target", theirs,
                           "--sizes", "64", "--runs", "1", cwd=caller)
    assert status == 0, out + err
    with open(victim) as f:
        assert f.read() == "untouched\n"
    for name in ["compare.csv", "compare.json"]:
        assert not os.path.islink(os.path.join(caller, name)), name
    document, rows = saved_comparison(caller)
    assert {row["tool"] for row in rows} >= {"ravelmark", "dd"}, rows
    assert sorted(os.listdir(caller)) == ["compare.csv", "compare.json"]
