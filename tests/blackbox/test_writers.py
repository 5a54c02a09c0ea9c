"""A write-back pass over bytes that another writer can reach: by another
path the kernel offers to them (a loop device stacked over the target, a
loop device over a partition of it, a second view of a file), or by a
writer that comes while the pass runs. The pass must never put back a
block over what that writer made durable."""

import contextlib
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from ravelmark_bench.rig import loop_device, one_loop_setup_at_a_time

from blackbox.rig import (STARTED, device_message, need_native_system_calls)
from support import MIB
from support.files import RANDOM, filled, written_back
from support.mounts import mounted, unmount
from support.needs import (needs, needs_devices, needs_loop_device,
                           needs_programs, needs_root)
from support.partitions import add_partition
from support.programs import sh

WRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "block_writer.py")
# Each write of the pass waits this long, so that wherever the pass did
# write back, the writer has rewritten blocks between the pass's read of
# them and their write-back.
WRITE_DELAY_US = 300000


@contextlib.contextmanager
def writer(path, blocks, how=()):
    """block_writer.py rewriting `path` for the block (`how`: its mode,
    ("mapped",) or none); yields a list that holds its closing line, once it
    has checked its blocks, after it."""
    run = subprocess.Popen([sys.executable, "-s", "-E", WRITER, path,
                            str(blocks), *how], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
    result = []
    try:
        assert run.stdout.readline() == "ready\n", run.communicate()
        yield result
    finally:
        run.send_signal(signal.SIGTERM)
        out, err = run.communicate(timeout=120)
    assert run.returncode == 0 and err == "", (run.returncode, err)
    result.append(out)


def written_and_lost(line):
    words = line.split()
    assert words[0::2] == ["written", "lost"], line
    return int(words[1]), int(words[3])


def delayed_pass(tool, target):
    """The pass's output, each of its writes held back WRITE_DELAY_US."""
    return tool.run([target, "-rw", "-b", "102400"], prefix=[
        "strace", "-f", "-o", "/dev/null", "-e",
        f"inject=pwrite64:delay_enter={WRITE_DELAY_US}"],
        environment={"ASAN_OPTIONS": "detect_leaks=0"})


@contextlib.contextmanager
def ext4_written_through(scratch, device):
    """ext4 made on `device` and mounted; yields (the file its writer
    rewrites, its blocks)."""
    mount = os.path.join(scratch, "mnt")
    os.makedirs(mount, exist_ok=True)
    with mounted(device, mount, kind="ext4"):
        inside = os.path.join(mount, "data.bin")
        filled(inside, 4 * MIB, RANDOM)
        written_back(mount)
        yield inside, 1024


@contextlib.contextmanager
def attached_elsewhere(losetup_command):
    """A loop device set up by `losetup_command` (a shell line that prints
    the device), detached after the block."""
    with one_loop_setup_at_a_time():
        device = subprocess.run(["sh", "-c", losetup_command], check=True,
                                capture_output=True,
                                text=True).stdout.strip()
    assert device.startswith("/dev/loop"), device
    try:
        yield device
    finally:
        sh("losetup", "--detach", device)


def ramfs(scratch):
    directory = os.path.join(scratch, "ramfs")
    os.mkdir(directory)
    return mounted("ravelmark-test", directory, "-t", "ramfs")


# Each way another writer reaches the target's bytes: a context that yields
# (the pass's target, the writer's path, its blocks).

@contextlib.contextmanager
def stacked_loop_over_the_target(scratch):
    # ext4 on loop B, B over loop A, A over the image: the pass on A.
    image = os.path.join(scratch, "fs.img")
    filled(image, 64 * MIB, RANDOM)
    with loop_device(image) as below, loop_device(below) as above, \
            ext4_written_through(scratch, above) as (inside, blocks):
        yield below, inside, blocks


@contextlib.contextmanager
def partitioned_loop(scratch):
    """A loop device over a 64 MiB image with partition 1 from 1 MiB to
    17 MiB; yields (the image, the loop device, the partition)."""
    image = os.path.join(scratch, "disk.img")
    filled(image, 64 * MIB, RANDOM)
    with loop_device(image) as disk:
        yield image, disk, add_partition(disk, 1, 2048, 32768)


@contextlib.contextmanager
def loop_over_a_partition_of_the_target(scratch):
    with partitioned_loop(scratch) as (_, disk, partition), \
            loop_device(partition) as over:
        yield disk, over, 1024


@contextlib.contextmanager
def writer_on_the_file_below_a_partition(scratch):
    # The pass on a partition of a loop device: its bytes are the loop
    # device's, and so the image's. The writer's 4 MiB hold the
    # partition's first 3 MiB.
    with partitioned_loop(scratch) as (image, _, partition):
        yield partition, image, 1024


@contextlib.contextmanager
def loop_device_written(scratch, through_its_file):
    """A loop device, the pass's target, and its writer on the loop's file
    or on the device itself."""
    image = os.path.join(scratch, "t.img")
    filled(image, 8 * MIB, RANDOM)
    with loop_device(image) as device:
        yield device, image if through_its_file else device, 2048


@contextlib.contextmanager
def writer_on_the_overlay_upper_file(scratch, directory="", moved=False):
    """An overlay whose upper directory holds f.img (and its lower one
    lower.img), its layers' directories
    in `directory` under the scratch directory, the upper one renamed after
    the mount when `moved`; yields (the merged file, the upper file, its
    blocks)."""
    base = os.path.join(scratch, directory)
    parts = {name: os.path.join(base, name)
             for name in ("lower", "upper", "work", "merged")}
    for path in parts.values():
        os.makedirs(path)
    filled(os.path.join(parts["upper"], "f.img"), 8 * MIB, RANDOM)
    filled(os.path.join(parts["lower"], "lower.img"), MIB, RANDOM)

    def escaped(path):
        # overlayfs' own escapes in its options: a backslash before a
        # comma or a backslash of the name.
        return path.replace("\\", "\\\\").replace(",", "\\,")
    with mounted("overlay", parts["merged"], "-t", "overlay", "-o",
                 f"lowerdir={escaped(parts['lower'])},"
                 f"upperdir={escaped(parts['upper'])},"
                 f"workdir={escaped(parts['work'])}"):
        upper = parts["upper"]
        if moved:
            # The mount table still names the directory as it was given.
            os.rename(upper, upper + ".moved")
            upper += ".moved"
        try:
            yield (os.path.join(parts["merged"], "f.img"),
                   os.path.join(upper, "f.img"), 2048)
        finally:
            if moved:
                os.rename(upper, parts["upper"])


@contextlib.contextmanager
def ramfs_loop(scratch, set_up, mounted_then=None):
    """A file on ramfs, which grants no lease, under a read-write loop
    device that `set_up(file)` attaches (a context yielding the device),
    with ext4 on it mounted and written, and `mounted_then(device)` done
    once it is: the pass on the file."""
    with ramfs(scratch) as directory:
        image = os.path.join(directory, "f.img")
        with open(image, "wb") as f:
            f.truncate(64 * MIB)
        with set_up(image) as device, \
                ext4_written_through(scratch, device) as (inside, blocks):
            if mounted_then is not None:
                mounted_then(device)
            yield image, inside, blocks


@contextlib.contextmanager
def through_a_removed_link(image):
    link = image + ".link"
    os.link(image, link)
    with loop_device(link) as device:
        os.unlink(link)
        yield device


@contextlib.contextmanager
def in_another_mount_namespace(image):
    # The backing file's name is the one that namespace gave it: here it
    # leads nowhere.
    hidden = os.path.join(os.path.dirname(os.path.dirname(image)), "hidden")
    os.mkdir(hidden)
    with attached_elsewhere(
            f"unshare --mount sh -ec 'mount -t tmpfs none {hidden}; "
            f"mkdir {hidden}/view; mount --bind {os.path.dirname(image)} "
            f"{hidden}/view; losetup --find --show "
            f"{hidden}/view/{os.path.basename(image)}'") as device:
        yield device


@contextlib.contextmanager
def by_a_name_with_a_line_end(image):
    # Its first line names no file at all.
    name = os.path.join(os.path.dirname(image), "f\n.img")
    os.link(image, name)
    with loop_device(name) as device:
        yield device


@contextlib.contextmanager
def marked_read_only_while_in_use(image):
    # The block layer's flag, set under a read-write mount: the mounted
    # filesystem writes on all the same.
    with loop_device(image) as device:
        try:
            yield device
        finally:
            sh("blockdev", "--setrw", device)


def setro_after_mount(scratch):
    return ramfs_loop(scratch, marked_read_only_while_in_use,
                      lambda device: sh("blockdev", "--setro", device))


@contextlib.contextmanager
def writer_on_ramfs(scratch):
    with ramfs(scratch) as directory:
        image = os.path.join(directory, "f.img")
        filled(image, 8 * MIB, RANDOM)
        yield image, image, 2048


WAYS = [
    ("a loop device stacked over the target", stacked_loop_over_the_target),
    ("a loop device over a partition of the target disk",
     loop_over_a_partition_of_the_target),
    ("a loop target whose backing file has a writer",
     lambda scratch: loop_device_written(scratch, through_its_file=True)),
    ("a partition of a loop device whose backing file has a writer",
     writer_on_the_file_below_a_partition),
    ("a plain writer of the block device",
     lambda scratch: loop_device_written(scratch, through_its_file=False)),
    ("an overlay's merged file with a writer on its upper file",
     writer_on_the_overlay_upper_file),
    ("an overlay of directories named with a space, a comma and a backslash",
     lambda scratch: writer_on_the_overlay_upper_file(scratch, "o v,x\\y")),
    ("an overlay whose upper directory was moved after the mount",
     lambda scratch: writer_on_the_overlay_upper_file(scratch, moved=True)),
    ("ramfs under a loop device through a removed link",
     lambda scratch: ramfs_loop(scratch, through_a_removed_link)),
    ("ramfs under a loop device of another mount namespace",
     lambda scratch: ramfs_loop(scratch, in_another_mount_namespace)),
    ("ramfs under a loop device whose name has a line end",
     lambda scratch: ramfs_loop(scratch, by_a_name_with_a_line_end)),
    ("ramfs under a read-write loop device marked read-only",
     setro_after_mount),
    ("a writer holding a file on ramfs", writer_on_ramfs),
]


@pytest.mark.platforms("posix")
@needs_root
@needs_loop_device
@needs_programs("strace", "mkfs.ext4", "mount", "losetup", "blockdev",
                "unshare")
@pytest.mark.parametrize("way", [way for _, way in WAYS],
                         ids=[name for name, _ in WAYS])
def test_another_writer_of_the_bytes_refuses_the_pass(tool, scratch, way):
    need_native_system_calls(tool)
    with way(scratch) as (target, written, blocks):
        with writer(written, blocks) as result:
            outputs = [delayed_pass(tool, target) for _ in range(3)]
    assert outputs == [device_message(target)] * 3, outputs
    count, lost = written_and_lost(result[0])
    assert count > 0 and lost == 0, result[0]


@contextlib.contextmanager
def mapped_block_device(scratch):
    image = os.path.join(scratch, "t.img")
    filled(image, 8 * MIB, RANDOM)
    with loop_device(image) as device:
        yield device


@contextlib.contextmanager
def mapped_ramfs_file(scratch):
    with ramfs(scratch) as directory:
        image = os.path.join(directory, "f.img")
        filled(image, 8 * MIB, RANDOM)
        yield image


MAPPED = [
    ("a block device", mapped_block_device),
    ("a file on ramfs", mapped_ramfs_file),
]


@pytest.mark.platforms("posix")
@needs_root
@needs_loop_device
@needs_programs("strace", "mount", "losetup")
@pytest.mark.parametrize("target", [way for _, way in MAPPED],
                         ids=[name for name, _ in MAPPED])
def test_a_shared_mapping_without_a_descriptor_refuses_the_pass(
        tool, scratch, target):
    # No lease shows these, and no descriptor: only the mapping does.
    need_native_system_calls(tool)
    with target(scratch) as path:
        with writer(path, 2048, ("mapped",)) as result:
            outputs = [delayed_pass(tool, path) for _ in range(3)]
    assert outputs == [device_message(path)] * 3, outputs
    count, lost = written_and_lost(result[0])
    assert count > 0 and lost == 0, result[0]


@pytest.mark.platforms("posix")
@needs_root
@needs_loop_device
@needs_programs("strace")
def test_a_brief_reader_of_the_device_is_no_writer(tool, scratch):
    # Another program opens the device for a moment (another ravelmark
    # asking a loop device's status, a probe) and closes it while the
    # tool's look is between that descriptor's link and its mode: gone by
    # then, it writes nothing, and the pass runs. strace holds the tool's
    # open of that descriptor's mode for 3 s (the second open under the
    # reader's /proc directory, after its fd directory); the reader closes
    # after 1.
    need_native_system_calls(tool)
    image = os.path.join(scratch, "t.img")
    filled(image, 4 * MIB, RANDOM)
    log = os.path.join(scratch, "strace.log")
    with loop_device(image) as device:
        reader = subprocess.Popen(
            [sys.executable, "-s", "-E", "-c",
             "import os, sys, time\n"
             "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
             "print(fd, flush=True)\n"
             "sys.stdin.readline()\n"
             "time.sleep(1.0)\n"
             "os.close(fd)\n"
             "sys.stdin.readline()\n", device],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            mode = f"fdinfo/{reader.stdout.readline().strip()}"
            reader.stdin.write("go\n")
            reader.stdin.flush()
            out = tool.run([device, "-rw", "-b", "1024"], prefix=[
                "strace", "-f", "-o", log, "-P", f"/proc/{reader.pid}",
                "-e", "trace=openat",
                "-e", "inject=openat:delay_enter=3000000:when=2"],
                environment={"ASAN_OPTIONS": "detect_leaks=0"})
        finally:
            reader.kill()
            reader.wait()
    with open(log) as f:
        traced = f.read()
    # The tool looked at the reader's descriptor while it was open, and at
    # its mode once it was closed: the race this case stages.
    assert any(f'"{mode}"' in line and "ENOENT" in line
               for line in traced.splitlines()), traced
    assert out.startswith(STARTED.encode()) and b"completed" in out, out


def without_the_lease_break_signal():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGIO})


def with_the_device_moved_off_the_standard_descriptors(scratch, command):
    # /dev/null cannot be opened for the closed descriptors, so the file's
    # first descriptors land on 0 and 2 and the pass's is moved above them.
    null = os.path.join(scratch, "null")
    open(null, "wb").close()
    return ["unshare", "--mount", "sh", "-ec",
            f"mount --bind {null} /dev/null; "
            "mount -o remount,bind,ro /dev/null; "
            'exec "$@" 0<&- 2>&-', "sh"] + command


# How the tool is started: a signal mask for it and a wrapper of its
# command.
STARTS = [
    pytest.param(None, None, id="as it is"),
    pytest.param(without_the_lease_break_signal, None,
                 id="with SIGIO blocked"),
    pytest.param(None, with_the_device_moved_off_the_standard_descriptors,
                 id="with no /dev/null for closed standard descriptors",
                 marks=needs(root=True, programs=["unshare", "mount"])),
]


@pytest.mark.platforms("posix")
@needs_programs("strace")
@pytest.mark.parametrize("child_setup,wrapper", STARTS)
def test_a_writer_that_opens_during_the_pass_stops_it(
        tool, scratch, child_setup, wrapper):
    # The pass holds the file under a write lease: the writer's open waits
    # for it, the pass stops before its next write and lets go, and only
    # then does the writer write. Nothing it wrote is put back over.
    need_native_system_calls(tool)
    image = os.path.join(scratch, "f.img")
    filled(image, 8 * MIB, RANDOM)
    # strace's own output cannot go to a /dev/null the wrapper took away.
    command = ["strace", "-f", "-o", os.path.join(scratch, "trace"), "-e",
               f"inject=pwrite64:delay_enter={WRITE_DELAY_US}"] + \
        tool.command + [image, "-rw", "-b", "64"]
    if wrapper is not None:
        command = wrapper(scratch, command)
    run = subprocess.Popen(
        command, stdin=subprocess.DEVNULL, preexec_fn=child_setup,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    try:
        assert run.stdout.readline() == STARTED
        time.sleep(0.5)
        with writer(image, 2048) as result:
            time.sleep(0.5)
        out, err = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            run.kill()
            run.communicate()
    assert (out, err) == ("disk write error\n", ""), (out, err)
    count, lost = written_and_lost(result[0])
    assert count > 0 and lost == 0, result[0]


@pytest.mark.platforms("posix")
@pytest.mark.parametrize("test_type", ["-r", "-rw"])
def test_another_programs_lease_is_never_waited_for(tool, scratch,
                                                    test_type):
    # A file server's read lease, never let go: an open for writing would
    # wait out the system's lease-break time (45 s by default) for it.
    image = os.path.join(scratch, "f.img")
    filled(image, 4 * MIB, RANDOM)
    holder = subprocess.Popen(
        [sys.executable, "-s", "-E", "-c",
         "import fcntl, os, signal, sys\n"
         "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
         "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
         "fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)\n"
         "print('held', flush=True)\n"
         "sys.stdin.read()\n", image],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        started = time.monotonic()
        out = tool.run([image, test_type])
        took = time.monotonic() - started
    finally:
        holder.communicate("")
    assert out == device_message(image), out
    assert took < 1.0, took
    assert holder.returncode == 0


@contextlib.contextmanager
def stalled_fuse_file_held(scratch):
    """A file of a FUSE view (bindfs) held open by another process, its
    daemon then stopped: whatever asks that filesystem anew waits for the
    daemon. Let go again after STALL_SECONDS whatever happens."""
    source, view = (os.path.join(scratch, name) for name in ("src", "view"))
    os.mkdir(source)
    os.mkdir(view)
    with open(os.path.join(source, "a.txt"), "w") as f:
        f.write("held\n")
    daemon = subprocess.Popen(["bindfs", "-f", source, view],
                              stdin=subprocess.DEVNULL)
    holder = None
    resume = None
    try:
        for _ in range(100):
            if os.path.ismount(view):
                break
            time.sleep(0.05)
        assert os.path.ismount(view)
        holder = subprocess.Popen(
            [sys.executable, "-s", "-E", "-c",
             "import os, sys\n"
             "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n", os.path.join(view, "a.txt")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline() == "held\n"
        os.kill(daemon.pid, signal.SIGSTOP)
        resume = threading.Timer(
            STALL_SECONDS, lambda: os.kill(daemon.pid, signal.SIGCONT))
        resume.start()
        # Past the attributes' cache time (1 s by default).
        time.sleep(1.5)
        yield
    finally:
        if resume is not None:
            resume.cancel()
        os.kill(daemon.pid, signal.SIGCONT)
        if holder is not None:
            holder.communicate("")
        unmount(view)
        daemon.wait(timeout=60)


STALL_SECONDS = 6.0


@pytest.mark.platforms("posix")
@needs_root
@needs_loop_device
@needs_programs("bindfs", "umount")
@needs_devices("/dev/fuse")
def test_a_stalled_filesystem_another_process_uses_holds_no_look(tool,
                                                                  scratch):
    # The look at every process's descriptors, for a block device and for a
    # file another program reads (no write lease), asks only what the
    # kernel knows: a FUSE daemon that stopped answering (an NFS server
    # gone) held it, and the tool, until the daemon woke.
    image = os.path.join(scratch, "t.img")
    read = os.path.join(scratch, "f.img")
    filled(image, 4 * MIB, RANDOM)
    filled(read, 4 * MIB, RANDOM)
    took = []
    with loop_device(image) as device, stalled_fuse_file_held(scratch), \
            open(read, "rb"):
        for target in (device, read):
            started = time.monotonic()
            out = tool.run([target, "-rw", "-b", "1024"])
            took.append(time.monotonic() - started)
            assert out.startswith(STARTED.encode()), out
    assert max(took) < 3.0, took


@pytest.mark.platforms("posix")
@needs_root
@needs_programs("mount")
@pytest.mark.parametrize("name", ["f.img", "lower.img"],
                         ids=["in the upper directory", "copied up by the pass"])
@pytest.mark.parametrize("directory", ["", "o v,x\\y"],
                         ids=["plainly named", "named with , and \\"])
def test_an_overlay_file_nothing_else_writes_is_rewritten(tool, scratch,
                                                          directory, name):
    # The upper file below is found, under any name its directory has, and
    # once the pass has copied a lower file up, its new upper file too.
    with writer_on_the_overlay_upper_file(scratch, directory) as (merged, _,
                                                                  _blocks):
        tool.expect_completed([os.path.join(os.path.dirname(merged), name),
                               "-rw", "-b", "1024"])
