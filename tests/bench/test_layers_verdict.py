"""Whether a target's curve is the device's, decided before the first pass
and held in the results as its reason: a file on tmpfs, which nothing here
can make the device's; holes, zeros, short files, overlayfs and btrfs's
compressed extents; a file the user can neither write nor own; device
nodes no device answers, and targets that can never be swept (a FIFO, a
character device, a socket, a directory), refused before any pass."""

import contextlib
import fcntl
import os
import re
import shutil
import socket
import stat
import subprocess

import pytest

from ravelmark_bench.rig import loop_device

from bench.scripts import (COMPARE, HAVE_CHARTS, SWEEP, lines_besides_progress,
                           run, saved, sweep_for_any_user, tmpfs_file, traced)
from support import MIB
from support.files import filled
from support.mounts import mounted, tmpfs, unmount
from support.needs import needs_loop_device, needs_programs, needs_root
from support.oracles import DROP_CACHES
from support.programs import sh
from support.users import AS_NOBODY


# Where nothing here can reach the cache under a target, the sweep says so
# in one line, does not call the curve the device's, and drops no more
# than it can name.

@pytest.mark.parametrize("user", [
    # As root under strace, as nobody through setpriv.
    pytest.param(False, id="root", marks=needs_programs("strace")),
    pytest.param(True, id="user", marks=needs_programs("setpriv"))])
@needs_root
@needs_programs("mount")
def test_tmpfs_file_is_said_to_be_the_memory(tool, scratch, user):
    with tmpfs_file() as target:
        out_dir = os.path.join(target + ".out")
        os.mkdir(out_dir)
        os.chmod(out_dir, 0o777)
        options = ["--target", target, "--read-only", "--sizes", "1024",
                   "--runs", "1", "--out", out_dir]
        command = [SWEEP, "--tool", tool] + options
        if user:
            with sweep_for_any_user(tool) as (script, copied_tool):
                (status, out, err), opened = run(
                    script, "--tool", copied_tool, *options,
                    prefix=AS_NOBODY), None
        else:
            status, out, err, opened = traced(
                *command, log=os.path.join(scratch, "strace.log"))
        assert status == 0, out + err
        document, rows = saved(out_dir)
        drawn = overlay_of(out_dir, os.path.join(scratch, "overlay"))
        shutil.rmtree(out_dir)
    reason = (f"{target} is on tmpfs, which keeps its files in memory: "
              "nothing drops their pages")
    said = [line for line in out.splitlines() if "curve" in line]
    assert said == [f"{reason}: the curve is the memory's, not a device's"], \
        out
    assert "device's own curve" not in out and "root" not in out, out
    assert "run as root" not in err, err
    if opened is not None:
        assert DROP_CACHES not in opened, opened
    # Nothing was dropped, nothing checked: the results say so.
    assert document["cache_dropped"] is False, document
    assert document["verdict"] == "not the device's", document
    assert document["verdict_reason"] == reason, document
    assert document["zero_kib"] == 0, document
    assert [row["resident_kib"] for row in rows] == [""], rows
    if drawn is not None:
        assert "not the device" in drawn and "is on tmpfs" in drawn, drawn


def overlay_of(out_dir, overlay_dir):
    """The SVG --overlay draws of the sweep in `out_dir`, its text as
    drawn; None without matplotlib."""
    if not HAVE_CHARTS:
        return None
    status, out, err = run(SWEEP, "--overlay",
                           os.path.join(out_dir, "sweep.csv"), "--out",
                           overlay_dir)
    assert status == 0, out + err
    with open(os.path.join(overlay_dir, "overlay.svg"), encoding="utf-8") as f:
        svg = re.sub(r"<!--.*?-->", "", f.read(), flags=re.S)
    return svg.replace("&apos;", "'").replace("&#39;", "'")


# Whose figures they are is decided before the first pass, from the
# layers, their extents, the span's size and what the span holds, and the
# sweep's results and compare's context hold that verdict. Each target
# lies on an ext4 of its own (an image on a loop device), so that what it
# has is what the row made, whatever filesystem the scratch tree is on.

@contextlib.contextmanager
def ext4_of_its_own(scratch):
    image = os.path.join(scratch, "fs.img")
    with open(image, "wb") as f:
        f.truncate(512 * MIB)
    with loop_device(image) as device, \
            mounted(device, os.path.join(scratch, "fs"), kind="ext4") as mount:
        yield mount


def holes_of(path, kib=102400):
    return (f"{kib} KiB of the span are holes or unwritten extents of "
            f"{path}, read as zeros without the device")


def sparse_file(stack, fs):
    target = os.path.join(fs, "sparse")
    sh("truncate", "-s", "100M", target)
    return target, holes_of(target), 102400


def fallocated_file(stack, fs):
    target = os.path.join(fs, "fallocated")
    sh("fallocate", "-l", "100M", target)
    return target, holes_of(target), 102400


def loop_over_a_sparse_image(stack, fs):
    image = os.path.join(fs, "sparse.img")
    sh("truncate", "-s", "100M", image)
    return stack.enter_context(loop_device(image)), holes_of(image), 102400


def mounted_loop_over_a_sparse_image(stack, fs):
    image = os.path.join(fs, "sparse.img")
    sh("truncate", "-s", "128M", image)
    device = stack.enter_context(loop_device(image))
    stack.enter_context(mounted(device, os.path.join(fs, "mnt"), kind="ext4"))
    # What mkfs wrote is data; the rest of the span is holes.
    return device, re.escape(holes_of(image, "@")).replace("@", "[0-9]+"), \
        None


def seventeen_bytes(stack, fs):
    target = filled(os.path.join(fs, "seventeen"), 17, b"0123456789abcdefg")
    return target, f"{target} holds 17 bytes, not the 100 MiB a pass counts", 0


def zeros_written(stack, fs):
    target = filled(os.path.join(fs, "zeros"), 100 * MIB, bytes(MIB))
    return target, ("102400 KiB of the span's 102400 KiB read as all-zero "
                    "4 KiB blocks: a trimmed or never-written region may be "
                    "answered by the controller, not the medium"), 102400


def memory_of_its_own(stack, fs, size="128m"):
    memory = os.path.join(fs, "memory")
    os.mkdir(memory)
    return stack.enter_context(tmpfs(memory, size))


def loop_over_a_deleted_tmpfs_file(stack, fs):
    memory = memory_of_its_own(stack, fs)
    image = filled(os.path.join(memory, "disk.img"), 100 * MIB)
    device = stack.enter_context(loop_device(image))
    os.unlink(image)
    return device, (f"the backing file of {device} ({image} (deleted)) is "
                    "deleted, on tmpfs, which keeps its files in memory: "
                    "nothing drops their pages"), 0


def file_on_overlayfs(stack, fs):
    parts = {name: os.path.join(fs, name)
             for name in ["lower", "upper", "work", "merged"]}
    for directory in parts.values():
        os.mkdir(directory)
    filled(os.path.join(parts["lower"], "f"), 100 * MIB)
    sh("mount", "-t", "overlay", "overlay", "-o",
       f"lowerdir={parts['lower']},upperdir={parts['upper']},"
       f"workdir={parts['work']}", parts["merged"])
    stack.callback(unmount, parts["merged"])
    target = os.path.join(parts["merged"], "f")
    return target, (f"{target} is on overlay at {parts['merged']}, whose "
                    "pages are those of the files it stacks on and survive "
                    "a drop of its own"), 0


def btrfs_over(stack, fs, where, *options):
    """A btrfs filesystem on a loop device over an image of data (no holes
    to be found first) in `where`, mounted with `options`."""
    image = filled(os.path.join(where, "btrfs.img"), 200 * MIB)
    device = stack.enter_context(loop_device(image))
    # -K: no discard, which would punch the image full of holes.
    sh("mkfs.btrfs", "-q", "-f", "-K", device)
    mount = os.path.join(fs, "btrfs")
    os.mkdir(mount)
    sh("mount", *options, device, mount)
    stack.callback(unmount, mount)
    return image, mount


def file_on_btrfs_over_tmpfs(stack, fs):
    image, mount = btrfs_over(stack, fs, memory_of_its_own(stack, fs, "400m"))
    target = filled(os.path.join(mount, "data"), 100 * MIB)
    return target, (f"{image} is on tmpfs, which keeps its files in memory: "
                    "nothing drops their pages"), 0


def compressed_file_on_btrfs(stack, fs):
    _, mount = btrfs_over(stack, fs, fs, "-o", "compress-force=zstd")
    target = filled(os.path.join(mount, "ff"), 100 * MIB, b"\xff" * MIB)
    return target, (f"{target} holds compressed or inline data on btrfs at "
                    f"{mount}, read as the filesystem unpacks it, not as the "
                    "device delivers it"), 0


def file_of_data(stack, fs):
    return filled(os.path.join(fs, "data"), 100 * MIB), None, 0


NOT_THE_DEVICES = [sparse_file, fallocated_file, loop_over_a_sparse_image,
                   mounted_loop_over_a_sparse_image, seventeen_bytes,
                   zeros_written, loop_over_a_deleted_tmpfs_file,
                   file_on_overlayfs, file_on_btrfs_over_tmpfs,
                   compressed_file_on_btrfs, file_of_data]


# Whose reason is a layer's under the target.
UNDER_THE_TARGET = [loop_over_a_deleted_tmpfs_file, file_on_btrfs_over_tmpfs,
                    compressed_file_on_btrfs]


# How a line before the first pass ends: the verdict, after its reason.
DEVICES = "the device's own curve"
NOT_DEVICES = "the curve is not called the device's"


def whose_curve(out):
    """The lines a run prints before its first pass on whose curve it
    draws."""
    return [line for line in out.splitlines()
            if line.endswith((DEVICES, NOT_DEVICES))]


@pytest.mark.parametrize("script", [SWEEP, COMPARE], ids=["sweep", "compare"])
@pytest.mark.parametrize("row", NOT_THE_DEVICES,
                         ids=lambda row: row.__name__.replace("_", " "))
@needs_loop_device
@needs_programs("mkfs.ext4", "mkfs.btrfs", "mount")
def test_verdict_before_the_first_pass(tool, scratch, script, row):
    with contextlib.ExitStack() as stack:
        fs = stack.enter_context(ext4_of_its_own(scratch))
        target, reason, zero_kib = row(stack, fs)
        out_dir = os.path.join(scratch, "out")
        status, out, err = run(script, "--tool", tool, "--target", target,
                               "--sizes", "1024", "--runs", "1",
                               *(["--read-only", "--out", out_dir]
                                 if script == SWEEP else []))
        assert status == 0, out + err
        if script == SWEEP:
            document, rows = saved(out_dir)
    said = reason
    if row is mounted_loop_over_a_sparse_image:
        said = re.search(reason, out).group(0)
    lines = whose_curve(out)
    assert lines, out
    for line in lines:
        assert line.endswith(DEVICES if reason is None else NOT_DEVICES), out
        assert said is None or said in line, out
        assert ("and of the layers under it" in line) == \
            (row in UNDER_THE_TARGET), out
    assert ("device's own curve" in out) == (reason is None), out
    verdict = "the device's" if reason is None else "not the device's"
    if script == COMPARE:
        # The context line: the verdict, its reason and the zero count.
        context = out.splitlines()[0]
        assert f"verdict {verdict}" in context, context
        assert said is None or f"verdict_reason {said}" in context, context
        assert zero_kib is None or f"zero_kib {zero_kib}," in context + ",", \
            context
        return
    assert document["verdict"] == verdict, document
    assert document["verdict_reason"] == said, document
    assert zero_kib is None or document["zero_kib"] == zero_kib, document
    assert document["cache_dropped"] is (row is not file_on_overlayfs), \
        document
    assert all(r["resident_kib"] == "" for r in rows) == \
        (row is file_on_overlayfs), rows
    if row is seventeen_bytes:
        # A pass over it moves the 17 bytes it has, not 100 MiB.
        for record in document["passes"]:
            assert record["process_mib_s"] == pytest.approx(
                17 / record["process_s"] / 1048576, rel=1e-3), record


LOOP_CTL_REMOVE = 0x4C81


# A device node whose number no device answers (mknod fakeblk b 7 200: a
# loop device never set up; one of no driver at all): one line.

@pytest.mark.parametrize("script", [SWEEP, COMPARE], ids=["sweep", "compare"])
@pytest.mark.parametrize("number", [(7, 200), (240, 0)],
                         ids=["loop device never set up", "no driver"])
@needs_root
def test_device_node_with_no_size_is_one_line(tool, scratch, script, number):
    node = os.path.join(scratch, "fakeblk")
    os.mknod(node, 0o600 | stat.S_IFBLK, os.makedev(*number))
    probed = f"/sys/dev/block/{number[0]}:{number[1]}"
    there = os.path.exists(probed)
    try:
        status, out, err = run(script, "--tool", tool, "--target", node,
                               "--sizes", "1024", "--runs", "1",
                               *(["--read-only", "--out",
                                  os.path.join(scratch, "out")]
                                 if script == SWEEP else []), timeout=60)
    finally:
        # Opening a loop device's number makes that device, unbound: the
        # case removes what it made.
        if number[0] == 7 and not there and os.path.exists(probed):
            fd = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
            try:
                fcntl.ioctl(fd, LOOP_CTL_REMOVE, number[1])
            finally:
                os.close(fd)
    assert status == 1 and "Traceback" not in err, out + err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and node in lines[0], err
    assert "device's own curve" not in out, out


# An ordinary user's sweep of a root-owned file it may only read: mincore
# says every page of such a file is resident, cached or not, so what
# stays after the drop cannot be checked, and is not said to stay.

@needs_root
@needs_programs("setpriv")
def test_user_on_a_file_it_cannot_write(tool, public_scratch):
    target = filled(os.path.join(public_scratch, "roots"), 100 * MIB)
    os.chmod(target, 0o644)
    with open(DROP_CACHES, "w") as f:
        f.write("1")
    out_dir = os.path.join(public_scratch, "out")
    os.mkdir(out_dir)
    os.chmod(out_dir, 0o777)
    with sweep_for_any_user(tool) as (script, copied_tool):
        status, out, err = run(script, "--tool", copied_tool, "--target",
                               target, "--read-only", "--sizes", "1024",
                               "--runs", "1", "--out", out_dir,
                               prefix=AS_NOBODY)
    assert "stays cached" not in err, err
    # ravelmark opens its target for writing even to read it: it refuses,
    # in one line, before the span is read for the verdict.
    assert status == 1 and out == "", out + err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and f"-r does not measure {target}: " in lines[0] \
        and "can not be opened" in lines[0], err


# Only a regular file or a block device is ever opened to drop its pages:
# anything else is one line and exit status 1, at once.

def unsweepable(scratch, kind):
    if kind == "FIFO":
        path = os.path.join(scratch, "fifo")
        os.mkfifo(path)
    elif kind == "character device":
        path = "/dev/zero"
    elif kind == "socket":
        path = os.path.join(scratch, "socket")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        listener.close()
    else:
        path = os.path.join(scratch, "directory")
        os.mkdir(path)
    return path


KINDS = ["FIFO", "character device", "socket", "directory"]


@pytest.mark.parametrize("script", [SWEEP, COMPARE], ids=["sweep", "compare"])
@pytest.mark.parametrize("kind", KINDS)
def test_unsweepable_target_is_one_line(tool, scratch, script, kind):
    target = unsweepable(scratch, kind)
    arguments = ["--read-only", "--out", os.path.join(scratch, "out")] \
        if script == SWEEP else []
    try:
        status, out, err = run(script, "--tool", tool, "--target", target,
                               "--sizes", "1024", "--runs", "1", *arguments,
                               timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{os.path.basename(script)} hangs on a {kind}")
    assert status == 1 and err.splitlines() == [
        f"{os.path.basename(script)}: {target} is a {kind}: only a "
        "regular file or a block device can be swept"], out + err
    assert out == "", out
