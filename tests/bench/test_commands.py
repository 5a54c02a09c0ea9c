"""The commands as a user meets them: a --help of one screen, the overlay
subcommand beside --overlay, and one verdict from the sweep and compare
on the same target."""

import json
import os
import subprocess

import pytest

from bench.scripts import COMPARE, PYTHON, SWEEP, run, saved, saved_comparison
from support import MIB
from support.needs import needs_programs, needs_root
from support.mounts import unmount
from support.programs import sh

# A terminal's screen: 24 lines of 80 columns.
SCREEN_LINES = 24
SCREEN_COLUMNS = 80


@pytest.mark.parametrize("words", [["--help"], ["overlay", "--help"]],
                         ids=["sweep", "overlay"])
def test_help_fits_one_screen(words):
    done = subprocess.run([PYTHON, SWEEP, *words], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, COLUMNS=str(SCREEN_COLUMNS)))
    assert done.returncode == 0 and not done.stderr, done
    lines = done.stdout.splitlines()
    assert len(lines) <= SCREEN_LINES, done.stdout
    # But for a default path, which is not broken however long it is.
    assert all(len(line) <= SCREEN_COLUMNS or "/" in line
               for line in lines), done.stdout
    assert "ravelmark-sweep(1)" in lines[-1], done.stdout


def fake_sweep(tool, out_dir, rate):
    """A saved sweep of the stand-in tool at one rate, its log its own."""
    status, out, err = run(SWEEP, "--tool", tool, "--target", tool,
                           "--read-only", "--runs", "3", "--sizes", "4,64",
                           "--out", out_dir,
                           env={"FAKE_LOG": f"{out_dir}.log",
                                "FAKE_RATES": rate})
    assert status == 0, out + err
    return os.path.join(out_dir, "sweep.csv")


def test_overlay_subcommand_says_what_the_option_says(scratch, fake):
    """`overlay CSV...` and `--overlay CSV...` print the same table and
    write the same overlay.json but for the run's id."""
    tool, _ = fake
    first = fake_sweep(tool, os.path.join(scratch, "a"), "100")
    second = fake_sweep(tool, os.path.join(scratch, "b"), "50")
    found = []
    for words in [["--overlay", first, second], ["overlay", first, second]]:
        out_dir = os.path.join(scratch, words[0].strip("-"))
        status, out, err = run(SWEEP, *words, "--out", out_dir)
        assert status == 0, out + err
        with open(os.path.join(out_dir, "overlay.json"),
                  encoding="utf-8") as f:
            document = json.load(f)
        assert document.pop("run_id") is not None
        found.append((out.replace(out_dir, "OUT"), document))
    assert found[0] == found[1], found
    assert "50.0 %" in found[0][0], found[0][0]


@pytest.mark.parametrize("option", [["--runs", "3"], ["--target", "/"],
                                    ["--overlay", "y.csv"]],
                         ids=lambda option: option[0])
def test_overlay_subcommand_takes_no_measuring_option(scratch, option):
    status, out, err = run(SWEEP, "overlay", "x.csv", *option, "--out",
                           scratch)
    assert status == 2, out + err
    assert len(err.splitlines()) == 1 and option[0] in err, err


def written(path, data, size):
    """A file of `size` bytes: `data` repeated, or a hole where it is
    None."""
    with open(path, "wb") as f:
        if data is None:
            f.truncate(size)
        else:
            for _ in range(size // len(data)):
                f.write(data)
    return path


NOISE = (bytes(range(1, 256)) * 4113)[:MIB]


def short_file(directory):
    return written(os.path.join(directory, "short.img"), NOISE, MIB)


def sparse_file(directory):
    return written(os.path.join(directory, "sparse.img"), None, 100 * MIB)


def zero_file(directory):
    return written(os.path.join(directory, "zero.img"), bytes(MIB),
                   100 * MIB)


def data_file(directory):
    return written(os.path.join(directory, "data.img"), NOISE,
                   100 * MIB)


def tmpfs_file(directory):
    mount = os.path.join(directory, "tmpfs")
    os.mkdir(mount)
    sh("mount", "-t", "tmpfs", "-o", "size=128m", "tmpfs", mount)
    return written(os.path.join(mount, "in-memory.img"), NOISE,
                   100 * MIB)


def verdict_of_sweep(tool, log, target, options, out_dir):
    words = [] if target is None else ["--target", target, "--read-only"]
    status, out, err = run(SWEEP, "--tool", tool, *words, *options, "--runs",
                           "1", "--sizes", "1024", "--out", out_dir,
                           env={"FAKE_LOG": log})
    assert status == 0, out + err
    document, _ = saved(out_dir)
    return {key: document[key]
            for key in ("verdict", "verdict_reason", "zero_kib")}, out


def verdict_of_compare(tool, log, target, options, out_dir):
    words = ["--targets", "file"] if target is None \
        else ["--target", target]
    status, out, err = run(COMPARE, "--tool", tool, *words, *options,
                           "--runs", "1", "--sizes", "1024", "--out",
                           out_dir, env={"FAKE_LOG": log})
    assert status == 0, out + err
    document, _ = saved_comparison(out_dir)
    entry = document["targets"][0]
    return {key: entry[key]
            for key in ("verdict", "verdict_reason", "zero_kib")}, out


# (the target, options, the start of the reason both give, S standing for
# the case's scratch directory; None where the figures are the device's).
# The scratch file and a file of the rig's take no --target.
TARGETS = [
    (None, [], "a cached scratch file"),
    (data_file, ["--cached"], "--cached: the cached pages are kept"),
    (short_file, [], "S/short.img holds 1048576 bytes"),
    (sparse_file, [], "102400 KiB of the span are holes or unwritten "
                      "extents of S/sparse.img"),
    (zero_file, [], "102400 KiB of the span's 102400 KiB read as all-zero"),
    pytest.param(tmpfs_file, [], "S/tmpfs/in-memory.img is on tmpfs",
                 marks=needs_root, id="tmpfs_file"),
    (data_file, [], None),
]


@needs_programs("dd")
@pytest.mark.parametrize("make, options, reason", TARGETS, ids=[
    "scratch_file", "cached", "short_file", "sparse_file", "zero_file",
    "tmpfs_file", "data_file"])
def test_sweep_and_compare_give_one_verdict(scratch, fake, make, options,
                                            reason):
    """The same target, the same verdict: whose figures they are, the
    reason in the same words, the zero count; and each prints the line
    the verdict gives."""
    tool, log = fake
    target = None
    try:
        if make is not None:
            target = make(scratch)
        swept, swept_out = verdict_of_sweep(
            tool, log, target, options, os.path.join(scratch, "sweep"))
        compared, compared_out = verdict_of_compare(
            tool, log, target, options, os.path.join(scratch, "compare"))
    finally:
        if make is tmpfs_file:
            unmount(os.path.dirname(target))
    assert swept == compared, (swept, compared)
    if make is not None:
        # The line before the first pass that says it, in the same words.
        said = set(swept_out.splitlines()) & set(compared_out.splitlines())
        assert any("curve" in line for line in said), \
            (swept_out, compared_out)
    if reason is None:
        assert swept["verdict"] == "the device's" and \
            swept["verdict_reason"] is None, swept
        return
    assert swept["verdict"] == "not the device's", swept
    assert swept["verdict_reason"].replace(scratch, "S").startswith(reason), \
        swept
