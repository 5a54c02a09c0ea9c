"""Whole passes over real files: what they leave, and what they ask of the
system."""

import os
import re

import pytest

from ravelmark_bench import SPAN
from needs import needs_loop_device, needs_programs
from ravelmark_rig import loop_device
from rig import (MIB, device_message, digest, need_native_system_calls,
                 random_file)


def test_missing_file_is_not_created(tool, scratch, test_type):
    missing = os.path.join(scratch, "missing.img")
    tool.expect([tool.path(missing), test_type],
                device_message(tool.path(missing)))
    assert not os.path.exists(missing)


def test_directory_cannot_be_opened(tool, scratch):
    tool.expect([tool.path(scratch), "-r"], device_message(tool.path(scratch)))


# Whole passes over real files.

WHOLE_SPAN_ARGUMENTS = [["-r"], ["-rw"], ["-rw", "-b", "1"],
                        ["-r", "-b", "102400"], ["-rw", "-b", "102400"]]


@pytest.mark.parametrize("args", WHOLE_SPAN_ARGUMENTS, ids=" ".join)
def test_whole_span_read_and_rewritten(tool, scratch, args):
    image = os.path.join(scratch, "full.img")
    random_file(image, SPAN)
    before = digest(image)
    tool.expect_completed([tool.path(image)] + args)
    assert os.path.getsize(image) == SPAN
    assert digest(image) == before


SHORT_SIZES = [1, 1000, 3 * MIB + 5, SPAN - 1]
SHORT_ARGUMENTS = [["-r"], ["-rw"], ["-rw", "-b", "64"],
                   ["-rw", "-b", "102400"]]


# A device shorter than the span is measured over what it has.
@pytest.mark.parametrize("size", SHORT_SIZES, ids=str)
@pytest.mark.parametrize("args", SHORT_ARGUMENTS, ids=" ".join)
def test_files_shorter_than_the_span(tool, scratch, size, args):
    image = os.path.join(scratch, f"short-{size}.img")
    random_file(image, size)
    before = digest(image)
    rate = tool.expect_completed([tool.path(image)] + args)
    assert rate > 0.0, (size, args, rate)
    assert os.path.getsize(image) == size, size
    assert digest(image) == before, size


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


# A read pass's arguments, and the block it reads with.
READ_PASSES = [(["-r"], MIB), (["-r", "-b", "64"], 65536)]


@pytest.mark.platforms("posix")
@needs_programs("strace")
@pytest.mark.parametrize("args,block", READ_PASSES,
                         ids=[" ".join(args) for args, _ in READ_PASSES])
def test_system_calls_of_a_read_pass(tool, scratch, args, block):
    image = os.path.join(scratch, "full.img")
    random_file(image, SPAN)
    flags, transfers = traced(tool, scratch, image, args)
    check_open_flags(flags, exclusive=False)
    expected = [("pread64", block, offset, block)
                for offset in range(0, SPAN, block)]
    assert transfers == expected, (len(transfers), transfers[:3])


@pytest.mark.platforms("posix")
@needs_programs("strace")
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
@needs_programs("strace")
@pytest.mark.parametrize("kind", [
    "file", "character device",
    pytest.param("block device", marks=needs_loop_device)])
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
        with loop_device(image) as device:
            flags, _ = traced(tool, scratch, device, ["-rw"])
        check_open_flags(flags, exclusive=True)
