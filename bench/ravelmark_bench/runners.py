"""What measures one pass: ravelmark, dd and fio, each a Runner whose
figure is the tool's own rate in MiB/s."""

import collections
import functools
import json
import math
import re
import subprocess

from .children import child_group, output_of
from .failures import Failure
from .text import one_line, shown
from .units import MIB, SPAN


def ravelmark_command(tool, target, kib, test_type):
    return [tool, target, test_type, "-b", str(kib)]


def ravelmark(tool, target, kib, test_type):
    """The rate ravelmark printed, in MiB/s."""
    command = ravelmark_command(tool, target, kib, test_type)
    out, _ = output_of(command)
    match = re.search(r"^test completed, speed: ([0-9]+(\.[0-9]+)?) mb/s$",
                      out, re.M)
    # A rate past every float is no rate: the drift's logarithms and the
    # JSON take none.
    rate = float(match.group(1)) if match else math.inf
    if not math.isfinite(rate):
        raise Failure(f"{shown(' '.join(command))} printed "
                      f"{shown(one_line(out))!r}")
    return rate


STARTED_LINE = b"test started, please wait...\n"


def refusal_of(tool, target, kib, test_type):
    """What ravelmark says where it will not measure `target` at `kib` for
    `test_type` (its open, its checks of the target and its buffer), one
    line; None where it starts the test. It is ended as soon as it says
    so, early in its first block: a -rw start may have written that block
    back, the very bytes it read."""
    command = ravelmark_command(tool, target, kib, test_type)
    with child_group(command, stdin=subprocess.DEVNULL,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        first = child.stdout.readline()
        if first == STARTED_LINE:
            # What it would print next finds no reader, if it gets so far.
            child.stdout.close()
            return None
        out = first + child.stdout.read()
        err = child.stderr.read()
    said = one_line((out + err).decode("utf-8", "replace")) or \
        f"nothing, exit status {child.returncode}"
    return f"{shown(tool)} {test_type} does not measure {shown(target)}: " \
        f"{shown(said)}"


# What measures one pass: its name in the results, run(target, kib,
# test_type) giving the pass's rate in MiB/s, and applies(kib, test_type),
# whether it has a figure there at all (None: everywhere). Every measuring
# tool is one, so that one loop of rounds times them all alike.
Runner = collections.namedtuple("Runner", "name run applies",
                                defaults=(None,))


def ravelmark_runner(tool, name="ravelmark", applies=None):
    return Runner(name, functools.partial(ravelmark, tool), applies)


def dd(target, kib, test_type):
    """dd's rate over the span: its byte count over its seconds; -rw reads
    each block and writes it back at the same offset."""
    command = ["dd", f"if={target}", f"bs={kib * 1024}",
               f"count={SPAN // (kib * 1024)}"]
    command += [f"of={target}", "conv=notrunc"] if test_type == "-rw" \
        else ["of=/dev/null"]
    _, err = output_of(command)
    match = re.search(r"^(\d+) bytes .*copied, ([0-9.e+-]+) s", err, re.M)
    if not match:
        raise Failure(f"dd printed {shown(one_line(err))!r}")
    return int(match.group(1)) / float(match.group(2)) / MIB


def fio_read(target, kib, *options):
    """fio's read rate of one job over the target, in MiB/s. fio splits
    --filename at every ':' that is not written '\\:' (its list of files),
    so each one in the path is."""
    out, _ = output_of([
        "fio", "--name=compare",
        "--filename=" + target.replace(":", "\\:"), "--rw=read",
        f"--bs={kib * 1024}", *options, "--output-format=json"])
    try:
        # A name with a newline in it is written into the JSON as it is,
        # which a strict reader refuses.
        report = json.loads(out[out.index("{"):], strict=False)
        return report["jobs"][0]["read"]["bw_bytes"] / MIB
    except (ValueError, KeyError, IndexError, TypeError):
        raise Failure(f"fio printed {shown(one_line(out))[:200]!r}")


def fio(target, kib, test_type):
    """fio buffered, as ravelmark reads: psync, no O_DIRECT, the cache left
    as it is. Reads only."""
    return fio_read(target, kib, f"--size={SPAN}", "--ioengine=psync",
                    "--direct=0", "--invalidate=0")


def fio_direct(size, depth):
    """fio with O_DIRECT: what the device does for requests of one size
    (queue depth 1, psync) or at its ceiling (libaio, deep queue). Never
    writes (--readonly) and never reads past `size` (min(100 MiB, the
    target)). A runner's run."""
    def run(target, kib, test_type):
        return fio_read(target, kib, "--readonly", f"--size={size}",
                        "--direct=1",
                        f"--ioengine={'psync' if depth == 1 else 'libaio'}",
                        f"--iodepth={depth}")
    return run
