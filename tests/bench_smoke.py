#!/usr/bin/env python3
"""Runs the benchmark scripts in their shortest form and checks that they
produce their tables, CSV and charts; that on a device of known speed (a
loop device over a throttled nbd disk), a partition of it and the same
partition mounted, the comparison and a sweep show that speed at every
point, which they can only do if each pass's cached pages were dropped;
that hostile names are data, never code; that every bad input is one line
and a status and leaves earlier results alone; that signals clean up; and
that a sweep of a target it did not create refuses to rewrite it without
being asked.

A target that cannot be set up here makes the test report itself skipped
(exit 77); under CI, where every one can be, it fails. So does a missing
chart library (the CSV is still checked).

  bench_smoke.py --tool build/native/ravelmark
"""

import sys

# Bytecode of the module would be left in the source tree.
sys.dont_write_bytecode = True

import argparse  # noqa: E402
import concurrent.futures  # noqa: E402
import ctypes  # noqa: E402
import fcntl  # noqa: E402
import importlib.util  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from xml.sax.saxutils import escape  # noqa: E402

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench")
sys.path.insert(0, BENCH)
from ravelmark_rig import (Unavailable, configured_mib_s,  # noqa: E402
                           loop_device, nbd_disk, throttled_block_device)
from unavailable import skipped as report_skipped  # noqa: E402

SWEEP = os.path.join(BENCH, "sweep")
COMPARE = os.path.join(BENCH, "compare")
# 87.5 MiB/s: a 100 MiB pass lasts 1.14 s, so a clock that counts whole
# seconds (or runs slow) cannot give the configured figure.
RATE = "700M"
# How far a figure may stray from the configured rate.
TOLERANCE = 0.05
HAVE_CHARTS = importlib.util.find_spec("matplotlib") is not None
NO_CHARTS = "python3-matplotlib is not installed: the charts were not checked"

# Stands in for ravelmark where the figures must be known: records its
# arguments (hex of their bytes, one invocation a line) and prints the
# next rate of $FAKE_RATES, by how many times it ran before.
FAKE_TOOL = f"""#!{sys.executable}
import json, os, sys
log = os.environ["FAKE_LOG"]
with open(log, "a") as f:
    f.write(json.dumps([os.fsencode(a).hex() for a in sys.argv[1:]]) + "\\n")
with open(log) as f:
    count = len(f.readlines())
rates = os.environ.get("FAKE_RATES", "100").split(",")
print("test completed, speed: " + rates[(count - 1) % len(rates)] + " mb/s")
"""


def run(*command, cwd=None, env=None):
    done = subprocess.run([sys.executable, *command], capture_output=True,
                          stdin=subprocess.DEVNULL, cwd=cwd,
                          env=env and dict(os.environ, **env))
    return (done.returncode, done.stdout.decode(errors="replace"),
            done.stderr.decode(errors="replace"))


def near_configured(figure, what):
    configured = configured_mib_s(RATE)
    assert abs(figure / configured - 1) <= TOLERANCE, \
        f"{what}: {figure} MiB/s, configured {configured:.1f}"


def sweep_csv(directory):
    """The context (# lines) and the rows of a saved sweep."""
    with open(os.path.join(directory, "sweep.csv"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    context = {}
    for line in lines:
        if line.startswith("# "):
            key, _, value = line[2:].partition(": ")
            context[key] = json.loads(value)
    rows = [line.split(",") for line in lines if not line.startswith("#")]
    assert rows[0] == ["block_kib", "read_mib_s", "read_min", "read_max",
                       "read_write_mib_s", "read_write_min", "read_write_max",
                       "resident_kib"], rows[0]
    return context, rows[1:]


def fake_tool(scratch):
    path = os.path.join(scratch, "fake-ravelmark")
    with open(path, "w") as f:
        f.write(FAKE_TOOL)
    os.chmod(path, 0o755)
    return path


def fake_calls(log):
    with open(log) as f:
        return [[bytes.fromhex(a) for a in json.loads(line)] for line in f]


def check_compare(tool, skipped):
    status, out, err = run(COMPARE, "--tool", tool, "--runs", "1", "--sizes",
                           "64", "--targets", "file,nbd,loop", "--nbd-rate",
                           RATE)
    print(out)
    assert status == 0, err
    assert "row 1 of 6" in err and "file read 64 KiB: ravelmark" in err, err
    figure = r"[0-9]+\.[0-9]"
    for pattern in ["read", "read/write"]:
        row = re.search(rf"^\| file \| {pattern} \| 64 \| ({figure}) \| "
                        rf"({figure}) \|", out, re.M)
        assert row, pattern
        # Both read the cache through the same calls: a clock off by ten
        # either way shows, two busy cores do not.
        ratio = float(row.group(1)) / float(row.group(2))
        assert 0.25 <= ratio <= 4, f"file {pattern}: ravelmark/dd {ratio}"
    for target in ["nbd", "loop"]:
        gone = re.search(rf"^\| {target} \| skipped: ([^|]*)", out, re.M)
        if gone:
            skipped.append(f"{target}: {gone.group(1)}")
            continue
        row = re.search(rf"^\| {target} \| read \| 64 \| ({figure}+) \|", out,
                        re.M)
        assert row, f"no {target} read row"
        near_configured(float(row.group(1)), f"compare, {target}")


def check_compare_target(tool, scratch):
    """A user's file (8 MiB, so a fio that read or wrote past it would
    extend it) read beside fio, then rewritten with --yes; a 4096-byte-
    sector loop device over it, where O_DIRECT refuses 1 KiB blocks."""
    theirs = os.path.join(scratch, "compare-theirs.img")
    with open(theirs, "wb") as f:
        f.write(os.urandom(8 * 1048576))
    with open(theirs, "rb") as f:
        before = f.read()
    figure = r"[0-9]+\.[0-9]+"
    status, out, err = run(COMPARE, "--tool", tool, "--target", theirs,
                           "--sizes", "4", "--runs", "1")
    assert status == 0, out + err
    assert re.search(rf"^\| read \| 4 \| {figure} \| {figure} \| {figure} "
                     rf"\| {figure} \| {figure} \| {figure} \|  \|$", out,
                     re.M), out
    assert "| read/write |" not in out and "--yes" in out, out
    status, out, err = run(COMPARE, "--tool", tool, "--target", theirs,
                           "--sizes", "4", "--runs", "1", "--yes")
    assert status == 0, out + err
    assert re.search(rf"^\| read/write \| 4 \| {figure} \| {figure} \| "
                     rf"{figure} \|  \|  \|  \| {figure} \|$", out, re.M), out
    with open(theirs, "rb") as f:
        assert f.read() == before, "compare changed the target"
    with loop_device(theirs, ["--sector-size", "4096"]) as device:
        status, out, err = run(COMPARE, "--tool", tool, "--target", device,
                               "--sizes", "1,4", "--runs", "1")
    assert status == 0, out + err
    assert "| read | 1 | " in out and \
        "refused: not a multiple of the 4096-byte sector" in \
        re.search(r"^\| read \| 1 \|.*$", out, re.M).group(0), out
    assert re.search(rf"^\| read \| 4 \| {figure} \| {figure} \| {figure} "
                     rf"\| {figure} \|", out, re.M), out


def check_scratch_sweep(tool, scratch, skipped):
    out_dir = os.path.join(scratch, "scratch-sweep")
    status, out, err = run(SWEEP, "--tool", tool, "--runs", "1", "--out",
                           out_dir)
    assert status == 0, out + err
    assert "pass 78 of 78: -rw -b 102400 KiB" in err, err
    context, rows = sweep_csv(out_dir)
    assert [int(r[0]) for r in rows] == \
        [d for d in range(1, 102401) if 102400 % d == 0]
    assert context["runs"] == 1 and context["kind"] == "file", context
    if not HAVE_CHARTS:
        skipped.append(NO_CHARTS)
        return
    for chart in ["sweep.png", "sweep.svg"]:
        assert os.path.getsize(os.path.join(out_dir, chart)) > 1000, chart


def check_statistics(scratch):
    """Known figures through the stand-in tool: the median, min and max of
    each size over rounds that go over all sizes, and the spread warning."""
    tool = fake_tool(scratch)
    # One rate per invocation: in rounds over the sizes 4 and 64, each size
    # gets 100, 200, 400; run back to back, 4 would get 100, 100, 200.
    for rates, warned in [("100,100,200,200,400,400", True),
                          ("100,100,110,110,105,105", False)]:
        out_dir = os.path.join(scratch, f"statistics-{warned}")
        log = os.path.join(scratch, f"statistics-{warned}.log")
        status, out, err = run(SWEEP, "--tool", tool, "--runs", "3",
                               "--sizes", "64,4", "--read-only", "--target",
                               tool, "--out", out_dir,
                               env={"FAKE_LOG": log, "FAKE_RATES": rates})
        assert status == 0, out + err
        assert [call[-1] for call in fake_calls(log)] == \
            [b"4", b"64"] * 3, fake_calls(log)
        _, rows = sweep_csv(out_dir)
        low, high = rates.split(",")[0], max(rates.split(","), key=float)
        median = sorted(rates.split(",")[::2], key=float)[1]
        for row in rows:
            assert row[1:4] == [f"{float(v):.1f}" for v in
                                (median, low, high)], row
        assert ("warning:" in err and "rerun on a quiet machine" in err) \
            == warned, err


HOSTILE = [
    ("backquotes", "x`touch PWNED`y"),
    ("command substitution", "x$(touch PWNED)y"),
    ("single quotes", "x';system 'touch PWNED';'y"),
    ("double quotes", 'x";system "touch PWNED";"y'),
    ("newline", "x\nset output 'PWNED'\ny"),
    ("semicolon", "x; touch PWNED; y"),
    ("leading dash", "-x"),
    ("not UTF-8", os.fsdecode(b"x\xff\xfey")),
    ("markup", "$x^2$ costs <b>&amp;<i>"),
]


def check_hostile_names(scratch, skipped):
    """Each name as --target, --label and --out at once: nothing runs, the
    tool gets the target's bytes unchanged, and the CSV, the chart and the
    output show the name as typed (U+FFFD for bytes that are not UTF-8)."""
    tool = fake_tool(scratch)

    def one(case):
        what, name = case
        home = os.path.join(scratch, "hostile", what.replace(" ", "-"))
        os.makedirs(home)
        with open(os.path.join(home, name + ".img"), "wb") as f:
            f.write(b"\0" * 4096)
        log = os.path.join(home, "calls.log")
        done = subprocess.run(
            [sys.executable, SWEEP, "--tool", tool, "--read-only", "--runs",
             "1", "--sizes", "1024", f"--target={name}.img",
             f"--label={name}", f"--out={name}"],
            capture_output=True, cwd=home, stdin=subprocess.DEVNULL,
            env=dict(os.environ, FAKE_LOG=log))
        return what, name, home, log, done

    with concurrent.futures.ThreadPoolExecutor(len(HOSTILE)) as pool:
        results = list(pool.map(one, HOSTILE))
    for what, name, home, log, done in results:
        out = done.stdout.decode("utf-8")
        err = done.stderr.decode("utf-8", "replace")
        assert done.returncode == 0, f"{what}: {out}{err}"
        assert "Traceback" not in err, f"{what}: {err}"
        assert not os.path.exists(os.path.join(home, "PWNED")), what
        target = os.path.join(home, name + ".img")
        assert [call[0] for call in fake_calls(log)] == \
            [os.fsencode(target)], what
        typed = os.fsencode(name).decode("utf-8", "replace")
        assert os.fsencode(target).decode("utf-8", "replace") in out, \
            f"{what}: {out}"
        context, _ = sweep_csv(os.path.join(home, name))
        assert context["label"] == typed, f"{what}: {context}"
        assert context["target"] == \
            os.fsencode(target).decode("utf-8", "replace"), what
        if not HAVE_CHARTS:
            continue
        with open(os.path.join(home, name, "sweep.svg"),
                  encoding="utf-8") as f:
            # Drawn text, not the comments that repeat it.
            svg = re.sub(r"<!--.*?-->", "", f.read(), flags=re.S)
        for line in typed.split("\n"):
            assert escape(line, {'"': "&quot;", "'": "&apos;"}) in svg or \
                escape(line) in svg, f"{what}: {line!r} not in the chart"
    if not HAVE_CHARTS:
        skipped.append(NO_CHARTS)


def check_bad_input(tool, scratch):
    """One line on standard error and the status, from anywhere (here the
    root directory), and the earlier results left as they were."""
    results = os.path.join(scratch, "earlier")
    os.makedirs(results)
    for name in ["sweep.csv", "sweep.png", "sweep.svg"]:
        with open(os.path.join(results, name), "w") as f:
            f.write(f"earlier {name}\n")
    plain = os.path.join(scratch, "plain-file")
    with open(plain, "w") as f:
        f.write("not a sweep\n")
    out = ["--out", results]
    cases = [
        (SWEEP, ["--runs", "0"], 2),
        (SWEEP, ["--runs", "x"], 2),
        (SWEEP, ["--sizes", "x"], 2),
        (SWEEP, ["--sizes", "4,,64"], 2),
        (SWEEP, ["--sizes", "3"], 2),
        (SWEEP, ["--tool", os.path.join(scratch, "no-such-tool")], 2),
        (SWEEP, ["--target", os.path.join(scratch, "no-such-target")], 2),
        (SWEEP, ["--target", "no-such-relative-target"], 2),
        (SWEEP, ["--yes", "--read-only"], 2),
        (SWEEP, ["--overlay", plain, "--target", plain], 2),
        (SWEEP, ["--bogus"], 2),
        # Failures once running: the first pass fails; nothing is replaced.
        (SWEEP, ["--tool", "/bin/false", "--runs", "1", "--sizes", "4"] + out,
         1),
        (SWEEP, ["--tool", "/bin/echo", "--runs", "1", "--sizes", "4"] + out,
         1),
        (SWEEP, ["--tool", tool, "--runs", "1", "--sizes", "4", "--out",
                 os.path.join(plain, "under-a-file")], 1),
        (SWEEP, ["--overlay", plain] + out, 1),
        (SWEEP, ["--overlay", os.path.join(scratch, "no-such.csv")] + out, 1),
        (COMPARE, ["--sizes", "3"], 2),
        (COMPARE, ["--sizes", "4,,64"], 2),
        (COMPARE, ["--nbd-rate", "200MB"], 2),
        (COMPARE, ["--runs", "0"], 2),
        (COMPARE, ["--targets", "file,disk"], 2),
        (COMPARE, ["--tool", "no-such-tool"], 2),
    ]

    def one(case):
        script, arguments, _ = case
        return run(script, "--tool", tool, *arguments, cwd="/")

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(one, cases))
    for (script, arguments, wanted), (status, _, err) in zip(cases, outcomes):
        what = f"{os.path.basename(script)} {' '.join(arguments)}"
        assert status == wanted, f"{what}: exit {status}, {err}"
        # Progress lines aside.
        lines = [line for line in err.splitlines()
                 if not line.startswith("pass ")]
        assert len(lines) == 1 and "Traceback" not in err, f"{what}: {err}"
    assert sorted(os.listdir(results)) == \
        ["sweep.csv", "sweep.png", "sweep.svg"], os.listdir(results)
    for name in os.listdir(results):
        with open(os.path.join(results, name)) as f:
            assert f.read() == f"earlier {name}\n", name


def check_signals(tool, scratch):
    """Ctrl-C (to the whole process group), SIGTERM and SIGHUP mid-sweep: no
    traceback, 128 + the signal, the scratch file and the partial results
    gone, the earlier results in place."""
    def one(number):
        home = os.path.join(scratch, f"signal-{number}")
        temporary = os.path.join(home, "tmp")
        results = os.path.join(home, "results")
        os.makedirs(temporary)
        os.makedirs(results)
        with open(os.path.join(results, "sweep.csv"), "w") as f:
            f.write("earlier\n")
        sweep = subprocess.Popen(
            [sys.executable, SWEEP, "--tool", tool, "--runs", "5", "--out",
             results], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True, start_new_session=True,
            env=dict(os.environ, TMPDIR=temporary))
        err = ""
        for line in sweep.stderr:
            err += line
            if line.startswith("pass 3 of"):
                break
        if number == signal.SIGINT:
            os.killpg(sweep.pid, number)
        else:
            sweep.send_signal(number)
        err += sweep.stderr.read()
        status = sweep.wait(timeout=60)
        return number, status, err, temporary, results

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        outcomes = list(pool.map(one, [signal.SIGINT, signal.SIGTERM,
                                       signal.SIGHUP]))
    for number, status, err, temporary, results in outcomes:
        name = signal.Signals(number).name
        assert status == 128 + number, f"{name}: exit {status}, {err}"
        assert "Traceback" not in err and f"stopped by {name}" in err, err
        assert os.listdir(temporary) == [], f"{name}: {os.listdir(temporary)}"
        assert os.listdir(results) == ["sweep.csv"], os.listdir(results)
        with open(os.path.join(results, "sweep.csv")) as f:
            assert f.read() == "earlier\n", name


def check_overlay(scratch, skipped):
    """Two saved sweeps of known figures on one chart: one curve each,
    named by its label or else its target, the axis reaching the higher."""
    first = os.path.join(scratch, "overlay-a.csv")
    second = os.path.join(scratch, "overlay-b.csv")
    with open(first, "w") as f:
        f.write('# label: "disk A"\n# target: "/dev/a"\n'
                "block_kib,read_mib_s,read_min,read_max,read_write_mib_s,"
                "read_write_min,read_write_max,resident_kib\n"
                "4,900.0,800.0,1000.0,,,,\n1024,1000.0,990.0,1010.0,,,,\n")
    # Without spread columns and without a label.
    with open(second, "w") as f:
        f.write('# target: "/dev/b"\nblock_kib,read_mib_s,read_write_mib_s\n'
                "4,2900.0,1200.0\n1024,3100.0,1300.0\n")
    out_dir = os.path.join(scratch, "overlay")
    status, out, err = run(SWEEP, "--overlay", first, second, "--out", out_dir)
    if not HAVE_CHARTS:
        assert status == 1 and "matplotlib" in err, err
        skipped.append(NO_CHARTS)
        return
    assert status == 0, out + err
    assert os.listdir(out_dir) == ["overlay.png", "overlay.svg"] or \
        sorted(os.listdir(out_dir)) == ["overlay.png", "overlay.svg"]
    with open(os.path.join(out_dir, "overlay.svg")) as f:
        svg = f.read()
    for label in ["read (-r): disk A", "read (-r): /dev/b",
                  "read/write (-rw): /dev/b"]:
        assert label in svg, label
    assert "read/write (-rw): disk A" not in svg
    assert re.search(r">3000<", svg), "the axis does not reach 3000"


def check_refusal(tool, scratch):
    """Someone's own file: no terminal to ask on, so nothing is touched; the
    prompt gives the true number of rewrites."""
    theirs = os.path.join(scratch, "theirs.img")
    with open(theirs, "wb") as f:
        f.write(os.urandom(4096))
    before = os.stat(theirs)
    status, out, err = run(SWEEP, "--tool", tool, "--target", theirs,
                           "--sizes", "4,64", "--runs", "3", "--out", scratch)
    assert status == 1 and "--yes" in err, out + err
    assert "6 times over" in out, out
    after = os.stat(theirs)
    assert (after.st_mtime_ns, after.st_atime_ns) == \
        (before.st_mtime_ns, before.st_atime_ns), "the sweep touched it"


class BlkpgPartition(ctypes.Structure):
    _fields_ = [("start", ctypes.c_longlong), ("length", ctypes.c_longlong),
                ("pno", ctypes.c_int), ("devname", ctypes.c_char * 64),
                ("volname", ctypes.c_char * 64)]


class BlkpgArgument(ctypes.Structure):
    _fields_ = [("op", ctypes.c_int), ("flags", ctypes.c_int),
                ("datalen", ctypes.c_int), ("data", ctypes.c_void_p)]


BLKPG = 0x1269
BLKPG_ADD_PARTITION = 1


def add_partition(device, number, start_sector, sectors):
    """Adds partition `number` of `device` as addpart does, by the kernel's
    BLKPG call, which needs no partition table: Debian 13's util-linux no
    longer ships addpart."""
    partition = BlkpgPartition(start_sector * 512, sectors * 512, number,
                               b"", b"")
    argument = BlkpgArgument(BLKPG_ADD_PARTITION, 0, ctypes.sizeof(partition),
                             ctypes.addressof(partition))
    fd = os.open(device, os.O_RDONLY | os.O_CLOEXEC)
    try:
        fcntl.ioctl(fd, BLKPG, argument)
    finally:
        os.close(fd)


def check_device_sweep(tool, scratch, device, what, expect, sizes="1024"):
    out_dir = os.path.join(scratch, what.replace(" ", "-"))
    status, out, err = run(SWEEP, "--tool", tool, "--target", device,
                           "--read-only", "--sizes", sizes, "--runs", "1",
                           "--out", out_dir)
    print(out)
    assert status == 0, out + err
    assert "dropping the cached pages" in out, out
    assert "whole system's page cache" not in err, err
    context, rows = sweep_csv(out_dir)
    for row in rows:
        near_configured(float(row[1]), f"sweep of {what}, {row[0]} KiB")
    for key, value in expect.items():
        assert context.get(key) == value, f"{what}: {key}: {context}"
    assert context["target"] == device and context["runs"] == 1, context
    assert context["cache"] == "dropped before every pass", context
    return context, rows


def check_devices(tool, scratch):
    """A loop device over the throttled disk; a partition of such a device,
    first with its pages cached beforehand, then mounted with files written
    into it (its filesystem keeps some of the device's pages)."""
    with throttled_block_device(RATE) as device:
        context, _ = check_device_sweep(tool, scratch, device, "loop device",
                                        {"kind": "block device",
                                         "logical_block_size": "512"},
                                        sizes="4,64,1024")
        assert context["loop_backing_file"].endswith("/mnt/nbd"), context
        assert context["bytes"] == 128 * 1048576, context
    for program in ["mkfs.ext4", "mount"]:
        if shutil.which(program) is None:
            raise Unavailable(f"{program} is not installed")
    with nbd_disk(RATE) as path, loop_device(path, ["--partscan"]) as device:
        # The kernel here may read no partition table: the partition is
        # added by hand, 1 MiB into the disk, 120 MiB long.
        add_partition(device, 1, 2048, 245760)
        partition = device + "p1"
        for _ in range(100):
            if os.path.exists(partition):
                break
            time.sleep(0.05)
        subprocess.run(["dd", f"if={partition}", "of=/dev/null", "bs=1M",
                        "count=100", "status=none"], check=True)
        check_device_sweep(tool, scratch, partition, "partition",
                           {"kind": "partition", "bytes": 245760 * 512})
        subprocess.run(["mkfs.ext4", "-q", partition], check=True)
        mount = os.path.join(scratch, "mnt")
        os.mkdir(mount)
        subprocess.run(["mount", partition, mount], check=True)
        try:
            for number in range(4):
                with open(os.path.join(mount, f"f{number}"), "wb") as f:
                    f.write(os.urandom(1048576))
            os.sync()
            # After the first pass the filesystem's metadata holds a few
            # KiB of the span in the cache: let pass, and shown.
            _, rows = check_device_sweep(
                tool, scratch, partition, "mounted partition",
                {"kind": "partition", "mounted": "ext4"}, sizes="4,1024")
            assert 0 < int(rows[-1][-1]) <= 1024, rows
        finally:
            subprocess.run(["umount", mount], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    tool = os.path.abspath(parser.parse_args().tool)
    skipped = []

    check_compare(tool, skipped)
    with tempfile.TemporaryDirectory(prefix="ravelmark-smoke-") as scratch:
        check_scratch_sweep(tool, scratch, skipped)
        check_statistics(scratch)
        check_hostile_names(scratch, skipped)
        check_bad_input(tool, scratch)
        check_signals(tool, scratch)
        check_overlay(scratch, skipped)
        check_refusal(tool, scratch)
        try:
            check_compare_target(tool, scratch)
        except Unavailable as reason:
            skipped.append(f"compare --target on a device: {reason}")
        try:
            check_devices(tool, scratch)
        except Unavailable as reason:
            skipped.append(f"device sweeps: {reason}")

    if skipped:
        return report_skipped(sorted(set(skipped)))
    print("benchmark scripts ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())
