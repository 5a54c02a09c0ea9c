"""What the Windows program alone shows: paths beyond ASCII on a console and
redirected, and cmd's redirection into the target."""

import contextlib
import os
import re
import shlex
import subprocess

import pytest

from ravelmark_bench.rig import nbd_file

from blackbox.rig import (COMPLETED, REFUSED, STARTED, USAGE, device_message,
                          digest, file_data, rest_of_the_output, start_pass,
                          wine_prefix, windows_path)
from support import MIB
from support.files import RANDOM, filled, new_directory
from support.needs import needs_nbd_disk, needs_programs


# Latin-1, Cyrillic, CJK, and a character beyond the Basic Multilingual
# Plane, which Windows holds as a surrogate pair.
NAMES_BEYOND_ASCII = ["caf\u00e9.img", "\u0444\u0430\u0439\u043b.img",
                      "\u65e5\u672c.img", "\U0001F600x.img"]


@pytest.mark.platforms("windows")
def test_paths_beyond_ascii_print_whole_lines_when_piped(tool, scratch):
    # Redirected output is in the console's output code page, the OEM one
    # where there is no console: 437 in the C.UTF-8 locale Wine runs in here.
    for name in NAMES_BEYOND_ASCII:
        path = tool.path(os.path.join(scratch, name))
        tool.expect([path, "-r"], device_message(
            path.encode("cp437", errors="replace")))
    # The path the user typed is the path that is opened.
    image = os.path.join(scratch, NAMES_BEYOND_ASCII[1])
    filled(image, MIB, RANDOM)
    tool.expect_completed([tool.path(image), "-rw"])


ANSI_CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def on_a_terminal(tool, args, timeout=600):
    """What the tool shows on a terminal, which Wine makes its console,
    without the cursor controls of Wine's console; line ends as sent."""
    # Wide enough that Wine's console wraps no line, however long the path.
    command = "stty cols 1000 rows 50; exec " + shlex.join(tool.command +
                                                          list(args))
    for _ in range(2):
        done = subprocess.run(["script", "-qec", command, "/dev/null"],
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout,
                              env=dict(os.environ, **tool.locale))
        if done.returncode == 0 and done.stdout:
            break
    assert done.returncode == 0, (args, done)
    # The terminal adds its own CR before each line feed.
    return ANSI_CONTROL.sub(b"", done.stdout).replace(b"\r\r\n", b"\r\n")


@pytest.mark.platforms("windows")
@needs_programs("script")
def test_paths_beyond_ascii_show_exactly_on_a_terminal(tool, scratch):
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


@pytest.mark.platforms("windows")
def test_stdout_into_the_target_file_through_cmd(tool, scratch):
    # A POSIX shell's descriptor reaches the program as a handle Wine cannot
    # identify; cmd's redirection is one it can, as on Windows.
    image = os.path.join(scratch, "s.img")
    filled(image, MIB, RANDOM)
    data = file_data(image)
    before = data()
    program = windows_path(tool.command[-1])
    target = windows_path(image)
    # Both test types, and command lines that print one message.
    for arguments in ["-r", "-rw", "-r -b 3", "-x"]:
        for redirection, stderr_too in [(f">> {target}", False),
                                        (f">> {target} 2>&1", True)]:
            line = f"{program} \\\\?\\{target} {arguments} {redirection}"
            done = subprocess.run(tool.command[:-1] + ["cmd", "/c", line],
                                  stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=120,
                                  env=dict(os.environ, **tool.locale))
            assert done.returncode == 0, (line, done)
            if not stderr_too:
                assert done.stderr.replace(b"\r\n", b"\n") == REFUSED, \
                    (line, done.stderr)
            assert data() == before, f"{line} changed the target"


# A console and a serial port deliver what a person types or the peer sends,
# and wait for it: they are never read.

@contextlib.contextmanager
def serial_ports(*names):
    """Wine's serial ports `names` (com1, ...) as the terminal side of a
    pseudo-terminal that nobody writes to: a line with a silent peer. Each
    port's own mapping is put back afterwards."""
    master, slave = os.openpty()
    terminal = os.ttyname(slave)
    dosdevices = os.path.join(wine_prefix(), "dosdevices")
    kept = {}
    try:
        for name in names:
            link = os.path.join(dosdevices, name)
            if os.path.lexists(link):
                kept[link] = os.readlink(link)
                os.unlink(link)
            os.symlink(terminal, link)
        yield
    finally:
        for name in names:
            link = os.path.join(dosdevices, name)
            if os.path.lexists(link):
                os.unlink(link)
            if link in kept:
                os.symlink(kept[link], link)
        os.close(master)
        os.close(slave)


@pytest.mark.platforms("windows")
def test_serial_port_is_a_read_error(tool, scratch, test_type):
    # A file name that Windows reserves opens the port whatever its
    # directory and extension; AUX is COM1.
    reserved = os.path.join(scratch, "com9.img")
    open(reserved, "wb").close()
    with serial_ports("com1", "com9"):
        for target in ["\\\\.\\COM9", "\\COM9", "\\AUX",
                       tool.path(reserved)]:
            tool.expect([target, test_type], STARTED + "disk read error\n",
                        timeout=60)
    assert os.path.getsize(reserved) == 0


@pytest.mark.platforms("windows")
@needs_programs("script")
def test_console_is_a_read_error(tool, scratch):
    shown = on_a_terminal(tool, ["\\CONIN$", "-r"], timeout=60)
    assert shown == (STARTED + "disk read error\n").replace(
        "\n", "\r\n").encode(), shown


# A file that another program has open for writing is in use: a write-back
# pass opens a file sharing reading only, so that it fails there, and so
# that nobody opens the file for writing while the pass runs. (A volume or a
# drive keeps both sharing flags; Wine does not apply share modes to the
# block device behind a drive letter, so that shows only on Windows.)

@contextlib.contextmanager
def held_by_another_program(tool, holder, target):
    """`target` held open for writing, with reading and writing shared, by
    another Windows program in the tool's Wine prefix, for the block."""
    run = subprocess.Popen(tool.command[:-1] + [holder, target],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL,
                           env=dict(os.environ, **tool.locale))
    try:
        first = run.stdout.readline()
        assert first == b"held\r\n", (target, first)
        yield
    finally:
        # Its standard input ends, and it lets go.
        run.stdin.close()
        try:
            run.wait(timeout=120)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
            run.stdout.close()
    assert run.returncode == 0, run


@pytest.mark.platforms("windows")
def test_file_held_for_writing_by_another_program(tool, holder, scratch):
    image = os.path.join(scratch, "f.img")
    filled(image, 4 * MIB, RANDOM)
    data = file_data(image)
    before = data()
    target = tool.path(image)
    with held_by_another_program(tool, holder, target):
        tool.expect([target, "-rw"], device_message(target))
        tool.expect_completed([target, "-r"])
    assert data() == before
    # Once the other program has let go, the file is the pass's again.
    tool.expect_completed([target, "-rw"])
    assert data() == before


@pytest.mark.platforms("windows")
@needs_nbd_disk
def test_no_program_opens_the_file_for_writing_during_a_write_back_pass(
        tool, holder, scratch):
    image = os.path.join(scratch, "disk.img")
    filled(image, 16 * MIB, RANDOM)
    before = digest(image)
    # 8 MB/s: a pass of about two seconds each way.
    with nbd_file(["--filter=rate", "file", image, "rate=64M",
                   "burstiness=0.01"], new_directory(scratch, "nbd-slow")) \
            as (path, _):
        target = tool.path(path)
        run = start_pass(tool, [target, "-rw"])
        try:
            other = subprocess.run(tool.command[:-1] + [holder, target],
                                   stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120,
                                   env=dict(os.environ, **tool.locale))
        finally:
            out = rest_of_the_output(run)
    # ERROR_SHARING_VIOLATION.
    assert other.stdout == b"failed 32\r\n", other
    assert COMPLETED.fullmatch(out), out
    assert digest(image) == before
