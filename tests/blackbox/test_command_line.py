"""The command line, as its users type it: arguments in, one line out."""

import pytest

from rig import USAGE, device_message

BAD_SIZE = "invalid block size\n"
TOO_LONG = "device path is too long\n"
NO_Q = device_message("\\\\.\\q:")
BOTH = ("posix", "windows")


def row(case_id, args, expected, platforms=BOTH):
    """One command line and what it prints; `expected` is the same on every
    platform, or a dict of what each prints."""
    if not isinstance(expected, dict):
        expected = {platform: expected for platform in platforms}
    return pytest.param(args, expected, id=case_id,
                        marks=pytest.mark.platforms(*expected))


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
    row("upper-case type", ["q:", "-R", "-x", "512"], NO_Q),
    row("drive word", ["qdrive", "-RW", "-B", "512"], NO_Q),
]


@pytest.mark.parametrize("args,expected", ROWS)
def test_one_line(tool, args, expected):
    tool.expect(args, expected["windows" if tool.windows else "posix"])
