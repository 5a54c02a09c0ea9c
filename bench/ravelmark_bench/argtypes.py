"""The command line's parser and its argument types: each bad value is one
line and exit status 2."""

import argparse
import math
import os
import sys

from .environment import from_caller
from .failures import Failure
from .text import one_line, shown
from .units import BLOCK_SIZES_KIB


class Parser(argparse.ArgumentParser):
    """argparse whose usage errors are one line and exit status 2."""

    def error(self, message):
        print(f"{self.prog}: {shown(one_line(message))} (see --help)",
              file=sys.stderr)
        sys.exit(2)


def positive(text):
    """An argparse type: a whole number of at least 1."""
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a whole number of at least 1")
    return int(text)


def block_sizes(text):
    """An argparse type: block sizes in KiB that ravelmark takes, sorted."""
    sizes = []
    for part in text.split(","):
        if not part.isdigit() or int(part) not in BLOCK_SIZES_KIB:
            raise argparse.ArgumentTypeError(
                f"{part!r} in {text!r} is not a block size ravelmark takes "
                "(KiB, a divisor of 102400: 1, 2, 4, 5, 8, ... 102400)")
        sizes.append(int(part))
    return sorted(set(sizes))


def caller_path(text):
    """An argparse type: a path as the caller meant it, made absolute."""
    try:
        return from_caller(text)
    except Failure as failure:
        raise argparse.ArgumentTypeError(str(failure))


def existing(text):
    """An argparse type: a path that exists, made absolute (ravelmark would
    read a relative name as a drive letter)."""
    path = caller_path(text)
    if not os.path.exists(path):
        raise argparse.ArgumentTypeError(f"{shown(text)!r} does not exist")
    return path


def seed(text):
    """An argparse type: a seed of the order of the passes, a whole number
    below 2**64."""
    if not text.isdigit() or int(text) >= 2 ** 64:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a whole number from 0 to {2 ** 64 - 1}")
    return int(text)


def _rate(text):
    """A finite rate in MiB/s above 0, or None where `text` is none."""
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) and value > 0 else None


def rate_or_saved(text):
    """An argparse type: a rate in MiB/s above 0 (a float), or else the
    path of a saved result that exists (a str, made absolute). What parses
    as a positive finite number is a rate: a file named so is ./100."""
    value = _rate(text)
    if value is not None:
        return value
    path = caller_path(text)
    if not os.path.exists(path):
        raise argparse.ArgumentTypeError(
            f"{shown(text)!r} is neither a rate in MiB/s above 0 nor a "
            "saved result that exists")
    return path
