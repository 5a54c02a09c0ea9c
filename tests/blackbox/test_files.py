"""Whole passes over real files: what they leave, and what they ask of the
system."""

import os
import re
import shutil
import subprocess

import pytest

from ravelmark_bench import SPAN
from ravelmark_rig import loop_device
from rig import (MIB, device_message, digest, kernel_filesystem,
                 memory_cgroup, memory_cgroup_directory, nbd_disk,
                 need_native_system_calls, need_program, need_root,
                 random_file, tmpfs)


def test_missing_file_is_not_created(tool, scratch, test_type):
    missing = os.path.join(scratch, "missing.img")
    tool.expect([tool.path(missing), test_type],
                device_message(tool.path(missing)))
    assert not os.path.exists(missing)


def test_directory_cannot_be_opened(tool, scratch):
    tool.expect([tool.path(scratch), "-r"], device_message(tool.path(scratch)))


# The kernel's own files are not disks: a read can wait for the next kernel
# message, and a write-back resets a counter or sets a limit. The tool
# refuses them as it refuses a device it cannot open, before it opens
# anything, whatever it is asked to do.

def strace_log(tool, scratch, args, inject=None):
    """The tool's run under strace: what it printed, and the calls that open
    or transfer, one a line."""
    need_native_system_calls(tool)
    need_program("strace")
    log = os.path.join(scratch, "strace.log")
    prefix = ["strace", "-f", "-qq", "-o", log, "-e",
              "trace=open,openat,openat2,creat,pread64,pwrite64,preadv,"
              "pwritev,statfs,fstatfs"]
    if inject:
        prefix += ["-e", inject]
    out = tool.run(args, prefix=prefix,
                   environment={"ASAN_OPTIONS": "detect_leaks=0"})
    with open(log) as f:
        return out, f.read().splitlines()


def opens_of(lines, target):
    return [line for line in lines
            if re.search(r"\bopen(at2?)?\(.*\"" + re.escape(target) + '"', line)]


def transfers_after(lines, target):
    """The transfers after the tool first names the target: the loader's
    own reads come before."""
    first = next(i for i, line in enumerate(lines) if f'"{target}"' in line)
    return [line for line in lines[first:]
            if re.search(r"\bp(read|write)", line)]


def check_untouched(tool, scratch, target, test_type):
    """The refusal, and under strace neither an open of the target nor a
    transfer of any kind."""
    tool.expect([target, test_type], device_message(target), timeout=60)
    if tool.foreign or shutil.which("strace") is None:
        return
    out, lines = strace_log(tool, scratch, [target, test_type])
    assert out == device_message(target), out
    assert not opens_of(lines, target), opens_of(lines, target)
    assert not transfers_after(lines, target), lines


# Each filesystem with a file that a new mount of it always has (its root
# where it may have none); each mount is the case's own.
KERNEL_FILESYSTEMS = [
    ("proc", [], "kmsg"),
    ("sysfs", [], "kernel/uevent_seqnum"),
    ("cgroup", ["-o", "none,name=ravelmark-test-{pid}"],
     "cgroup.clone_children"),
    ("cgroup2", [], "cgroup.controllers"),
    ("debugfs", [], ""),
    ("tracefs", [], "tracing_on"),
    ("securityfs", [], ""),
    ("configfs", [], ""),
    ("efivarfs", [], ""),
    ("bpf", [], ""),
    ("pstore", [], ""),
    ("selinuxfs", [], ""),
    ("binfmt_misc", [], "status"),
    ("fusectl", [], ""),
    ("smackfs", [], ""),
    ("resctrl", [], ""),
    ("nfsd", [], ""),
    ("rpc_pipefs", [], ""),
]


@pytest.mark.platforms("posix")
@pytest.mark.parametrize("filesystem,options,name", KERNEL_FILESYSTEMS,
                         ids=[row[0] for row in KERNEL_FILESYSTEMS])
def test_kernel_interface_file_is_refused(tool, scratch, filesystem, options,
                                          name, test_type):
    options = [o.format(pid=os.getpid()) for o in options]
    with kernel_filesystem(scratch, filesystem, options) as mount:
        target = os.path.join(mount, name) if name else mount
        check_untouched(tool, scratch, target, test_type)


@pytest.mark.platforms("posix")
def test_kernel_log_read_ends_at_once(tool, scratch):
    # Opened by root, its read would wait for the next kernel message.
    need_root()
    check_untouched(tool, scratch, "/proc/kmsg", "-r")


@pytest.mark.platforms("posix")
def test_host_name_is_never_written(tool, scratch):
    # Written back, it is set again; its flush then fails.
    need_root()
    hostname = "/proc/sys/kernel/hostname"
    check_untouched(tool, scratch, hostname, "-rw")
    if tool.foreign:
        return
    # With the path's filesystem unknown, the opened file's is still seen
    # before the first read.
    out, lines = strace_log(tool, scratch, [hostname, "-rw"],
                            inject="inject=statfs:error=EIO")
    assert out == device_message(hostname), out
    assert opens_of(lines, hostname), lines
    assert not transfers_after(lines, hostname), lines


@pytest.mark.platforms("posix")
def test_cgroup_counter_is_unchanged(tool, scratch):
    image = os.path.join(scratch, "big.img")
    with memory_cgroup(32 * MIB) as procs:
        directory = os.path.dirname(procs)
        _, version = memory_cgroup_directory()
        # Written from the cgroup, the file's cache fills it to its limit
        # and beyond: the counters are not 0, which a write-back would make
        # them.
        subprocess.run(["dd", "if=/dev/zero", f"of={image}", "bs=1M",
                        "count=48", "status=none"], check=True,
                       preexec_fn=lambda: open(procs, "w").write("0"))
        names = (["memory.failcnt", "memory.max_usage_in_bytes"]
                 if version == 1 else ["memory.peak"])
        for name in names:
            counter = os.path.join(directory, name)
            if not os.path.exists(counter):
                continue
            with open(counter) as f:
                before = f.read()
            assert int(before) > 0, f"{name}: {before!r}"
            for test_type in ["-rw", "-r"]:
                check_untouched(tool, scratch, counter, test_type)
            with open(counter) as f:
                assert f.read() == before, name


# What every storage filesystem and device keeps: a tmpfs file, a FUSE file
# and a file named through a descriptor are measured as ever.

def test_tmpfs_file_is_measured(tool, scratch, test_type):
    mount = os.path.join(scratch, "tmpfs")
    os.mkdir(mount)
    with tmpfs(mount, "8m"):
        image = os.path.join(mount, "f.img")
        random_file(image, 4 * MIB)
        before = digest(image)
        tool.expect_completed([tool.path(image), test_type])
        assert digest(image) == before


def test_fuse_file_is_measured(tool, scratch, test_type):
    with nbd_disk(scratch, "memory", ["memory", "8M"]) as (path, _):
        tool.expect_completed([tool.path(path), test_type])


@pytest.mark.platforms("posix")
@pytest.mark.parametrize("link", ["/proc/self/fd/3", "/dev/fd/3"])
def test_file_named_by_its_descriptor(tool, scratch, link, test_type):
    # The link is judged by the file it stands for, which the tool inherits
    # as its descriptor 3: a tmpfs file is measured, the host name in /proc
    # is refused (root could open and write it).
    mount = os.path.join(scratch, "tmpfs")
    os.mkdir(mount)
    with tmpfs(mount, "8m"):
        image = os.path.join(mount, "f.img")
        random_file(image, 4 * MIB)
        before = digest(image)
        for held in [image, "/proc/sys/kernel/hostname"]:
            prefix = ["sh", "-c", 'exec 3<"$0" && exec "$@"', held]
            if held == image:
                tool.expect_completed([link, test_type], prefix=prefix)
            else:
                tool.expect([link, test_type], device_message(link),
                            prefix=prefix)
        assert digest(image) == before


# Whole passes over real files.

def test_whole_span_read_and_rewritten(tool, scratch):
    image = os.path.join(scratch, "full.img")
    random_file(image, SPAN)
    before = digest(image)
    for args in [["-r"], ["-rw"], ["-rw", "-b", "1"], ["-r", "-b", "102400"],
                 ["-rw", "-b", "102400"]]:
        tool.expect_completed([tool.path(image)] + args)
    assert os.path.getsize(image) == SPAN
    assert digest(image) == before


def test_files_shorter_than_the_span(tool, scratch):
    # A device shorter than the span is measured over what it has.
    for size in [1, 1000, 3 * MIB + 5, SPAN - 1]:
        image = os.path.join(scratch, f"short-{size}.img")
        random_file(image, size)
        before = digest(image)
        for args in [["-r"], ["-rw"], ["-rw", "-b", "64"],
                     ["-rw", "-b", "102400"]]:
            rate = tool.expect_completed([tool.path(image)] + args)
            assert rate > 0.0, (size, args, rate)
        assert os.path.getsize(image) == size, size
        assert digest(image) == before, size
        os.remove(image)


def test_file_longer_than_the_span(tool, scratch):
    image = os.path.join(scratch, "long.img")
    random_file(image, 150 * MIB)
    before = digest(image)
    tool.expect_completed([tool.path(image), "-rw"])
    tool.expect_completed([tool.path(image), "-rw", "-b", "1024"])
    assert os.path.getsize(image) == 150 * MIB
    assert digest(image) == before


@pytest.mark.platforms("posix")
def test_path_bytes_reach_open_unchanged(tool, scratch):
    # Not valid UTF-8, so no decoding on the way could leave it intact.
    name = os.path.join(os.fsencode(scratch), b"\xff\xfe caf\xc3\xa9.img")
    with open(name, "wb") as f:
        f.write(os.urandom(MIB))
    tool.expect_completed([name, "-rw"])
    missing = name + b".missing"
    tool.expect([missing, "-r"], device_message(missing))


# What the pass asks of the system, seen from outside.

def traced(tool, scratch, target, args):
    need_native_system_calls(tool)
    need_program("strace")
    log = os.path.join(scratch, "strace.log")
    # LeakSanitizer cannot run under ptrace; the untraced cases keep it.
    tool.expect_completed([target] + args, environment={
        "ASAN_OPTIONS": "detect_leaks=0"}, prefix=[
        "strace", "-f", "-qq", "-s", "0", "-o", log, "-e",
        "trace=open,openat,openat2,creat,close,pread64,pwrite64,read,write,"
        "readv,writev,preadv,pwritev,lseek,fsync,fdatasync,sync_file_range"])
    with open(log) as f:
        lines = [line.split(None, 1)[1] if line[:1].isdigit() else line
                 for line in f.read().splitlines()]
    opens = [i for i, line in enumerate(lines) if target in line]
    assert len(opens) == 1, [lines[i] for i in opens]
    match = re.match(r'open(?:at)?\(.*"' + re.escape(target) +
                     r'", ([A-Z_|]+)\)\s+=\s+(\d+)', lines[opens[0]])
    assert match, lines[opens[0]]
    flags = set(match.group(1).split("|"))
    fd = match.group(2)
    # The loader used the same descriptor number before; what counts is
    # what happens between the device's open and its close.
    held = lines[opens[0] + 1:]
    closing = f"close({fd})"
    assert any(line.startswith(closing) for line in held), "never closed"
    held = held[:[line.startswith(closing) for line in held].index(True)]
    transfers = []
    for line in held:
        m = re.match(r"(\w+)\(" + fd + r", [^)]*?, (\d+), (\d+)\)\s+=\s+(-?\d+)",
                     line)
        sync = re.match(r"(fsync|fdatasync)\(" + fd + r"\)\s+=\s+(-?\d+)",
                        line)
        if m:
            transfers.append((m.group(1), int(m.group(2)), int(m.group(3)),
                              int(m.group(4))))
        elif sync:
            transfers.append((sync.group(1), 0, 0, int(sync.group(2))))
        else:
            # Nothing else may touch the device: no seek, no unpositioned
            # transfer.
            assert not re.match(r"\w+\(" + fd + r"[,)]", line), line
    return flags, transfers


# After a write-back pass, and after its clock has stopped, its writes are
# made to reach the device: one fdatasync, after the last transfer.
SYNCED = ("fdatasync", 0, 0, 0)


def check_open_flags(flags, exclusive, nonblocking=False):
    assert "O_RDWR" in flags and "O_CLOEXEC" in flags, flags
    assert ("O_NONBLOCK" in flags) == nonblocking, flags
    flags = flags - {"O_NONBLOCK"}
    for unwanted in ["O_CREAT", "O_TRUNC", "O_DIRECT", "O_SYNC", "O_DSYNC",
                     "O_APPEND", "O_NONBLOCK"]:
        assert unwanted not in flags, flags
    assert ("O_EXCL" in flags) == exclusive, flags


@pytest.mark.platforms("posix")
def test_system_calls_of_a_read_pass(tool, scratch):
    image = os.path.join(scratch, "full.img")
    random_file(image, SPAN)
    for args, block in [(["-r"], MIB), (["-r", "-b", "64"], 65536)]:
        flags, transfers = traced(tool, scratch, image, args)
        check_open_flags(flags, exclusive=False)
        expected = [("pread64", block, offset, block)
                    for offset in range(0, SPAN, block)]
        assert transfers == expected, (len(transfers), transfers[:3])


@pytest.mark.platforms("posix")
def test_system_calls_of_a_read_write_pass(tool, scratch):
    image = os.path.join(scratch, "long.img")
    random_file(image, 150 * MIB)
    flags, transfers = traced(tool, scratch, image, ["-rw"])
    check_open_flags(flags, exclusive=True)
    expected = []
    for offset in range(0, SPAN, MIB):
        expected += [("pread64", MIB, offset, MIB),
                     ("pwrite64", MIB, offset, MIB)]
    assert transfers == expected + [SYNCED], (len(transfers), transfers[-3:])

    # A short file: the tail is written back exactly as long as it was read.
    short = os.path.join(scratch, "short.img")
    random_file(short, 2 * MIB + 100)
    flags, transfers = traced(tool, scratch, short, ["-rw"])
    assert transfers == [
        ("pread64", MIB, 0, MIB), ("pwrite64", MIB, 0, MIB),
        ("pread64", MIB, MIB, MIB), ("pwrite64", MIB, MIB, MIB),
        ("pread64", MIB, 2 * MIB, 100), ("pread64", MIB - 100, 2 * MIB + 100, 0),
        ("pwrite64", 100, 2 * MIB, 100), SYNCED,
    ], transfers


# A character device is opened non-blocking, so that a read that would wait
# for input fails instead; a file or block device never is.
@pytest.mark.platforms("posix")
@pytest.mark.parametrize("kind", ["file", "character device", "block device"])
def test_only_a_character_device_is_opened_non_blocking(tool, scratch, kind):
    image = os.path.join(scratch, "f.img")
    random_file(image, 4 * MIB)
    if kind == "file":
        flags, _ = traced(tool, scratch, image, ["-r"])
        check_open_flags(flags, exclusive=False)
    elif kind == "character device":
        flags, _ = traced(tool, scratch, "/dev/zero", ["-r"])
        check_open_flags(flags, exclusive=False, nonblocking=True)
    else:
        need_root()
        with loop_device(image) as device:
            flags, _ = traced(tool, scratch, device, ["-rw"])
        check_open_flags(flags, exclusive=True)
