"""What lies under a target, and whether its curve is the device's: a file
on ext4 on a loop device over the throttled nbd disk, also when the loop
device's backing file is named with a trailing space beside a decoy without
it, and two loop devices deep, where the middle image is deleted with a link
planted at the name the kernel gives it; a file on tmpfs and on FUSE, which
nothing here can make the device's; btrfs, which gets the whole cache
dropped; targets that can never be swept (a FIFO, a character device, a
socket, a directory) refused before any pass; the device's context typed
for JSON.

The rate cases time the rig and carry the `serial` mark: they are to run
with nothing else on the machine."""

import contextlib
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile

import pytest

from needs import needs_loop_device, needs_programs, needs_root  # noqa: E402
from ravelmark_layers import FACTS, describe  # noqa: E402
from ravelmark_rig import loop_device, nbd_file  # noqa: E402
from scripts import (COMPARE, PYTHON, RATE, SWEEP, need_program,  # noqa: E402
                     need_root, near_configured, saved)

MIB = 1048576
# A sweep that has not ended by then hangs.
PATIENCE = 300
DROP_CACHES = "/proc/sys/vm/drop_caches"


def need(*programs):
    for program in programs:
        need_program(program)


def sh(*command):
    subprocess.run(command, check=True, capture_output=True,
                   stdin=subprocess.DEVNULL, timeout=PATIENCE)


@contextlib.contextmanager
def throttled_nbd(directory, size="128M"):
    """The throttled nbd disk of `size`, as a file through FUSE."""
    with nbd_file(["--filter=rate", "memory", size, f"rate={RATE}",
                   "burstiness=0.01"], directory) as (path, _):
        yield path


@contextlib.contextmanager
def mounted(device, directory, kind="ext4"):
    """`device` made a filesystem of `kind` and mounted at `directory`."""
    need(f"mkfs.{kind}", "mount")
    os.makedirs(directory, exist_ok=True)
    quiet = ["-q"] if kind == "ext4" else ["-q", "-f"]
    sh(f"mkfs.{kind}", *quiet, device)
    sh("mount", device, directory)
    try:
        yield directory
    finally:
        sh("umount", directory)


def filled(path, size):
    """A file of `size` bytes of data (no holes: a hole is read without the
    device), written through to its device."""
    block = bytes(range(256)) * 4096
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)
        os.fsync(f.fileno())
    return path


def run(*command, prefix=(), timeout=PATIENCE):
    """A script's status, output and error."""
    done = subprocess.run([*prefix, PYTHON, *command],
                          capture_output=True, stdin=subprocess.DEVNULL,
                          timeout=timeout)
    return (done.returncode, done.stdout.decode(errors="replace"),
            done.stderr.decode(errors="replace"))


AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def traced(*command, log, user=False):
    """run() under strace, which records every file the script and its
    children open in `log` (as nobody where `user`); returns run()'s answer
    and those names."""
    need("strace")
    status, out, err = run(*command, prefix=[
        "strace", "-f", "--seccomp-bpf", "-qq", "-s", "4096", "-e",
        "trace=open,openat,openat2,creat", "-o", log,
        *(AS_NOBODY if user else [])])
    opened = []
    with open(log, errors="replace") as f:
        for line in f:
            found = re.search(r'open\w*\((?:AT_FDCWD|\d+), "((?:[^"\\]|'
                              r'\\.)*)"|creat\("((?:[^"\\]|\\.)*)"', line)
            if found:
                opened.append(found.group(1) or found.group(2))
    return status, out, err, opened


@contextlib.contextmanager
def runnable_by_a_user(tool):
    """The sweep, its modules and the tool copied where any user can run
    them: the tree they come from may lie where only its owner can look
    (root's home is 0700). Yields (the sweep, the tool)."""
    directory = tempfile.mkdtemp(prefix="ravelmark-user-", dir="/tmp")
    try:
        os.chmod(directory, 0o755)
        bench = os.path.dirname(os.path.abspath(SWEEP))
        for name in ["sweep", "ravelmark_bench.py", "ravelmark_layers.py"]:
            shutil.copy(os.path.join(bench, name), directory)
        copied_tool = os.path.join(directory, "ravelmark")
        shutil.copy(tool, copied_tool)
        yield os.path.join(directory, "sweep"), copied_tool
    finally:
        shutil.rmtree(directory)


def sweep(tool, target, out_dir, sizes="64,1024", log=None, user=False):
    """A read-only sweep of `target`, under strace where `log` is given, as
    nobody where `user`: its output, the median read rate at each size, and
    what it opened."""
    with contextlib.ExitStack() as stack:
        script = SWEEP
        if user:
            script, tool = stack.enter_context(runnable_by_a_user(tool))
        command = [script, "--tool", tool, "--target", target, "--read-only",
                   "--sizes", sizes, "--runs", "1", "--out", out_dir]
        if log:
            status, out, err, opened = traced(*command, log=log, user=user)
        else:
            (status, out, err), opened = run(*command), None
    assert status == 0, out + err
    document, _ = saved(out_dir)
    return out + err, {point["block_kib"]: point["read"]["median"]
                       for point in document["points"]}, opened


def each_near_configured(rates, what):
    for kib, rate in rates.items():
        near_configured(rate, f"{what}, {kib} KiB")


def whose_curve_said(out):
    """The line the sweep prints before its first pass, about whose curve
    it draws."""
    return [line for line in out.splitlines() if "before every pass" in line]


def behind_fuse(target, fuse_file, mount):
    """That line for a target whose lowest layer is a FUSE file."""
    return [f"dropping the cached pages of {target} and of the layers under "
            f"it before every pass; {fuse_file} is on a FUSE filesystem "
            f"(fuse) at {mount}, whose other side may keep a cache of its "
            "own: the curve is not called the device's"]


@contextlib.contextmanager
def bound(source, name):
    """`source` also at `name` (a bind mount): so that a loop device's
    backing file can be named as a test needs, whatever the FUSE file is
    called."""
    with open(name, "wb"):
        pass
    sh("mount", "--bind", source, name)
    try:
        yield name
    finally:
        sh("umount", name)


# A file on ext4 on a loop device over the throttled disk: the file's own
# pages, the loop device's over the file's extents, and the nbd file's
# under them are each dropped before every pass.

@pytest.mark.serial
@pytest.mark.parametrize("backing_name", ["nbd", "disk "],
                         ids=["backing file as it is", "trailing space"])
def test_file_on_ext4_on_loop_reads_the_device(tool, scratch, backing_name):
    need_root()
    rig = os.path.join(scratch, "rig")
    os.mkdir(rig)
    with contextlib.ExitStack() as stack:
        backing = stack.enter_context(throttled_nbd(rig))
        decoy = None
        if backing_name != "nbd":
            # The name less its trailing space is another file, cached.
            decoy = filled(os.path.join(scratch, backing_name.strip()),
                           8 * MIB)
            backing = stack.enter_context(
                bound(backing, os.path.join(scratch, backing_name)))
        device = stack.enter_context(loop_device(backing))
        mount = stack.enter_context(
            mounted(device, os.path.join(scratch, "mnt")))
        target = filled(os.path.join(mount, "f"), 100 * MIB)
        out, rates, opened = sweep(tool, target, os.path.join(scratch, "out"),
                                   log=os.path.join(scratch, "strace.log"))
    each_near_configured(rates, f"a file over {backing_name!r}")
    assert backing in opened, opened
    assert decoy not in opened and DROP_CACHES not in opened, opened
    # The rig's disk is a FUSE file: that much is said, and only that.
    said = whose_curve_said(out)
    assert said == behind_fuse(target, backing, os.path.dirname(backing)
                               if backing_name == "nbd" else backing), out


# A loop device over another loop device reads that device through its
# own cache: the inner device is a layer to drop, not one lost.

@pytest.mark.serial
def test_loop_device_over_a_loop_device(tool, scratch):
    need_root()
    rig = os.path.join(scratch, "rig")
    os.mkdir(rig)
    with throttled_nbd(rig) as disk, loop_device(disk) as inner, \
            loop_device(inner) as outer:
        sh("dd", f"if={outer}", "of=/dev/null", "bs=1M", "count=100",
           "status=none")
        out, rates, opened = sweep(tool, outer, os.path.join(scratch, "out"),
                                   log=os.path.join(scratch, "strace.log"))
    each_near_configured(rates, "a loop device over a loop device")
    assert inner in opened and DROP_CACHES not in opened, opened
    said = whose_curve_said(out)
    assert said == behind_fuse(outer, disk, os.path.dirname(disk)), out


# Two loop devices deep: a file on ext4 in an image on ext4 on a loop
# device over the throttled disk. Deleted, the image is out of reach of
# any name; the link planted where the kernel says it was is not followed.
# Root drops the whole cache for it; anyone else is told the curve is not
# the device's.

@pytest.fixture
def public_scratch():
    """A scratch directory that nobody (the user) can look into."""
    directory = tempfile.mkdtemp(prefix="ravelmark-layers-", dir="/tmp")
    os.chmod(directory, 0o755)
    yield directory
    shutil.rmtree(directory)


@pytest.mark.serial
@pytest.mark.parametrize("deleted, user", [(False, False), (True, False),
                                           (True, True)],
                         ids=["image in place", "image deleted",
                              "image deleted, as a user"])
def test_file_two_loop_devices_deep(tool, public_scratch, deleted, user):
    need_root()
    need("setpriv")
    scratch = public_scratch
    rig = os.path.join(scratch, "rig")
    os.mkdir(rig)
    decoy = filled(os.path.join(scratch, "decoy"), 8 * MIB)
    out_dir = os.path.join(scratch, "out")
    os.mkdir(out_dir)
    os.chmod(out_dir, 0o777)
    with contextlib.ExitStack() as stack:
        disk = stack.enter_context(throttled_nbd(rig, "256M"))
        outer = stack.enter_context(mounted(
            stack.enter_context(loop_device(disk)),
            os.path.join(scratch, "outer")))
        image = os.path.join(outer, "disk.img")
        with open(image, "wb") as f:
            f.truncate(120 * MIB)
        inner = stack.enter_context(loop_device(image))
        mount = stack.enter_context(
            mounted(inner, os.path.join(scratch, "inner")))
        target = filled(os.path.join(mount, "f"), 100 * MIB)
        # ravelmark opens its target for writing even to read it.
        os.chown(target, 65534, 65534)
        planted = image + " (deleted)"
        if deleted:
            os.unlink(image)
            os.symlink(decoy, planted)
            stack.callback(os.unlink, planted)
        out, rates, opened = sweep(tool, target, out_dir, user=user,
                                   log=os.path.join(scratch, "strace.log"))
    assert decoy not in opened and planted not in opened, opened
    said = whose_curve_said(out)
    if user:
        assert said == [
            f"dropping the cached pages of {target} before every pass; the "
            f"backing file of {inner} ({planted}) cannot be checked: losetup "
            "cannot say which file it is, and only root can drop the whole "
            "system's page cache: the curve is not called the device's"], out
        return
    each_near_configured(rates, "two loop devices deep")
    if deleted:
        assert DROP_CACHES in opened, opened
        assert said == [
            f"dropping the cached pages of {target} and the whole system's "
            f"page cache before every pass (the backing file of {inner} "
            f"({planted}) is deleted): the device's own curve"], out
    else:
        assert image in opened and DROP_CACHES not in opened, opened
        assert said == behind_fuse(target, disk, os.path.dirname(disk)), out


# Where nothing here can reach the cache under a target, the sweep says so
# in one line, does not call the curve the device's, and drops no more
# than it can name.

@contextlib.contextmanager
def tmpfs_file():
    """A 100 MiB file on a tmpfs of its own, which nobody (the user) owns:
    ravelmark opens its target for writing even to read it."""
    directory = tempfile.mkdtemp(prefix="ravelmark-tmpfs-", dir="/tmp")
    try:
        os.chmod(directory, 0o755)
        sh("mount", "-t", "tmpfs", "-o", "size=128m,mode=0755", "tmpfs",
           directory)
        try:
            path = filled(os.path.join(directory, "f"), 100 * MIB)
            os.chown(path, 65534, 65534)
            yield path
        finally:
            sh("umount", directory)
    finally:
        os.rmdir(directory)


@pytest.mark.parametrize("user", [False, True], ids=["root", "user"])
@needs_root
@needs_programs("setpriv", "mount")
def test_tmpfs_file_is_said_to_be_the_memory(tool, scratch, user):
    with tmpfs_file() as target:
        out_dir = os.path.join(target + ".out")
        os.mkdir(out_dir)
        os.chmod(out_dir, 0o777)
        options = ["--target", target, "--read-only", "--sizes", "1024",
                   "--runs", "1", "--out", out_dir]
        command = [SWEEP, "--tool", tool] + options
        if user:
            with runnable_by_a_user(tool) as (script, copied_tool):
                (status, out, err), opened = run(
                    script, "--tool", copied_tool, *options,
                    prefix=AS_NOBODY), None
        else:
            status, out, err, opened = traced(
                *command, log=os.path.join(scratch, "strace.log"))
        shutil.rmtree(out_dir)
    assert status == 0, out + err
    said = [line for line in out.splitlines() if "curve" in line]
    assert said == [f"{target} is on tmpfs, which keeps its files in "
                    "memory: nothing drops their pages: the curve is the "
                    "memory's, not a device's"], out
    assert "device's own curve" not in out and "root" not in out, out
    assert "run as root" not in err, err
    if opened is not None:
        assert DROP_CACHES not in opened, opened


@pytest.mark.serial
def test_fuse_file_is_said_to_be_behind_a_server(tool, scratch):
    rig = os.path.join(scratch, "rig")
    os.mkdir(rig)
    with throttled_nbd(rig) as target:
        out, rates, _ = sweep(tool, target, os.path.join(scratch, "out"))
    # What this side caches is dropped: the figure is the server's.
    each_near_configured(rates, "the nbd file")
    said = whose_curve_said(out)
    assert said == behind_fuse(target, target, os.path.dirname(target)), out


@pytest.mark.serial
def test_btrfs_file_gets_the_whole_cache_dropped(tool, scratch):
    need_root()
    need("mkfs.btrfs")
    rig = os.path.join(scratch, "rig")
    os.mkdir(rig)
    with throttled_nbd(rig, "256M") as disk, loop_device(disk) as device, \
            mounted(device, os.path.join(scratch, "mnt"), "btrfs") as mount:
        target = filled(os.path.join(mount, "f"), 100 * MIB)
        out, rates, opened = sweep(tool, target, os.path.join(scratch, "out"),
                                   log=os.path.join(scratch, "strace.log"))
    each_near_configured(rates, "a file on btrfs")
    assert DROP_CACHES in opened, opened
    said = whose_curve_said(out)
    assert said == [
        f"dropping the cached pages of {target} and the whole system's page "
        f"cache before every pass ({target} is on btrfs at {mount}, whose "
        "devices cannot be followed from its files): the device's own "
        "curve"], out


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


# The device's context, typed for JSON: numbers as numbers, flags as
# booleans, the backing file's name whole.

@pytest.mark.parametrize("backing_name", ["disk.img", "disk.img ",
                                          "disk.img\n"],
                         ids=["plain name", "trailing space",
                              "trailing newline"])
@needs_loop_device
@needs_programs("mkfs.ext4", "mount")
def test_context_is_typed(scratch, backing_name):
    image = os.path.join(scratch, backing_name)
    with open(image, "wb") as f:
        f.truncate(64 * MIB)
    with loop_device(image, ["--sector-size", "4096"]) as device, \
            mounted(device, os.path.join(scratch, "mnt")) as mount:
        target = filled(os.path.join(mount, "f"), MIB)
        of_file = describe(target)
        of_device = describe(device)
    assert list(of_file) == FACTS and list(of_device) == FACTS
    name = os.path.basename(device)
    assert of_file["kind"] == "file" and of_file["bytes"] == MIB
    assert of_file["filesystem"] == "ext4" and of_file["mounted"] is None
    assert of_file["filesystem_block_size"] == 4096
    assert of_file["layers"][:3] == [target, device, image]
    assert of_device["kind"] == "block device" and \
        of_device["mounted"] == "ext4"
    assert of_device["bytes"] == 64 * MIB and of_device["filesystem"] is None
    for facts in [of_file, of_device]:
        assert facts["device"] == name and facts["disk"] == name
        assert facts["logical_block_size"] == 4096
        assert isinstance(facts["physical_block_size"], int)
        assert isinstance(facts["read_ahead_kb"], int)
        assert isinstance(facts["rotational"], bool)
        assert facts["loop_backing_file"] == image
        assert facts["loop_backing_inode"] == os.stat(image).st_ino
        assert facts["loop_offset"] == 0 and facts["loop_direct_io"] is False
        assert facts["start_bytes"] is None and facts["vendor"] is None
        json.dumps(facts, allow_nan=False)


@needs_root
@needs_programs("mount")
def test_context_of_a_file_without_a_device(scratch):
    with tmpfs_file() as target:
        facts = describe(target)
        block_size = os.statvfs(target).f_bsize
    assert list(facts) == FACTS
    assert facts["kind"] == "file" and facts["filesystem"] == "tmpfs"
    assert facts["filesystem_block_size"] == block_size
    assert facts["layers"] == [target]
    assert all(facts[key] is None for key in FACTS[5:]), facts
