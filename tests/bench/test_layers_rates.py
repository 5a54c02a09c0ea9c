"""Each layer under a target dropped before every pass, so that the sweep
reads the device: a file on ext4 on a loop device over the throttled nbd
disk, also when the loop device's backing file is named with a trailing
space beside a decoy without it; two loop devices deep, where the middle
image is deleted with a link planted at the name the kernel gives it; a
loop device over a loop device; the nbd file itself; btrfs, followed to its
devices.

These cases time the rig and carry the `serial` mark: they are to run with
nothing else on the machine. Each of their passes is a sweep of its own,
judged against dd's reads of the target at the pass's block size right
before and after it, dd under the same strace as the sweep."""

import contextlib
import os

import pytest

from ravelmark_bench.rig import loop_device, nbd_disk

from bench.scripts import (RATE, SWEEP, judged_beside_dd, passes_shown, run,
                           saved, sweep_for_any_user, traced, tracing)
from support import MIB
from support.files import filled
from support.mounts import mounted, unmount
from support.needs import needs_loop_device, needs_nbd_disk, needs_programs
from support.oracles import DROP_CACHES, Timed
from support.programs import sh


SIZES = [64, 1024]


def one_sweep(tool, target, out_dir, sizes, log=None, user=False):
    """A read-only sweep of `target` at `sizes`, under strace where `log` is
    given, as nobody where `user`: its output, what it opened, and its
    JSON."""
    with contextlib.ExitStack() as stack:
        script = SWEEP
        if user:
            script, tool = stack.enter_context(sweep_for_any_user(tool))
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
        unmount(name)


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
            mounted(device, os.path.join(scratch, "mnt"), kind="ext4"))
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
            loop_device(filled(disk)) as inner, \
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
            os.path.join(scratch, "outer"), kind="ext4"))
        image = os.path.join(outer, "disk.img")
        with open(image, "wb") as f:
            f.truncate(120 * MIB)
        inner = stack.enter_context(loop_device(image))
        mount = stack.enter_context(
            mounted(inner, os.path.join(scratch, "inner"), kind="ext4"))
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


@pytest.mark.serial
@needs_nbd_disk
def test_fuse_file_is_said_to_be_behind_a_server(tool, scratch):
    rig = os.path.join(scratch, "rig")
    os.mkdir(rig)
    with nbd_disk(RATE, directory=rig) as target:
        filled(target)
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
            mounted(device, os.path.join(scratch, "mnt"),
                    kind="btrfs") as mount:
        target = filled(os.path.join(mount, "f"), 100 * MIB)
        outs, opened = sweep(
            tool, target, os.path.join(scratch, "out"), "a file on btrfs",
            log=os.path.join(scratch, "strace.log"))
    assert DROP_CACHES not in opened, opened
    said = whose_curve_said(outs)
    assert said == behind_fuse(target, disk, os.path.dirname(disk)), outs
