"""What the benchmark scripts share: the span, a cached scratch file, and
ravelmark's own figure read from what it prints."""

import contextlib
import os
import re
import subprocess
import tempfile

SPAN = 104857600
MIB = 1048576


class Failure(Exception):
    """A tool did not run as it should: the benchmark stops."""


def output_of(command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise Failure(f"{command[0]} exited {done.returncode}: {done.stderr}")
    return done.stdout, done.stderr


def ravelmark_command(tool, target, kib, test_type):
    return [tool, target, test_type, "-b", str(kib)]


def ravelmark(tool, target, kib, test_type):
    """The rate ravelmark printed, in MiB/s."""
    out, _ = output_of(ravelmark_command(tool, target, kib, test_type))
    match = re.search(r"^test completed, speed: ([0-9.]+) mb/s$", out, re.M)
    if not match:
        raise Failure(f"ravelmark {target} {test_type} -b {kib} printed {out!r}")
    return float(match.group(1))


@contextlib.contextmanager
def cached_file():
    """A 100 MiB file of random bytes, read once so that it is cached."""
    with tempfile.TemporaryDirectory(prefix="ravelmark-bench-") as scratch:
        path = os.path.join(scratch, "cached.img")
        with open(path, "wb") as f:
            for _ in range(SPAN // MIB):
                f.write(os.urandom(MIB))
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
        yield path
