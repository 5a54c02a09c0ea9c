"""A hostile process state: what a caller can leave the tool started with,
standard output that is the target itself among it."""

import os
import shutil
import signal
import stat
import subprocess

import pytest

from ravelmark_bench.rig import loop_device

from blackbox.rig import (COMPLETED, IS_ROOT, REFUSED, STARTED, digest,
                          file_data, need_native_system_calls, pending)
from support import MIB
from support.files import RANDOM, filled
from support.needs import (needs_devices, needs_loop_device, needs_programs,
                           needs_root)


# A hostile process state: what a caller can leave the tool started with.

STANDARD_CLOSINGS = [(0,), (1,), (2,), (0, 1, 2)]
# Each row by the descriptors it closes: "0", ..., "0,1,2".
closing = pytest.mark.parametrize(
    "close", STANDARD_CLOSINGS,
    ids=[",".join(map(str, close)) for close in STANDARD_CLOSINGS])


def check_closed_standard_descriptors(tool, target, test_type, digest_of,
                                      close):
    before = digest_of()
    out = tool.run([target, test_type, "-b", "64"], close=close)
    if 1 not in close:
        # Whatever else is closed, stdout still gets the whole pass.
        assert out.startswith(STARTED.encode()), (close, out)
        assert COMPLETED.fullmatch(out[len(STARTED):].decode()), \
            (close, out)
    assert digest_of() == before, f"{close} closed changed the device"


@closing
def test_closed_standard_descriptors_leave_a_file_unchanged(tool, scratch,
                                                            test_type, close):
    image = os.path.join(scratch, "f.img")
    filled(image, 4 * MIB, RANDOM)
    check_closed_standard_descriptors(tool, tool.path(image), test_type,
                                      lambda: digest(image), close)
    assert os.path.getsize(image) == 4 * MIB


@pytest.mark.platforms("posix")
@needs_loop_device
@closing
def test_closed_standard_descriptors_leave_a_loop_device_unchanged(
        tool, scratch, test_type, close):
    image = os.path.join(scratch, "disk.img")
    filled(image, 8 * MIB, RANDOM)
    with loop_device(image) as device:
        check_closed_standard_descriptors(tool, device, test_type,
                                          lambda: digest(device), close)
    assert os.path.getsize(image) == 8 * MIB


@pytest.mark.platforms("posix")
@needs_programs("strace")
@closing
def test_device_descriptor_is_never_a_standard_one(tool, scratch, close):
    need_native_system_calls(tool)
    image = os.path.join(scratch, "f.img")
    filled(image, 4 * MIB, RANDOM)
    log = os.path.join(scratch, "strace.log")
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
    # The first open is read-only, for the read lease that tells whether
    # another program holds the file open for writing; it is closed
    # before the pass's own open, the last.
    assert len(opens) == 2 and "O_RDONLY" in opens[0], (close, opens)
    fd = int(opens[-1].rsplit("=", 1)[1])
    assert fd >= 3, (close, opens[-1])


@pytest.mark.platforms("posix")
@needs_root
@needs_programs("unshare", "mount")
def test_closed_stdout_without_dev_null_leaves_a_file_unchanged(tool, scratch,
                                                                test_type):
    # With nothing to fill the closed descriptor with, the device itself
    # must move above the standard ones.
    image = os.path.join(scratch, "f.img")
    filled(image, 4 * MIB, RANDOM)
    before = digest(image)
    done = subprocess.run(
        ["unshare", "--mount", "sh", "-c",
         'mount -t tmpfs -o size=1m empty /dev && '
         '[ ! -e /dev/null ] && exec "$@" >&- 2>&-', "sh"] +
        tool.command + [image, test_type], stdin=subprocess.DEVNULL,
        capture_output=True)
    assert done.returncode == 0, done
    assert digest(image) == before, "the file changed"


@pytest.mark.platforms("posix")
def test_file_size_limit_is_a_write_error(tool, scratch):
    image = os.path.join(scratch, "f.img")
    filled(image, 4 * MIB, RANDOM)
    before = digest(image)
    # As `ulimit -f 1024`: 1 MiB, below the file's own size.
    tool.expect([image, "-rw"], STARTED + "disk write error\n",
                limit_file_size=MIB)
    tool.expect_completed([image, "-r"], limit_file_size=MIB)
    assert os.path.getsize(image) == 4 * MIB
    assert digest(image) == before


@pytest.mark.platforms("posix")
@needs_programs("strace")
def test_broken_pipe_stops_the_tool_before_any_transfer(tool, scratch,
                                                        test_type):
    need_native_system_calls(tool)
    image = os.path.join(scratch, "f.img")
    filled(image, 4 * MIB, RANDOM)
    before = digest(image)
    log = os.path.join(scratch, "strace.log")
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


# Standard output that is the target itself: the tool's lines would land in
# the data it measures, so it prints nothing there and measures nothing.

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


# After the target, what each run is given: both test types, and command
# lines whose one message would follow the target's naming.
WHOLE_RUNS = [["-r"], ["-rw"]]
MESSAGES_ONLY = [["-r", "-b", "3"], ["-x"], []]


def check_stdout_into(tool, target, stdout_path, data_of, argument_lists):
    """Every redirection of stdout into the target, with each list of
    arguments, leaves the target's bytes and size as they were."""
    before = data_of()
    for name, flags, stderr_too in REDIRECTIONS:
        for arguments in argument_lists:
            what = f"{arguments} {name} {stdout_path}"
            check_refused(run_into(tool, [target] + arguments, stdout_path,
                                   flags, stderr_too), stderr_too, what)
            assert data_of() == before, f"{what} changed the target"


@pytest.mark.platforms("posix")
def test_stdout_into_the_target_file(tool, scratch):
    image = os.path.join(scratch, "s.img")
    filled(image, MIB, RANDOM)
    check_stdout_into(tool, image, image, file_data(image),
                      WHOLE_RUNS + MESSAGES_ONLY)
    # A whole path too long to take is still the target the user named.
    deep = os.path.join(scratch, "d" * 200, "e" * 60 + ".img")
    os.makedirs(os.path.dirname(deep))
    shutil.copyfile(image, deep)
    check_stdout_into(tool, deep, deep, file_data(deep), [["-r"]])
    # The same file by another name is the same target.
    link = os.path.join(scratch, "link.img")
    os.link(image, link)
    check_stdout_into(tool, image, link, file_data(image), [["-rw"]])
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


@pytest.mark.platforms("posix")
@needs_loop_device
def test_stdout_into_the_target_block_device(tool, scratch):
    image = os.path.join(scratch, "disk.img")
    filled(image, 4 * MIB, RANDOM)
    with loop_device(image) as device:
        check_stdout_into(tool, device, device, lambda: digest(device),
                          WHOLE_RUNS + MESSAGES_ONLY)
        # A second node of the same device is the same device.
        node = os.path.join(scratch, "node")
        os.mknod(node, 0o600 | stat.S_IFBLK, os.stat(device).st_rdev)
        check_stdout_into(tool, device, node, lambda: digest(device), [["-r"]])
        # Held by another process, the device cannot be opened for -rw;
        # its open-failure line must not land in it either.
        holder = os.open(device, os.O_RDONLY | os.O_EXCL)
        try:
            check_stdout_into(tool, device, device, lambda: digest(device),
                              [["-rw"]])
        finally:
            os.close(holder)
    assert os.path.getsize(image) == 4 * MIB


@pytest.mark.platforms("posix")
def test_stdout_on_a_device_that_holds_no_data_keeps_working(tool, scratch):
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


# A character device holds data too where what is written to it stays: a
# terminal shows it, a console keeps it in its screen memory. Its device
# number says which device it is, as for a block device.

@pytest.mark.platforms("posix")
def test_stdout_into_the_target_terminal(tool, scratch):
    master, slave = os.openpty()
    try:
        name = os.ttyname(slave)
        targets = [(name, slave)]
        if IS_ROOT:
            # A second node of the same terminal is the same terminal.
            node = os.path.join(scratch, "tty-node")
            os.mknod(node, 0o600 | stat.S_IFCHR, os.stat(name).st_rdev)
            targets.append((node, slave))
        for target, stdout in targets:
            for arguments in WHOLE_RUNS + MESSAGES_ONLY:
                done = tool.launch([target] + arguments, stdout=stdout)
                check_refused(done, False, (target, arguments))
                assert pending(master) == b"", (target, arguments)
        # Another terminal is not the target: its lines arrive.
        other_master, other_slave = os.openpty()
        try:
            done = tool.launch([name, "-r"], stdout=other_slave)
            assert done.returncode == 0 and done.stderr == b"", done
            assert pending(other_master).replace(b"\r\n", b"\n") == \
                (STARTED + "disk read error\n").encode()
        finally:
            os.close(other_master)
            os.close(other_slave)
    finally:
        os.close(master)
        os.close(slave)


@pytest.mark.platforms("posix")
@needs_root
@needs_devices("/dev/vcs")
def test_stdout_into_the_console_screen_memory(tool, scratch):
    # The console's screen as bytes: what is written there is on screen.
    fd = os.open("/dev/vcs", os.O_RDWR)
    try:
        before = os.pread(fd, 1 << 20, 0)
        for arguments in WHOLE_RUNS + MESSAGES_ONLY:
            done = tool.launch(["/dev/vcs"] + arguments, stdout=fd)
            check_refused(done, False, arguments)
            assert os.pread(fd, 1 << 20, 0) == before, arguments
    finally:
        os.close(fd)


# The memory devices keep nothing written to them: the same one as target
# and standard output loses nothing, and the run goes on.
MEMORY_DEVICES = ["/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                  "/dev/urandom"]


@pytest.mark.platforms("posix")
@pytest.mark.parametrize("device", MEMORY_DEVICES)
def test_stdout_on_a_memory_device_keeps_working(tool, device):
    fd = os.open(device, os.O_WRONLY)
    try:
        done = tool.launch([device, "-r", "-b", "64"], stdout=fd)
    finally:
        os.close(fd)
    assert done.returncode == 0 and done.stderr == b"", done


# A closed stdout is filled before the device is opened, and the device
# is moved above descriptor 2 where it could not be. Were it stdout, the
# refusal would find stdout to be the target and say so on stderr, which
# stays open here. Without /dev/null only the move keeps it off; /dev/null
# as the target is the same device twice, which keeps nothing, so is not
# refused either.
CLOSED_STDOUT_TARGETS = [
    "file",
    pytest.param("file without /dev/null",
                 marks=[needs_root, needs_programs("unshare", "mount")]),
    "/dev/null"]


@pytest.mark.platforms("posix")
@pytest.mark.parametrize("kind", CLOSED_STDOUT_TARGETS)
def test_closed_stdout_is_never_the_target(tool, scratch, test_type, kind):
    if kind == "/dev/null":
        done = tool.launch(["/dev/null", test_type], close=(1,))
        assert done.returncode == 0 and done.stderr == b"", done
        return
    image = os.path.join(scratch, "f.img")
    filled(image, 4 * MIB, RANDOM)
    before = digest(image)
    args = [image, test_type, "-b", "64"]
    if kind == "file":
        done = tool.launch(args, close=(1,))
    else:
        done = subprocess.run(
            ["unshare", "--mount", "sh", "-c",
             'mount -t tmpfs -o size=1m empty /dev && '
             '[ ! -e /dev/null ] && exec "$@" >&-', "sh"] +
            tool.command + args, stdin=subprocess.DEVNULL,
            capture_output=True)
    assert done.returncode == 0 and done.stderr == b"", done
    assert digest(image) == before, "the file changed"


# A virtual console that no session has taken; a pseudo-terminal would not
# show the fault, since the kernel hangs up no pseudo-terminal at a session
# leader's exit.
SPARE_CONSOLE = "/dev/tty9"


@pytest.mark.platforms("posix")
@needs_root
@needs_programs("setsid")
@needs_devices(SPARE_CONSOLE)
def test_terminal_target_is_never_taken_as_the_controlling_one(tool):
    # A session leader that opens a terminal without O_NOCTTY makes it its
    # own, and hangs it up for everyone else when it ends.
    holder = os.open(SPARE_CONSOLE, os.O_RDWR | os.O_NOCTTY)
    try:
        done = tool.launch([SPARE_CONSOLE, "-r"], prefix=["setsid", "-w"])
        assert done.returncode == 0, done
        assert done.stdout.replace(b"\r\n", b"\n") == \
            (STARTED + "disk read error\n").encode(), done.stdout
        # Still a working terminal for whoever else holds it.
        assert os.write(holder, b"\r") == 1
    finally:
        os.close(holder)
