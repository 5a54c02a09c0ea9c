"""The command line, as its users type it: arguments in, one line out."""

import os
import re
import subprocess

import pytest

from ravelmark_bench.rig import Unavailable

from blackbox.rig import REFUSED, USAGE, device_message
from support.needs import needs_programs, needs_root

BAD_SIZE = "invalid block size\n"
TOO_LONG = "device path is too long\n"
NO_Q = device_message("\\\\.\\q:")
BOTH = ("posix", "windows")


def row(case_id, args, expected, platforms=BOTH, posix_error=""):
    """One command line and what it prints; `expected` is the same on every
    platform, or a dict of what each prints; `posix_error` what Linux prints
    on standard error."""
    if not isinstance(expected, dict):
        expected = {platform: expected for platform in platforms}
    return pytest.param(args, expected, posix_error, id=case_id,
                        marks=pytest.mark.platforms(*expected))


def drive_letter_line(name, letter, path=None):
    """What Linux says of a name read as a drive letter whose device could
    not be opened, with the file of that name when there is one."""
    line = f"{name} was read as the drive letter {letter}"
    if path is not None:
        line += f"; the file of that name is {path}"
    return line + "\n"


ROWS = [
    row("no arguments", [], USAGE),
    row("disk alone", ["c:"], USAGE),
    row("unknown type", ["c:", "-x"], USAGE),
    # The type is judged before the size.
    row("unknown type and bad size", ["c:", "-x", "-b", "3"], USAGE),
] + [
    row(f"size {count}", ["c:", "-r", "-b", count], BAD_SIZE)
    for count in ["1000", "3", "204800", "0", "abc", "-1024", "4194305",
                  "4294967297"]
] + [
    # What Windows' C runtime reads as a number, the Windows program takes:
    # full-width and Arabic-Indic digits, and Unicode's spaces before them.
    # POSIX arguments are bytes of any encoding, so there ASCII alone counts.
    row(f"size U+{ord(count[0]):04X}…", ["q:", "-r", "-b", count],
        {"windows": NO_Q, "posix": BAD_SIZE})
    for count in ["\uff15\uff11\uff12", "\u0665\u0661\u0662", "\u00a0512",
                  "\u3000512"]
] + [
    row("full-width 3", ["q:", "-r", "-b", "\uff13"], BAD_SIZE),
    row("path of 260", ["\\" + "a" * 259, "-rw"], TOO_LONG),
    row("path of 1001", ["\\" + "a" * 1000, "-r"], TOO_LONG),
    # Upper case, letter case as typed, a switch that is not -b ignored.
    row("upper-case type", ["q:", "-R", "-x", "512"], NO_Q,
        posix_error=drive_letter_line("'q:'", "'q'")),
    row("drive word", ["qdrive", "-RW", "-B", "512"], NO_Q,
        posix_error=drive_letter_line("'qdrive'", "'q'")),
]


@pytest.mark.parametrize("args,expected,posix_error", ROWS)
def test_one_line(tool, scratch, args, expected, posix_error):
    # In an empty directory, where no name is a file's.
    tool.expect(args, expected["windows" if tool.windows else "posix"],
                error=b"" if tool.windows else posix_error.encode(),
                cwd=scratch)


# On Linux a name that begins with neither / nor a backslash is read as a
# drive letter too. Where that device cannot be opened, standard output
# shows the device as for any other; a line on standard error says what
# the name was read as and gives the file of that name, if the current
# directory holds one, by its absolute path, quoted as a shell takes it
# back, so that no control character or stray byte reaches the terminal.
RELATIVE_NAMES = [
    pytest.param(b"scratch.img", "'scratch.img'", "'s'",
                 "'{dir}/scratch.img'", id="file present"),
    pytest.param(b"nothing.img", "'nothing.img'", "'n'", None,
                 id="no such file"),
    pytest.param(b"./scratch.img", "'./scratch.img'", "'.'",
                 "'{dir}/scratch.img'", id="dot slash"),
    pytest.param(b"sub/deeper.img", "'sub/deeper.img'", "'s'",
                 "'{dir}/sub/deeper.img'", id="in a subdirectory"),
    pytest.param(b"a\nb\x1bc.img", r"$'a\nb\033c.img'", "'a'",
                 r"$'{dir}/a\nb\033c.img'", id="newline and escape"),
    pytest.param(b"x\t\\y.img", r"$'x\t\\y.img'", "'x'",
                 r"$'{dir}/x\t\\y.img'", id="tab and backslash"),
    pytest.param(b"\xc3\xa9t\xc3\xa9.img", r"$'\303\251t\303\251.img'",
                 r"$'\303'", r"$'{dir}/\303\251t\303\251.img'",
                 id="beyond ASCII"),
    pytest.param(b"it's.img", r"'it'\''s.img'", "'i'", r"'{dir}/it'\''s.img'",
                 id="single quote"),
]


@pytest.mark.platforms("posix")
@pytest.mark.parametrize("name,shown,letter,file", RELATIVE_NAMES)
def test_relative_name_read_as_a_drive_letter(tool, scratch, name, shown,
                                              letter, file, test_type):
    # The expected lines hold the directory as it is.
    assert re.fullmatch(r"[!-&(-\[\]-~]+", scratch), scratch
    if file is not None:
        path = os.path.join(os.fsencode(scratch), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(4096))
    error = drive_letter_line(shown, letter,
                              file and file.format(dir=scratch))
    tool.expect([name, test_type], device_message(b"\\\\.\\" + name[:1] + b":"),
                error=error.encode(), cwd=scratch)


@pytest.mark.platforms("posix")
@needs_root
@needs_programs("chattr")
def test_relative_name_says_nothing_into_the_target(tool, scratch):
    # A file of the drive's own name, \\.\s: in the current directory, is the
    # target; append-only, it cannot be opened for the pass, but a shell can
    # point standard output or error at it. No line lands in it.
    target = os.path.join(scratch, "\\\\.\\s:")
    with open(target, "wb") as f:
        f.write(b"kept\n")
    if subprocess.run(["chattr", "+a", target]).returncode != 0:
        raise Unavailable(f"{scratch} has no append-only files")
    try:
        fd = os.open(target, os.O_WRONLY | os.O_APPEND)
        try:
            done = tool.launch(["scratch.img", "-r"], stderr=fd, cwd=scratch)
            assert done.stdout == device_message("\\\\.\\s:"), done
            done = tool.launch(["scratch.img", "-r"], stdout=fd, cwd=scratch)
            assert done.stderr == REFUSED, done
        finally:
            os.close(fd)
    finally:
        subprocess.run(["chattr", "-a", target], check=True)
    with open(target, "rb") as f:
        assert f.read() == b"kept\n"
