"""What lies under a target, and whether its curve is the device's: a file
on ext4 on a loop device over the throttled nbd disk, also when the loop
device's backing file is named with a trailing space beside a decoy without
it, and two loop devices deep, where the middle image is deleted with a link
planted at the name the kernel gives it; a file on tmpfs and on FUSE, which
nothing here can make the device's; btrfs, followed to its devices, and
judged by them and by its compressed extents; targets that can never be swept (a FIFO, a character device, a
socket, a directory) refused before any pass; the device's context typed
for JSON.

The rate cases time the rig and carry the `serial` mark: they are to run
with nothing else on the machine. Each of their passes is a sweep of its
own, judged against dd's reads of the target at the pass's block size right
before and after it, dd under the same strace as the sweep."""

import contextlib
import fcntl
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile

import pytest

from needs import (needs_loop_device, needs_nbd_disk,  # noqa: E402
                   needs_programs, needs_root)
from ravelmark_bench.facts import FACTS, describe  # noqa: E402
from ravelmark_bench.layers import WHOLE_CACHE, layers_under  # noqa: E402
from ravelmark_bench.rig import (Timed, add_partition,  # noqa: E402
                                filled_with_data, loop_device, nbd_disk, sh)
from ravelmark_bench.rig import mounted as rig_mounted  # noqa: E402
from scripts import (COMPARE, HAVE_CHARTS, RATE, install_sweep,  # noqa: E402
                     SWEEP, judged_beside_dd, lines_besides_progress,
                     passes_shown, run, saved)

MIB = 1048576
DROP_CACHES = "/proc/sys/vm/drop_caches"




@contextlib.contextmanager
def mounted(device, directory, kind="ext4"):
    """`device` made a filesystem of `kind` and mounted at `directory`; its
    case needs mkfs.`kind` and mount."""
    os.makedirs(directory, exist_ok=True)
    with rig_mounted(device, directory, kind=kind):
        yield directory


def filled(path, size):
    """A file of `size` bytes of data (no holes: a hole is read without the
    device), written through to its device."""
    block = bytes(range(256)) * 4096
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)
        os.fsync(f.fileno())
    return path


AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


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
def runnable_by_a_user(tool):
    """The sweep, its modules and the tool copied where any user can run
    them: the tree they come from may lie where only its owner can look
    (root's home is 0700). Yields (the sweep, the tool)."""
    directory = tempfile.mkdtemp(prefix="ravelmark-user-", dir="/tmp")
    try:
        os.chmod(directory, 0o755)
        install_sweep(directory)
        copied_tool = os.path.join(directory, "ravelmark")
        shutil.copy(tool, copied_tool)
        yield os.path.join(directory, "sweep"), copied_tool
    finally:
        shutil.rmtree(directory)


SIZES = [64, 1024]


def one_sweep(tool, target, out_dir, sizes, log=None, user=False):
    """A read-only sweep of `target` at `sizes`, under strace where `log` is
    given, as nobody where `user`: its output, what it opened, and its
    JSON."""
    with contextlib.ExitStack() as stack:
        script = SWEEP
        if user:
            script, tool = stack.enter_context(runnable_by_a_user(tool))
        command = [script, "--tool", tool, "--target", target, "--read-only",
                   "--sizes", ",".join(map(str, sizes)), "--runs", "1",
                   "--out", out_dir]
        if log:
            status, out, err, opened = traced(*command, log=log, user=user)
        else:
            (status, out, err), opened = run(*command), None
    assert status == 0, out + err
    return out + err, opened, saved(out_dir)[0]


def sweep(tool, target, out_dir, what=None, log=None, user=False,
          disk=None):
    """Read-only sweeps of `target` at SIZES, under strace where `log` is
    given, as nobody where `user`. With `what`, one sweep of one pass a
    size, judged against dd's reads at that size right before and after it
    (under the same strace): where dd's disagree, the pass is swept again.
    The sweeps' outputs and what they opened (None without `log`);
    `disk` is the nbd file whose log a failure shows."""
    if what is None:
        out, opened, _ = one_sweep(tool, target, out_dir, SIZES, log, user)
        return [out], opened
    outs, opened, tries = [], [], iter(range(1, 1000))

    def measure(kib):
        name = f"{kib}-{next(tries)}"
        out, names, document = one_sweep(tool, target,
                                         os.path.join(out_dir, name), [kib],
                                         log and f"{log}.{name}")
        outs.append(out)
        opened.extend(names or [])
        return Timed({kib: document["points"][0]["read"]["median"]},
                     passes_shown(document))

    for kib in SIZES:
        judged_beside_dd(lambda _, kib=kib: measure(kib), target, what,
                         sizes=(kib,), disk=disk,
                         prefix=tracing(os.devnull) if log else ())
    return outs, opened if log else None


def whose_curve_said(outs):
    """The line the sweeps print before their first pass, about whose curve
    they draw: one sweep's where every one printed the same."""
    said = [[line for line in out.splitlines() if "before every pass" in line]
            for out in outs]
    return said[0] if all(lines == said[0] for lines in said) else said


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
@needs_nbd_disk
@needs_loop_device
@needs_programs("mkfs.ext4", "mount", "strace")
def test_file_on_ext4_on_loop_reads_the_device(tool, scratch, backing_name):
    rig = os.path.join(scratch, "rig")
    os.mkdir(rig)
    with contextlib.ExitStack() as stack:
        backing = stack.enter_context(nbd_disk(RATE, directory=rig))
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
        outs, opened = sweep(
            tool, target, os.path.join(scratch, "out"),
            f"a file over {backing_name!r}",
            log=os.path.join(scratch, "strace.log"))
    assert backing in opened, opened
    assert decoy not in opened and DROP_CACHES not in opened, opened
    # The rig's disk is a FUSE file: that much is said, and only that.
    said = whose_curve_said(outs)
    assert said == behind_fuse(target, backing, os.path.dirname(backing)
                               if backing_name == "nbd" else backing), outs


# A loop device over another loop device reads that device through its
# own cache: the inner device is a layer to drop, not one lost.

@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_programs("strace")
def test_loop_device_over_a_loop_device(tool, scratch):
    rig = os.path.join(scratch, "rig")
    os.mkdir(rig)
    with nbd_disk(RATE, directory=rig) as disk, \
            loop_device(filled_with_data(disk)) as inner, \
            loop_device(inner) as outer:
        sh("dd", f"if={outer}", "of=/dev/null", "bs=1M", "count=100",
           "status=none")
        outs, opened = sweep(
            tool, outer, os.path.join(scratch, "out"),
            "a loop device over a loop device",
            log=os.path.join(scratch, "strace.log"))
    assert inner in opened and DROP_CACHES not in opened, opened
    said = whose_curve_said(outs)
    assert said == behind_fuse(outer, disk, os.path.dirname(disk)), outs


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
@needs_nbd_disk
@needs_loop_device
@needs_programs("setpriv", "mkfs.ext4", "mount", "strace")
def test_file_two_loop_devices_deep(tool, public_scratch, deleted, user):
    scratch = public_scratch
    rig = os.path.join(scratch, "rig")
    os.mkdir(rig)
    decoy = filled(os.path.join(scratch, "decoy"), 8 * MIB)
    out_dir = os.path.join(scratch, "out")
    os.mkdir(out_dir)
    os.chmod(out_dir, 0o777)
    with contextlib.ExitStack() as stack:
        disk = stack.enter_context(nbd_disk(RATE, "256M", rig))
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
        # As nobody the figures are not the device's: not judged.
        outs, opened = sweep(
            tool, target, out_dir, None if user else "two loop devices deep",
            log=os.path.join(scratch, "strace.log"), user=user, disk=disk)
    assert decoy not in opened and planted not in opened, opened
    said = whose_curve_said(outs)
    if user:
        assert said == [
            f"dropping the cached pages of {target} before every pass; the "
            f"backing file of {inner} ({planted}) cannot be checked: losetup "
            "cannot say which file it is, and only root can drop the whole "
            "system's page cache: the curve is not called the device's"], \
            outs
        return
    if deleted:
        assert DROP_CACHES in opened, opened
        assert said == [
            f"dropping the cached pages of {target} and the whole system's "
            f"page cache before every pass (the backing file of {inner} "
            f"({planted}) is deleted): the device's own curve"], outs
    else:
        assert image in opened and DROP_CACHES not in opened, opened
        assert said == behind_fuse(target, disk, os.path.dirname(disk)), outs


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
            with runnable_by_a_user(tool) as (script, copied_tool):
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


@pytest.mark.serial
@needs_nbd_disk
def test_fuse_file_is_said_to_be_behind_a_server(tool, scratch):
    rig = os.path.join(scratch, "rig")
    os.mkdir(rig)
    with nbd_disk(RATE, directory=rig) as target:
        filled_with_data(target)
        # What this side caches is dropped: the figure is the server's.
        outs, _ = sweep(tool, target, os.path.join(scratch, "out"),
                        "the nbd file")
    said = whose_curve_said(outs)
    assert said == behind_fuse(target, target, os.path.dirname(target)), \
        outs


@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_programs("mkfs.btrfs", "mount", "strace")
def test_btrfs_file_is_followed_to_its_devices(tool, scratch):
    """btrfs's own device number is anonymous: its devices are the kernel's
    list, followed as a mapping's are (here a loop device over the nbd
    file), their pages dropped without the whole system's cache, and the
    verdict is the lowest layer's, FUSE's, as under ext4."""
    rig = os.path.join(scratch, "rig")
    os.mkdir(rig)
    with nbd_disk(RATE, "256M", rig) as disk, loop_device(disk) as device, \
            mounted(device, os.path.join(scratch, "mnt"), "btrfs") as mount:
        target = filled(os.path.join(mount, "f"), 100 * MIB)
        outs, opened = sweep(
            tool, target, os.path.join(scratch, "out"), "a file on btrfs",
            log=os.path.join(scratch, "strace.log"))
    assert DROP_CACHES not in opened, opened
    said = whose_curve_said(outs)
    assert said == behind_fuse(target, disk, os.path.dirname(disk)), outs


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
            mounted(device, os.path.join(scratch, "fs")) as mount:
        yield mount


def written(path, data, size):
    with open(path, "wb") as f:
        for _ in range(size // len(data)):
            f.write(data)
        os.fsync(f.fileno())
    return path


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
    stack.enter_context(mounted(device, os.path.join(fs, "mnt")))
    # What mkfs wrote is data; the rest of the span is holes.
    return device, re.escape(holes_of(image, "@")).replace("@", "[0-9]+"), \
        None


def seventeen_bytes(stack, fs):
    target = written(os.path.join(fs, "seventeen"), b"0123456789abcdefg", 17)
    return target, f"{target} holds 17 bytes, not the 100 MiB a pass counts", 0


def zeros_written(stack, fs):
    target = written(os.path.join(fs, "zeros"), bytes(MIB), 100 * MIB)
    return target, ("102400 KiB of the span's 102400 KiB read as all-zero "
                    "4 KiB blocks: a trimmed or never-written region may be "
                    "answered by the controller, not the medium"), 102400


def memory_of_its_own(stack, fs, size="128m"):
    memory = os.path.join(fs, "memory")
    os.mkdir(memory)
    sh("mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", memory)
    stack.callback(sh, "umount", memory)
    return memory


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
    stack.callback(sh, "umount", parts["merged"])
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
    stack.callback(sh, "umount", mount)
    return image, mount


def file_on_btrfs_over_tmpfs(stack, fs):
    image, mount = btrfs_over(stack, fs, memory_of_its_own(stack, fs, "400m"))
    target = filled(os.path.join(mount, "data"), 100 * MIB)
    return target, (f"{image} is on tmpfs, which keeps its files in memory: "
                    "nothing drops their pages"), 0


def compressed_file_on_btrfs(stack, fs):
    _, mount = btrfs_over(stack, fs, fs, "-o", "compress-force=zstd")
    target = written(os.path.join(mount, "ff"), b"\xff" * MIB, 100 * MIB)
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


def verdict_line(target, reason, layers_under):
    """The line printed before the first pass for a verdict's reason."""
    if reason is None:
        return (f"dropping the cached pages of {target} before every pass: "
                "the device's own curve")
    if reason.startswith(f"{target} is on overlay"):
        return f"{reason}: the curve is not called the device's"
    under = " and of the layers under it" if layers_under else ""
    return (f"dropping the cached pages of {target}{under} before every "
            f"pass; {reason}: the curve is not called the device's")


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
    line = verdict_line(target, said, row in UNDER_THE_TARGET)
    assert line in out.splitlines(), out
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
    with runnable_by_a_user(tool) as (script, copied_tool):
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


@pytest.mark.parametrize("lsblk", [True, False],
                         ids=["lsblk", "lsblk not installed"])
@needs_loop_device
def test_partition_lies_at_its_start_on_its_disk(scratch, monkeypatch,
                                                 lsblk):
    """A partition 1 MiB into a loop device is that range of the device and
    of its image; without lsblk nothing is made up of where it lies."""
    image = os.path.join(scratch, "disk.img")
    with open(image, "wb") as f:
        f.truncate(8 * MIB)
    with loop_device(image, ["--partscan"]) as device:
        partition = add_partition(device, 1, 2048, 4096)
        if not lsblk:
            tools = os.path.join(scratch, "bin")
            os.mkdir(tools)
            for program in ["losetup", "findmnt"]:
                os.symlink(shutil.which(program),
                           os.path.join(tools, program))
            monkeypatch.setenv("PATH", tools)
        layers = layers_under(partition)
        facts = describe(partition)
    walked = [(layer.path, layer.ranges) for layer in layers]
    if lsblk:
        assert walked[:3] == [(partition, [(0, 2 * MIB)]),
                              (device, [(MIB, 2 * MIB)]),
                              (image, [(MIB, 2 * MIB)])], walked
        assert facts["start_bytes"] == MIB, facts
    else:
        assert walked == [(partition, [])], walked
        assert layers[0].drop == WHOLE_CACHE and \
            "lsblk" in layers[0].reason, layers[0].reason
        assert facts["start_bytes"] is None and facts["disk"] is None, facts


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
