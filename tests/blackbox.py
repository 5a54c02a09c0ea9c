#!/usr/bin/env python3
"""Runs the built tool as its users do and checks what it prints and does.

Every run must print exactly the expected bytes on standard output, nothing
on standard error, and exit with 0. Cases that need root, a loop device or a
tool this machine lacks exit with 77, which ctest reports as skipped.

  blackbox.py --list --platform posix|windows
  blackbox.py --platform P --tool PATH [--emulator CMD] [--sanitized] --case NAME
"""

import argparse
import contextlib
import errno
import fcntl
import hashlib
import os
import re
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

from unavailable import under_ci

# The benchmark scripts' rig: nbdkit devices behind FUSE, loop devices.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "bench"))
from ravelmark_bench import (Failure, Unavailable,  # noqa: E402
                             configured_mib_s, drop_cached_pages,
                             loop_device, nbd_file, throttled_block_device)

SKIP = 77
SPAN = 104857600
MIB = 1048576

USAGE = (
    "Usage:\n\n"
    "ravelmark [disk] [type] [-b] [block size]\n\n"
    "  disk - determine disk for test speed\n"
    "  type - test type\n"
    "    -r  - linear read test\n"
    "    -rw - chunked read/write test\n"
    "  -b - test block size in KBytes (optional)\n"
    "  Examples of use:\n"
    "   ravelmark c: -r\n"
    "   ravelmark c: -rw -b 1024\n")
STARTED = "test started, please wait...\n"
COMPLETED = re.compile(r"test completed, speed: (\d+\.\d{6}) mb/s\n")


class Skip(Exception):
    """A case that cannot run here. Under CI, which runs as root on a
    machine that has everything, a skip means the rig broke and fails the
    case, unless `machine_kind` says no machine of this kind can give it."""

    def __init__(self, reason, machine_kind=False):
        super().__init__(reason)
        self.machine_kind = machine_kind



class Tool:
    def __init__(self, path, emulator, platform, sanitized):
        # The emulator comes as one argument: its command and options.
        self.command = shlex.split(emulator or "") + [path]
        self.emulated = bool(emulator)
        self.windows = platform == "windows"
        # A program of another processor under qemu-user, whose own
        # system calls and address space are the emulator's.
        self.foreign = self.emulated and not self.windows
        self.sanitized = sanitized
        # Wine turns the UTF-8 arguments into UTF-16 only in a UTF-8 locale.
        self.locale = {"LC_ALL": "C.UTF-8"} if self.windows else {}

    def path(self, posix_path):
        """How a user names a file: on Windows a backslash path, which Wine
        resolves on its Z: drive, the root of the POSIX tree."""
        if self.windows:
            return posix_path.replace("/", "\\")
        return posix_path

    def launch(self, args, prefix=(), limit_memory=None, limit_file_size=None,
               environment=None, close=(), stdout=subprocess.PIPE,
               stderr=subprocess.PIPE, timeout=600):
        """One run, retried once if Wine fails to start; its finished
        process. `close` lists the standard descriptors the tool starts
        without, as a parent that closed them before exec leaves it."""
        def child_state():
            if limit_memory is not None:
                resource.setrlimit(resource.RLIMIT_AS,
                                   (limit_memory, limit_memory))
            if limit_file_size is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE,
                                   (limit_file_size, limit_file_size))
            for fd in close:
                os.close(fd)
        def attempt():
            return subprocess.run(list(prefix) + self.command + list(args),
                                  stdin=subprocess.DEVNULL, stdout=stdout,
                                  stderr=stderr, timeout=timeout,
                                  preexec_fn=child_state,
                                  env=dict(os.environ, **self.locale,
                                           **(environment or {})))
        done = attempt()
        if (self.windows and done.returncode != 0 and not done.stdout
                and 1 not in close and stdout == subprocess.PIPE):
            # Wine itself failed before the program printed anything, as it
            # rarely does on a loaded machine. A fault of the program repeats.
            print(f"{args!r}: Wine exited {done.returncode} "
                  f"({done.stderr!r}) before any output; running it again")
            done = attempt()
        return done

    def run(self, args, **kwargs):
        done = self.launch(args, **kwargs)
        assert done.returncode == 0, (f"{args!r}: exit status "
                                      f"{done.returncode}, printed "
                                      f"{done.stdout!r} {done.stderr!r}")
        assert done.stderr == b"", f"{args!r}: standard error {done.stderr!r}"
        text = done.stdout
        if self.windows:
            # The console C runtime writes text mode: every line ends CR LF.
            assert b"\n" not in text.replace(b"\r\n", b""), repr(text)
            text = text.replace(b"\r\n", b"\n")
        else:
            assert b"\r" not in text, repr(text)
        return text

    def expect(self, args, expected, **kwargs):
        if isinstance(expected, str):
            expected = expected.encode()
        got = self.run(args, **kwargs)
        assert got == expected, f"{args!r}: printed {got!r}, wanted {expected!r}"

    def expect_completed(self, args, **kwargs):
        """A pass that ran to its end; returns the rate it printed."""
        got = self.run(args, **kwargs).decode("latin-1")
        assert got.startswith(STARTED), repr(got)
        match = COMPLETED.fullmatch(got[len(STARTED):])
        assert match, f"{args!r}: printed {got!r}"
        return float(match.group(1))


def device_message(path):
    if isinstance(path, str):
        path = path.encode()
    return b'device "' + path + b'" can not be opened\n'


# Block devices under Wine, as drive letters of the run's one prefix. c: is
# its system drive and z: the root of the POSIX tree; q: is never mapped,
# so that the suite always has a drive that cannot be opened.
DRIVE_LETTERS = "defghijklmnoprstuvwxy"


def wine_prefix():
    return os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")


def drive_record(letter):
    """The letter's lock file, which also holds the device the suite linked
    the letter to, so that only a link of the suite's own is ever removed."""
    return os.path.join(wine_prefix(), f"ravelmark-drive-{letter}.lock")


@contextlib.contextmanager
def free_drive_letter():
    """A drive letter no other case holds, as "r", held until the end of the
    block. Cases run in parallel in one prefix: each letter has a lock file
    there, and the kernel lets go of a lock whose holder died however it
    died. A case killed before it removed its link leaves it to the next
    holder of the letter, which removes it."""
    dosdevices = os.path.join(wine_prefix(), "dosdevices")
    for letter in DRIVE_LETTERS:
        lock = os.open(drive_record(letter),
                       os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(lock)
            continue
        try:
            link = os.path.join(dosdevices, f"{letter}::")
            if os.path.lexists(link):
                recorded = os.read(lock, 4096).decode()
                if not os.path.islink(link) or os.readlink(link) != recorded:
                    # A mapping the suite did not make is not its to take.
                    continue
                os.unlink(link)
            if os.path.lexists(os.path.join(dosdevices, f"{letter}:")):
                continue
            yield letter
            return
        finally:
            os.close(lock)
    raise Failure(f"every drive letter of {wine_prefix()} is taken")


@contextlib.contextmanager
def drive_mapped(letter, device):
    """Maps `letter`, held, to the block device `device` for the block: Wine
    opens the device itself for both "r:" and "\\\\.\\r:" through the link
    dosdevices/r:: to it. Yields the drive as a user types it, "r:"."""
    link = os.path.join(wine_prefix(), "dosdevices", f"{letter}::")
    with open(drive_record(letter), "w") as record:
        record.write(device)
    os.symlink(device, link)
    try:
        yield f"{letter}:"
    finally:
        os.unlink(link)


@contextlib.contextmanager
def drive_letter(tool, device):
    """The disk argument that names the block device `device` to the tool:
    the device itself natively, a drive letter of its own under Wine."""
    if not tool.windows:
        yield device
        return
    with free_drive_letter() as letter, drive_mapped(letter, device) as disk:
        yield disk


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MIB), b""):
            h.update(chunk)
    return h.hexdigest()


def random_file(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = min(left, 8 * MIB)
            f.write(os.urandom(chunk))
            left -= chunk


def need_root():
    if os.geteuid() != 0:
        raise Skip("needs root")


def need_native_system_calls(tool):
    if tool.foreign:
        raise Skip("under qemu-user, strace sees the emulator's own system "
                   "calls, not the program's", machine_kind=True)


def need_program(name):
    if shutil.which(name) is None:
        raise Skip(f"{name} is not installed")


class RigError(subprocess.CalledProcessError):
    """A command of the rig failed; it shows what the command printed."""

    def __str__(self):
        return (f"{' '.join(self.cmd)} exited {self.returncode}: "
                f"{self.stderr.strip() or self.stdout.strip()}")


def sh(*args):
    """Runs a command of the rig; its own error output is in the failure."""
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise RigError(done.returncode, args, done.stdout, done.stderr)
    return done.stdout.strip()


def undo(*args):
    """Ends what the case started; a failure to end it fails the case."""
    done = subprocess.run(args, capture_output=True, text=True)
    assert done.returncode == 0, (f"{' '.join(args)} exited "
                                  f"{done.returncode}: {done.stderr.strip()}")


@contextlib.contextmanager
def mounted(device, directory, *options):
    try:
        sh("mount", *options, device, directory)
    except subprocess.CalledProcessError as e:
        raise Skip(f"cannot mount {device} on {directory}: {e.stderr.strip()}")
    try:
        yield directory
    finally:
        undo("umount", directory)


@contextlib.contextmanager
def tmpfs(directory, size):
    need_root()
    with mounted("ravelmark-test", directory, "-t", "tmpfs", "-o",
                 f"size={size}"):
        yield directory


CASES = {}


def case(*platforms):
    def register(function):
        CASES[function.__name__] = (function, platforms or ("posix", "windows"))
        return function
    return register


# The command line, as its users type it.

@case()
def usage_without_enough_arguments(tool, scratch):
    tool.expect([], USAGE)
    tool.expect(["c:"], USAGE)


@case()
def usage_for_an_unknown_type(tool, scratch):
    tool.expect(["c:", "-x"], USAGE)
    # The type is judged before the size.
    tool.expect(["c:", "-x", "-b", "3"], USAGE)


@case()
def invalid_block_sizes(tool, scratch):
    for count in ["1000", "3", "204800", "0", "abc", "-1024", "4194305",
                  "4294967297"]:
        tool.expect(["c:", "-r", "-b", count], "invalid block size\n")


@case()
def block_size_in_other_scripts_digits(tool, scratch):
    # What Windows' C runtime reads as a number, the Windows program takes:
    # full-width and Arabic-Indic digits, and Unicode's spaces before them.
    # POSIX arguments are bytes of any encoding, so there ASCII alone counts.
    opened = device_message("\\\\.\\q:")
    for count in ["\uff15\uff11\uff12", "\u0665\u0661\u0662",
                  "\u00a0512", "\u3000512"]:
        tool.expect(["q:", "-r", "-b", count],
                    opened if tool.windows else "invalid block size\n")
    tool.expect(["q:", "-r", "-b", "\uff13"], "invalid block size\n")


@case()
def device_path_too_long(tool, scratch):
    tool.expect(["\\" + "a" * 259, "-rw"], "device path is too long\n")
    tool.expect(["\\" + "a" * 1000, "-r"], "device path is too long\n")


@case()
def drive_that_cannot_be_opened(tool, scratch):
    # Upper case, letter case as typed, a switch that is not -b ignored.
    tool.expect(["q:", "-R", "-x", "512"], device_message("\\\\.\\q:"))
    tool.expect(["qdrive", "-RW", "-B", "512"], device_message("\\\\.\\q:"))


# Latin-1, Cyrillic, CJK, and a character beyond the Basic Multilingual
# Plane, which Windows holds as a surrogate pair.
NAMES_BEYOND_ASCII = ["caf\u00e9.img", "\u0444\u0430\u0439\u043b.img",
                      "\u65e5\u672c.img", "\U0001F600x.img"]


@case("windows")
def paths_beyond_ascii_print_whole_lines_when_piped(tool, scratch):
    # Redirected output is in the console's output code page, the OEM one
    # where there is no console: 437 in the C.UTF-8 locale Wine runs in here.
    for name in NAMES_BEYOND_ASCII:
        path = tool.path(os.path.join(scratch, name))
        tool.expect([path, "-r"], device_message(
            path.encode("cp437", errors="replace")))
    # The path the user typed is the path that is opened.
    image = os.path.join(scratch, NAMES_BEYOND_ASCII[1])
    random_file(image, MIB)
    tool.expect_completed([tool.path(image), "-rw"])


ANSI_CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def on_a_terminal(tool, args):
    """What the tool shows on a terminal, which Wine makes its console,
    without the cursor controls of Wine's console; line ends as sent."""
    need_program("script")
    command = shlex.join(tool.command + list(args))
    for _ in range(2):
        done = subprocess.run(["script", "-qec", command, "/dev/null"],
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=600, env=dict(os.environ, **tool.locale))
        if done.returncode == 0 and done.stdout:
            break
    assert done.returncode == 0, (args, done)
    # The terminal adds its own CR before each line feed.
    return ANSI_CONTROL.sub(b"", done.stdout).replace(b"\r\r\n", b"\r\n")


@case("windows")
def paths_beyond_ascii_show_exactly_on_a_terminal(tool, scratch):
    assert on_a_terminal(tool, []) == USAGE.replace("\n", "\r\n").encode()
    for name in NAMES_BEYOND_ASCII:
        path = tool.path(os.path.join(scratch, name))
        shown = on_a_terminal(tool, [path, "-r"])
        wanted = device_message(path.encode()).replace(b"\n", b"\r\n")
        # Wine's terminal console draws each UTF-16 unit of a surrogate pair
        # apart, as U+FFFD; a Windows console draws the pair.
        wine_drawn = device_message(
            re.sub("[\U00010000-\U0010FFFF]", "\ufffd\ufffd", path).encode()
        ).replace(b"\n", b"\r\n")
        assert shown in (wanted, wine_drawn), (shown, wanted)


@case()
def missing_file_is_not_created(tool, scratch):
    missing = os.path.join(scratch, "missing.img")
    for test_type in ["-r", "-rw"]:
        tool.expect([tool.path(missing), test_type],
                    device_message(tool.path(missing)))
    assert not os.path.exists(missing)


@case()
def directory_cannot_be_opened(tool, scratch):
    tool.expect([tool.path(scratch), "-r"], device_message(tool.path(scratch)))


# Whole passes over real files.

@case()
def whole_span_read_and_rewritten(tool, scratch):
    image = os.path.join(scratch, "full.img")
    random_file(image, SPAN)
    before = digest(image)
    for args in [["-r"], ["-rw"], ["-rw", "-b", "1"], ["-r", "-b", "102400"],
                 ["-rw", "-b", "102400"]]:
        tool.expect_completed([tool.path(image)] + args)
    assert os.path.getsize(image) == SPAN
    assert digest(image) == before


@case()
def files_shorter_than_the_span(tool, scratch):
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


@case()
def file_longer_than_the_span(tool, scratch):
    image = os.path.join(scratch, "long.img")
    random_file(image, 150 * MIB)
    before = digest(image)
    tool.expect_completed([tool.path(image), "-rw"])
    tool.expect_completed([tool.path(image), "-rw", "-b", "1024"])
    assert os.path.getsize(image) == 150 * MIB
    assert digest(image) == before


@case("posix")
def path_bytes_reach_open_unchanged(tool, scratch):
    # Not valid UTF-8, so no decoding on the way could leave it intact.
    name = os.path.join(os.fsencode(scratch), b"\xff\xfe caf\xc3\xa9.img")
    with open(name, "wb") as f:
        f.write(os.urandom(MIB))
    tool.expect_completed([name, "-rw"])
    missing = name + b".missing"
    tool.expect([missing, "-r"], device_message(missing))


# Real faults.

@case()
def write_error_on_the_first_block(tool, scratch):
    # /dev/full reads as zeros and refuses every write.
    tool.expect([tool.path("/dev/full"), "-rw"], STARTED + "disk write error\n")


@case()
def read_error_on_the_first_block(tool, scratch):
    # Our own memory at offset 0 is never mapped: every read there fails.
    for test_type in ["-r", "-rw"]:
        tool.expect([tool.path("/proc/self/mem"), test_type],
                    STARTED + "disk read error\n")


@case()
def read_error_on_a_fifo(tool, scratch):
    # A pipe has no offsets: its first read is a read error, at once, not a
    # wait for a writer that never comes.
    fifo = os.path.join(scratch, "fifo")
    os.mkfifo(fifo)
    # Windows names it by its path on Wine's Z: drive.
    target = "\\\\?\\Z:" + tool.path(fifo) if tool.windows else fifo
    # Hold a reader so that anything written would stay in the pipe.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        for test_type in ["-r", "-rw"]:
            tool.expect([target, test_type], STARTED + "disk read error\n",
                        timeout=60)
        try:
            leaked = os.read(reader, 1)
        except BlockingIOError:
            leaked = b""
        assert leaked == b"", "-rw wrote into the FIFO"
    finally:
        os.close(reader)


@case()
def write_error_mid_pass_on_a_full_filesystem(tool, scratch):
    mount = os.path.join(scratch, "small")
    os.mkdir(mount)
    with tmpfs(mount, "20m"):
        image = os.path.join(mount, "sparse.img")
        with open(image, "wb") as f:
            f.truncate(SPAN)
        # Holes read as zeros; writing them back needs blocks there are none of.
        tool.expect([tool.path(image), "-rw"], STARTED + "disk write error\n")
        assert os.path.getsize(image) == SPAN
        used = os.stat(image).st_blocks * 512
        assert 0 < used <= 20 * MIB, used


@case()
def no_memory_for_the_buffer(tool, scratch):
    if tool.sanitized:
        raise Skip("the sanitizer runtime reserves more address space than "
                   "the limit", machine_kind=True)
    if tool.foreign:
        raise Skip("qemu-user reserves the guest's address space as it "
                   "starts, under the same limit", machine_kind=True)
    if tool.windows:
        raise Skip("Wine reserves the whole Windows address space as it "
                   "starts: a limit that would fail the buffer stops Wine "
                   "first, and one Wine starts under leaves room for it",
                   machine_kind=True)
    image = os.path.join(scratch, "full.img")
    random_file(image, SPAN)
    for target in [image, os.path.join(scratch, "missing")]:
        tool.expect([tool.path(target), "-r", "-b", "102400"],
                    "not enough memory for testing\n", limit_memory=64 * MIB)


# A hostile process state: what a caller can leave the tool started with.

STANDARD_CLOSINGS = [(0,), (1,), (2,), (0, 1, 2)]


def check_closed_standard_descriptors(tool, target, digest_of):
    before = digest_of()
    for close in STANDARD_CLOSINGS:
        for test_type in ["-r", "-rw"]:
            out = tool.run([target, test_type, "-b", "64"], close=close)
            if 1 not in close:
                # Whatever else is closed, stdout still gets the whole pass.
                assert out.startswith(STARTED.encode()), (close, out)
                assert COMPLETED.fullmatch(out[len(STARTED):].decode()), \
                    (close, out)
            assert digest_of() == before, \
                f"{test_type} with {close} closed changed the device"


@case()
def closed_standard_descriptors_leave_a_file_unchanged(tool, scratch):
    image = os.path.join(scratch, "f.img")
    random_file(image, 4 * MIB)
    check_closed_standard_descriptors(tool, tool.path(image),
                                      lambda: digest(image))
    assert os.path.getsize(image) == 4 * MIB


@case("posix")
def closed_standard_descriptors_leave_a_loop_device_unchanged(tool, scratch):
    image = os.path.join(scratch, "disk.img")
    random_file(image, 8 * MIB)
    with loop_device(image) as device:
        check_closed_standard_descriptors(tool, device, lambda: digest(device))
    assert os.path.getsize(image) == 8 * MIB


@case("posix")
def device_descriptor_is_never_a_standard_one(tool, scratch):
    need_native_system_calls(tool)
    need_program("strace")
    image = os.path.join(scratch, "f.img")
    random_file(image, 4 * MIB)
    log = os.path.join(scratch, "strace.log")
    for close in STANDARD_CLOSINGS:
        # The shell closes them for the tool alone; strace keeps its own.
        redirections = " ".join(f"{fd}<&-" for fd in close)
        done = subprocess.run(
            ["strace", "-f", "-qq", "-o", log, "-e", "trace=open,openat",
             "sh", "-c", f'exec "$@" {redirections}', "sh"] + tool.command +
            [image, "-rw"], stdin=subprocess.DEVNULL, capture_output=True,
            env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        assert done.returncode == 0, (close, done)
        with open(log) as f:
            opens = [line for line in f if f'"{image}"' in line]
        assert len(opens) == 1, (close, opens)
        fd = int(opens[0].rsplit("=", 1)[1])
        assert fd >= 3, (close, opens[0])


@case("posix")
def closed_stdout_without_dev_null_leaves_a_file_unchanged(tool, scratch):
    # With nothing to fill the closed descriptor with, the device itself
    # must move above the standard ones.
    need_root()
    need_program("unshare")
    image = os.path.join(scratch, "f.img")
    random_file(image, 4 * MIB)
    before = digest(image)
    for test_type in ["-r", "-rw"]:
        done = subprocess.run(
            ["unshare", "--mount", "sh", "-c",
             'mount -t tmpfs -o size=1m empty /dev && '
             '[ ! -e /dev/null ] && exec "$@" >&- 2>&-', "sh"] +
            tool.command + [image, test_type], stdin=subprocess.DEVNULL,
            capture_output=True)
        assert done.returncode == 0, done
        assert digest(image) == before, f"{test_type} changed the file"


@case("posix")
def file_size_limit_is_a_write_error(tool, scratch):
    image = os.path.join(scratch, "f.img")
    random_file(image, 4 * MIB)
    before = digest(image)
    # As `ulimit -f 1024`: 1 MiB, below the file's own size.
    tool.expect([image, "-rw"], STARTED + "disk write error\n",
                limit_file_size=MIB)
    tool.expect_completed([image, "-r"], limit_file_size=MIB)
    assert os.path.getsize(image) == 4 * MIB
    assert digest(image) == before


@case("posix")
def broken_pipe_stops_the_tool_before_any_transfer(tool, scratch):
    need_native_system_calls(tool)
    need_program("strace")
    image = os.path.join(scratch, "f.img")
    random_file(image, 4 * MIB)
    before = digest(image)
    log = os.path.join(scratch, "strace.log")
    for test_type in ["-r", "-rw"]:
        reader, writer = os.pipe()
        os.close(reader)
        try:
            # subprocess gives the child SIGPIPE's default action back.
            done = tool.launch([image, test_type], stdout=writer, prefix=[
                "strace", "-f", "-qq", "-o", log, "-e",
                "trace=openat,pread64,pwrite64,write"],
                environment={"ASAN_OPTIONS": "detect_leaks=0"})
        finally:
            os.close(writer)
        with open(log) as f:
            trace = f.read()
        # The loader reads its libraries with pread64 too; what counts is
        # everything after the device's open.
        assert f'"{image}"' in trace, trace
        held = trace[trace.index(f'"{image}"'):]
        assert "write(1, " in held and "EPIPE" in held, trace
        assert "pread64(" not in held and "pwrite64(" not in held, trace
        assert "killed by SIGPIPE" in held, trace
        assert done.returncode in (-signal.SIGPIPE, 128 + signal.SIGPIPE), \
            done.returncode
        assert done.stderr == b"", done.stderr
        assert digest(image) == before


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


def check_open_flags(flags, exclusive):
    assert "O_RDWR" in flags and "O_CLOEXEC" in flags, flags
    for unwanted in ["O_CREAT", "O_TRUNC", "O_DIRECT", "O_SYNC", "O_DSYNC",
                     "O_APPEND"]:
        assert unwanted not in flags, flags
    assert ("O_EXCL" in flags) == exclusive, flags


@case("posix")
def system_calls_of_a_read_pass(tool, scratch):
    image = os.path.join(scratch, "full.img")
    random_file(image, SPAN)
    for args, block in [(["-r"], MIB), (["-r", "-b", "64"], 65536)]:
        flags, transfers = traced(tool, scratch, image, args)
        check_open_flags(flags, exclusive=False)
        expected = [("pread64", block, offset, block)
                    for offset in range(0, SPAN, block)]
        assert transfers == expected, (len(transfers), transfers[:3])


@case("posix")
def system_calls_of_a_read_write_pass(tool, scratch):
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


# Block devices.

@case()
def unmounted_loop_device_is_rewritten_unchanged(tool, scratch):
    image = os.path.join(scratch, "disk.img")
    random_file(image, 128 * MIB)
    before = digest(image)

    def passes(disk):
        tool.expect_completed([disk, "-rw"])
        tool.expect_completed([disk, "-rw", "-b", "4"])
        tool.expect_completed([disk, "-r"])

    with loop_device(image) as device:
        if not tool.windows:
            passes(device)
        else:
            with free_drive_letter() as letter:
                with drive_mapped(letter, device) as drive:
                    # As a drive and as the volume's own device name.
                    for disk in [drive, "\\\\.\\" + drive]:
                        passes(disk)
                # Its link gone, the letter names no drive at all.
                tool.expect([drive, "-rw"], device_message("\\\\.\\" + drive))
    assert digest(image) == before


@case("posix")
def mounted_loop_device_is_not_rewritten(tool, scratch):
    need_program("mkfs.ext4")
    image = os.path.join(scratch, "disk.img")
    with open(image, "wb") as f:
        f.truncate(128 * MIB)
    sh("mkfs.ext4", "-q", "-F", image)
    mount = os.path.join(scratch, "mnt")
    os.mkdir(mount)
    with loop_device(image) as device:
        with mounted(device, mount):
            with open(os.path.join(mount, "data"), "wb") as f:
                f.write(os.urandom(MIB))
            tool.expect([device, "-rw"], device_message(device))
            tool.expect_completed([device, "-r"])
        fsck = subprocess.run(["e2fsck", "-f", "-n", device],
                              capture_output=True, text=True)
        assert fsck.returncode == 0, fsck.stdout + fsck.stderr


# Devices that fail where the case says: nbdkit disks served as files by
# nbdfuse and, as block devices, through a loop device over that file.

def nbd_disk(scratch, name, nbdkit_arguments):
    """An nbdkit server behind nbdfuse; yields (the FUSE file, nbdfuse)."""
    directory = os.path.join(scratch, f"nbd-{name}")
    os.mkdir(directory)
    return nbd_file(nbdkit_arguments, directory)


@contextlib.contextmanager
def nbd_target(tool, path, through_loop):
    """The disk argument for the nbd disk at `path`: the file itself, or a
    loop device over it, named as the platform names a block device."""
    if not through_loop:
        yield tool.path(path)
        return
    with loop_device(path) as device, drive_letter(tool, device) as disk:
        yield disk


def bad_sector_map(path, bad_offset, size):
    """A GNU ddrescue map in which the 512 bytes at bad_offset failed."""
    regions = [(0, bad_offset, "+"), (bad_offset, 512, "-"),
               (bad_offset + 512, size - bad_offset - 512, "+")]
    with open(path, "w") as f:
        f.write("# Mapfile. Created by GNU ddrescue\n"
                "# current_pos  current_status\n0x00000000     +\n"
                "#      pos        size  status\n")
        for start, length, status in regions:
            if length:
                f.write(f"0x{start:08X}  0x{length:08X}  {status}\n")


def writes_in_log(log):
    """(offset, count) of every write the device got, from nbdkit's log."""
    with open(log) as f:
        return [(int(m.group(1), 16), int(m.group(2), 16)) for m in
                re.finditer(r"Write id=\d+ offset=0x([0-9a-f]+) "
                            r"count=0x([0-9a-f]+)", f.read())]


def same_bytes_outside(path, original, hole_start, hole_length):
    """Whether `path` still reads as `original` everywhere but the hole."""
    with open(path, "rb") as device, open(original, "rb") as reference:
        for start, end in [(0, hole_start),
                           (hole_start + hole_length, SPAN)]:
            device.seek(start)
            reference.seek(start)
            left = end - start
            while left:
                chunk = min(left, 4 * MIB)
                if device.read(chunk) != reference.read(chunk):
                    return False
                left -= chunk
    return True


BAD_SECTOR_BLOCKS = [("first", 0), ("middle", 50), ("last", 99)]


def check_bad_sectors(tool, scratch, through_loop):
    image = os.path.join(scratch, "disk.img")
    random_file(image, SPAN)
    for where, block in BAD_SECTOR_BLOCKS:
        # Half way into the block, so that no read ends exactly at it.
        bad = block * MIB + MIB // 2
        mapfile = os.path.join(scratch, f"{where}.map")
        bad_sector_map(mapfile, bad, SPAN)
        for test_type in ["-r", "-rw"]:
            log = os.path.join(scratch, f"{where}{test_type}.log")
            with nbd_disk(scratch, f"{where}{test_type}", [
                    # cow makes the read-only ddrescue view writable; the
                    # log shows every write that reached the device.
                    "--filter=log", "--filter=cow", "--filter=ddrescue",
                    "file", image, f"ddrescue-mapfile={mapfile}",
                    f"logfile={log}"]) as (path, _):
                # Detaching a loop device writes back whatever it cached.
                with nbd_target(tool, path, through_loop) as disk:
                    tool.expect([disk, test_type],
                                STARTED + "disk read error\n")
                # Readahead near the bad sector fails a whole read of its
                # block, so the failed block is left out of the comparison.
                assert same_bytes_outside(path, image, block * MIB, MIB), \
                    f"{where} {test_type}: readable bytes changed"
            failed_block = block * MIB
            for offset, count in writes_in_log(log):
                assert test_type == "-rw", (where, "-r wrote", offset)
                assert offset + count <= failed_block, \
                    f"{where} {test_type}: write at {offset:#x}+{count:#x}"
            if test_type == "-rw" and block > 0:
                assert writes_in_log(log), f"{where}: no block written back"


@case()
def bad_sector_in_the_first_middle_and_last_block(tool, scratch):
    check_bad_sectors(tool, scratch, through_loop=False)


@case()
def bad_sector_on_a_block_device(tool, scratch):
    check_bad_sectors(tool, scratch, through_loop=True)


def refusing_disk(image, refused):
    """nbdkit arguments for a disk of shell methods over `image` that refuses
    every write reaching the 512 bytes at `refused`. protect would let
    through a write that does not change the bytes, as every write-back
    does; this refuses by offset."""
    pwrite = (f'if [ $(($4 + $3)) -gt {refused} ] && [ $4 -lt {refused + 512} ]'
              f'; then echo "EIO refused" >&2; exit 1; fi; '
              f'exec dd of="{image}" bs=64K seek=$4 oflag=seek_bytes '
              f'conv=notrunc status=none')
    pread = (f'exec dd if="{image}" bs=64K skip=$4 count=$3 '
             f'iflag=skip_bytes,count_bytes status=none')
    return ["eval", f"get_size=echo {os.path.getsize(image)}",
            "can_write=exit 0", f"pread={pread}", f"pwrite={pwrite}"]


@case()
def write_refused_in_the_middle_of_the_span(tool, scratch):
    need_program("dd")
    image = os.path.join(scratch, "disk.img")
    random_file(image, SPAN)
    original = os.path.join(scratch, "original.img")
    shutil.copyfile(image, original)
    refused = 50 * MIB
    log = os.path.join(scratch, "writes.log")
    with nbd_disk(scratch, "refusing", ["--filter=log"] +
                  refusing_disk(image, refused) + [f"logfile={log}"]) \
            as (path, _):
        tool.expect([tool.path(path), "-rw"], STARTED + "disk write error\n")
    assert digest(image) == digest(original)
    writes = writes_in_log(log)
    assert writes and max(o + c for o, c in writes) > refused, writes


@case()
def write_refused_when_a_block_device_writes_back(tool, scratch):
    # Through a block device the pass's writes land in its cache and reach
    # the device after the last one returned; a refusal then is still a
    # write error, not a completed pass.
    need_program("dd")
    image = os.path.join(scratch, "disk.img")
    random_file(image, SPAN)
    before = digest(image)
    with nbd_disk(scratch, "refusing", refusing_disk(image, 50 * MIB)) \
            as (path, _):
        with nbd_target(tool, path, through_loop=True) as disk:
            tool.expect([disk, "-rw"], STARTED + "disk write error\n")
            tool.expect_completed([disk, "-r"])
    assert digest(image) == before


def start_pass(tool, args, prefix=(), environment=None):
    """Starts the tool and returns it once it has printed its start line,
    that is once its pass has begun, however long the emulator took."""
    run = subprocess.Popen(list(prefix) + tool.command + args,
                           stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=dict(os.environ, **tool.locale,
                                    **(environment or {})))
    watchdog = threading.Timer(120, run.kill)
    watchdog.start()
    try:
        first = run.stdout.readline()
    finally:
        watchdog.cancel()
    assert first.replace(b"\r", b"") == STARTED.encode(), (args, first)
    return run


def rest_of_the_output(run):
    out, err = run.communicate(timeout=120)
    assert err == b"", err
    return out.replace(b"\r\n", b"\n").decode()


def check_device_going_away(tool, scratch, through_loop):
    # A slow memory disk whose server stops half a second into the pass.
    for test_type in ["-r", "-rw"]:
        with nbd_disk(scratch, f"vanishing{test_type}", [
                "--filter=rate", "memory", "128M", "rate=200M",
                "burstiness=0.01"]) as (path, fuse):
            server = sh("pgrep", "-P", str(fuse.pid), "nbdkit")
            with nbd_target(tool, path, through_loop) as disk:
                run = start_pass(tool, [disk, test_type])
                time.sleep(0.5)
                os.kill(int(server), signal.SIGKILL)
                out = rest_of_the_output(run)
            assert run.returncode == 0, (test_type, run.returncode)
            assert out in ("disk read error\n", "disk write error\n"), \
                (test_type, out)


@case()
def device_that_goes_away_mid_pass(tool, scratch):
    check_device_going_away(tool, scratch, through_loop=False)


@case()
def block_device_that_goes_away_mid_pass(tool, scratch):
    check_device_going_away(tool, scratch, through_loop=True)


# A loop device over an nbdkit disk held to a rate whose 100 MiB pass lasts
# no whole number of seconds (2.67 s), so that a clock that counts whole
# seconds alone cannot give its figure.
KNOWN_RATE = "300M"


@case()
def block_device_of_known_speed(tool, scratch):
    configured = configured_mib_s(KNOWN_RATE)
    with throttled_block_device(KNOWN_RATE) as device, \
            drive_letter(tool, device) as disk:
        for args in [["-r"], ["-r", "-b", "64"]]:
            # What an earlier pass left cached would be read at memory's
            # speed, not the device's.
            drop_cached_pages(device)
            rate = tool.expect_completed([disk] + args)
            assert abs(rate / configured - 1) <= 0.05, \
                f"{args!r}: {rate} MiB/s, configured {configured:.2f}"


@case()
def killed_in_the_middle_of_a_rewrite(tool, scratch):
    image = os.path.join(scratch, "disk.img")
    random_file(image, SPAN)
    before = digest(image)
    for kill in [signal.SIGINT, signal.SIGTERM, signal.SIGKILL]:
        with nbd_disk(scratch, f"slow-{kill.name}", [
                "--filter=rate", "file", image, "rate=200M",
                "burstiness=0.01"]) as (path, _):
            run = start_pass(tool, [tool.path(path), "-rw"])
            # A second into a pass of about four.
            time.sleep(1.0)
            os.kill(run.pid, kill)
            out = rest_of_the_output(run)
            # Wine turns SIGINT into a console Ctrl-C event and reports the
            # exit its own way; natively the signal ends the process.
            if not tool.windows:
                assert run.returncode == -kill, (kill.name, run.returncode)
            assert "speed" not in out, (kill.name, out)
        assert digest(image) == before, f"{kill.name} changed the device"

# Standard output that is the target itself: the tool's lines would land in
# the data it measures, so it prints nothing there and measures nothing.

REFUSED = b"standard output is the test target, nothing was measured\n"

# How a shell points stdout at the target: `1<>` overwrites from offset 0,
# `>>` extends; the last also sends stderr there, `>> f 2>&1`.
REDIRECTIONS = [("1<>", os.O_RDWR, False), (">>", os.O_WRONLY | os.O_APPEND, False),
                (">> 2>&1", os.O_WRONLY | os.O_APPEND, True)]


def run_into(tool, args, path, flags, stderr_too):
    """The tool's run with stdout, and with stderr_too stderr, opened on
    `path` with `flags`."""
    fd = os.open(path, flags)
    try:
        return tool.launch(args, stdout=fd,
                           stderr=fd if stderr_too else subprocess.PIPE)
    finally:
        os.close(fd)


def check_refused(done, stderr_too, what):
    assert done.returncode == 0, (what, done.returncode, done.stderr)
    if not stderr_too:
        assert done.stderr == REFUSED, (what, done.stderr)


def check_stdout_into(tool, target, stdout_path, data_of, test_types):
    """Every redirection of stdout into the target, with each test type,
    leaves the target's bytes and size as they were."""
    before = data_of()
    for name, flags, stderr_too in REDIRECTIONS:
        for test_type in test_types:
            what = f"{test_type} {name} {stdout_path}"
            check_refused(run_into(tool, [target, test_type], stdout_path,
                                   flags, stderr_too), stderr_too, what)
            assert data_of() == before, f"{what} changed the target"


def file_data(path):
    return lambda: (os.path.getsize(path), digest(path))


@case("posix")
def stdout_into_the_target_file(tool, scratch):
    image = os.path.join(scratch, "s.img")
    random_file(image, MIB)
    check_stdout_into(tool, image, image, file_data(image), ["-r", "-rw"])
    # The same file by another name is the same target.
    link = os.path.join(scratch, "link.img")
    os.link(image, link)
    check_stdout_into(tool, image, link, file_data(image), ["-rw"])
    # Another file of the same contents is not.
    other = os.path.join(scratch, "other.img")
    shutil.copyfile(image, other)
    fd = os.open(other, os.O_WRONLY | os.O_APPEND)
    try:
        done = tool.launch([image, "-r"], stdout=fd)
    finally:
        os.close(fd)
    assert done.returncode == 0 and done.stderr == b"", done
    with open(other, "rb") as f:
        f.seek(MIB)
        assert f.read().startswith(STARTED.encode())


@case("posix")
def stdout_into_the_target_block_device(tool, scratch):
    need_root()
    image = os.path.join(scratch, "disk.img")
    random_file(image, 4 * MIB)
    with loop_device(image) as device:
        check_stdout_into(tool, device, device, lambda: digest(device),
                          ["-r", "-rw"])
        # A second node of the same device is the same device.
        node = os.path.join(scratch, "node")
        os.mknod(node, 0o600 | stat.S_IFBLK, os.stat(device).st_rdev)
        check_stdout_into(tool, device, node, lambda: digest(device), ["-r"])
        # Held by another process, the device cannot be opened for -rw;
        # its open-failure line must not land in it either.
        holder = os.open(device, os.O_RDONLY | os.O_EXCL)
        try:
            check_stdout_into(tool, device, device, lambda: digest(device),
                              ["-rw"])
        finally:
            os.close(holder)
    assert os.path.getsize(image) == 4 * MIB


@case("posix")
def stdout_on_a_device_that_holds_no_data_keeps_working(tool, scratch):
    # /dev/null named twice loses nothing: the run goes on as ever.
    fd = os.open("/dev/null", os.O_WRONLY)
    try:
        done = tool.launch(["/dev/null", "-r"], stdout=fd)
    finally:
        os.close(fd)
    assert done.returncode == 0 and done.stderr == b"", done
    # A FIFO as target and stdout: its lines arrive in the pipe.
    fifo = os.path.join(scratch, "fifo")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        done = run_into(tool, [fifo, "-r"], fifo, os.O_WRONLY, False)
        assert done.returncode == 0 and done.stderr == b"", done
        assert os.read(reader, 4096) == (STARTED + "disk read error\n").encode()
    finally:
        os.close(reader)


def windows_path(posix_path):
    return "Z:" + posix_path.replace("/", "\\")


@case("windows")
def stdout_into_the_target_file_through_cmd(tool, scratch):
    # A POSIX shell's descriptor reaches the program as a handle Wine cannot
    # identify; cmd's redirection is one it can, as on Windows.
    image = os.path.join(scratch, "s.img")
    random_file(image, MIB)
    data = file_data(image)
    before = data()
    program = windows_path(tool.command[-1])
    target = windows_path(image)
    for test_type in ["-r", "-rw"]:
        for redirection, stderr_too in [(f">> {target}", False),
                                        (f">> {target} 2>&1", True)]:
            line = f"{program} \\\\?\\{target} {test_type} {redirection}"
            done = subprocess.run(tool.command[:-1] + ["cmd", "/c", line],
                                  stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=120,
                                  env=dict(os.environ, **tool.locale))
            assert done.returncode == 0, (line, done)
            if not stderr_too:
                assert done.stderr.replace(b"\r\n", b"\n") == REFUSED, \
                    (line, done.stderr)
            assert data() == before, f"{line} changed the target"


# A flush that fails after a write-back pass is a write error, whatever the
# system calls it; a device that holds no data is never asked to flush.

FLUSH_ERRORS = ["EROFS", "EINVAL", "EIO", "ENOSPC"]


def check_flush_failures(tool, target, data_of, call):
    need_native_system_calls(tool)
    need_program("strace")
    before = data_of()
    for error in FLUSH_ERRORS:
        done = tool.launch([target, "-rw", "-b", "64"], prefix=[
            "strace", "-f", "-o", "/dev/null", "-e",
            f"inject={call}:error={error}"],
            environment={"ASAN_OPTIONS": "detect_leaks=0"})
        out = done.stdout.replace(b"\r\n", b"\n")
        assert done.returncode == 0, (error, done)
        assert out == (STARTED + "disk write error\n").encode(), (error, out)
        assert data_of() == before, f"{error}: the target changed"


@case()
def failed_flush_of_a_file_is_a_write_error(tool, scratch):
    image = os.path.join(scratch, "f.img")
    random_file(image, 4 * MIB)
    # Wine flushes a file with fsync on its descriptor.
    check_flush_failures(tool, tool.path(image), file_data(image),
                         "fsync" if tool.windows else "fdatasync")


@case("posix")
def failed_flush_of_a_block_device_is_a_write_error(tool, scratch):
    need_root()
    image = os.path.join(scratch, "disk.img")
    random_file(image, 4 * MIB)
    with loop_device(image) as device:
        check_flush_failures(tool, device, lambda: digest(device), "fdatasync")


@case("posix")
def flush_on_a_filesystem_gone_read_only_is_a_write_error(tool, scratch):
    # ext4 with errors=remount-ro turns read-only under a pass whose writes
    # are still in the cache: its flush fails with EROFS, and the writes
    # never reached the disk.
    need_root()
    need_native_system_calls(tool)
    need_program("strace")
    need_program("mkfs.ext4")
    image = os.path.join(scratch, "disk.img")
    with open(image, "wb") as f:
        f.truncate(64 * MIB)
    sh("mkfs.ext4", "-q", "-F", image)
    mount = os.path.join(scratch, "mnt")
    os.mkdir(mount)
    with loop_device(image) as device:
        with mounted(device, mount, "-o", "errors=remount-ro"):
            target = os.path.join(mount, "f.img")
            random_file(target, 8 * MIB)
            os.sync()
            # The flush waits three seconds before it starts; the error
            # strikes a second after the start line, when a pass of 8 MiB
            # has long ended.
            run = start_pass(tool, [target, "-rw"], prefix=[
                "strace", "-f", "-o", "/dev/null", "-e",
                "inject=fdatasync:delay_enter=3000000"],
                environment={"ASAN_OPTIONS": "detect_leaks=0"})
            time.sleep(1.0)
            trigger = f"/sys/fs/ext4/{os.path.basename(device)}/trigger_fs_error"
            if not os.path.exists(trigger):
                run.kill()
                run.communicate()
                raise Skip(f"this kernel has no {trigger}")
            with open(trigger, "w") as f:
                f.write("test\n")
            out = rest_of_the_output(run)
            assert out == "disk write error\n", out
            assert run.returncode == 0, run.returncode


@case()
def character_device_needs_no_flush(tool, scratch):
    # The same outcome on both builds; under Wine /dev/zero is a character
    # device on Z:.
    zero = "\\\\?\\Z:\\dev\\zero" if tool.windows else "/dev/zero"
    tool.expect_completed([zero, "-rw"])
    if not tool.foreign and shutil.which("strace"):
        # Natively, not asked at all: a failure it would give cannot count.
        done = tool.launch([zero, "-rw"], prefix=[
            "strace", "-f", "-o", "/dev/null", "-e",
            "inject=fdatasync,fsync:error=EIO"],
            environment={"ASAN_OPTIONS": "detect_leaks=0"})
        out = done.stdout.replace(b"\r\n", b"\n").decode()
        assert COMPLETED.fullmatch(out[len(STARTED):]), out


# A target with nothing to read measured nothing.

@contextlib.contextmanager
def empty_loop_device():
    """A loop device with no file behind it: a block device of size 0. Made
    for the case alone, so that no other test can attach it meanwhile."""
    need_root()
    control = os.open("/dev/loop-control", os.O_RDWR)
    try:
        number = None
        for candidate in range(1000 + os.getpid() % 1000, 3000):
            try:
                number = fcntl.ioctl(control, 0x4C80, candidate)  # LOOP_CTL_ADD
                break
            except OSError as e:
                if e.errno != errno.EEXIST:
                    raise Skip(f"cannot add a loop device: {e}")
        assert number is not None, "no free loop device number"
        device = f"/dev/loop{number}"
        for _ in range(100):
            if os.path.exists(device):
                break
            time.sleep(0.05)
        try:
            yield device
        finally:
            fcntl.ioctl(control, 0x4C81, number)  # LOOP_CTL_REMOVE
    finally:
        os.close(control)


@case()
def target_with_nothing_to_read_is_a_read_error(tool, scratch):
    empty = os.path.join(scratch, "empty.img")
    open(empty, "wb").close()
    targets = [tool.path(empty),
               "\\\\.\\NUL" if tool.windows else "/dev/null"]
    for target in targets:
        for test_type in ["-r", "-rw"]:
            tool.expect([target, test_type], STARTED + "disk read error\n")
    assert os.path.getsize(empty) == 0


@case()
def empty_block_device_is_a_read_error(tool, scratch):
    with empty_loop_device() as device, drive_letter(tool, device) as disk:
        for test_type in ["-r", "-rw"]:
            tool.expect([disk, test_type], STARTED + "disk read error\n")



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=["posix", "windows"],
                        required=True)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--tool")
    parser.add_argument("--emulator")
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--case")
    options = parser.parse_args()
    if options.list:
        for name, (_, platforms) in CASES.items():
            if options.platform in platforms:
                print(name)
        return 0

    function, _ = CASES[options.case]
    tool = Tool(options.tool, options.emulator, options.platform,
                options.sanitized)
    scratch = tempfile.mkdtemp(prefix="ravelmark-", dir="/tmp")
    status = 0
    try:
        function(tool, scratch)
        print("passed")
    except (Skip, Unavailable) as reason:
        if under_ci() and not getattr(reason, "machine_kind", False):
            print(f"FAILED: skipped under CI, where this machine can run it: "
                  f"{reason}")
            status = 1
        else:
            print(f"skipped: {reason}")
            status = SKIP
    except (AssertionError, RigError, Failure) as failure:
        print(f"FAILED: {failure}")
        status = 1
    finally:
        # Every mount is gone by now, so anything left is the case's fault.
        try:
            shutil.rmtree(scratch)
        except OSError as e:
            print(f"FAILED: cannot remove the scratch tree: {e}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
