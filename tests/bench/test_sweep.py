"""The sweep: its statistics, its names, its bad inputs, its signals, its
refusal to rewrite, and the files it writes where someone else can write."""

import os
import pty
import re
import signal
import subprocess
from xml.sax.saxutils import escape

import pytest

from scripts import (HAVE_CHARTS, PYTHON, SWEEP, fake_calls, interrupt,
                     lines_besides_progress, run,
                     saved, started_alone)
from ravelmark_bench import BLOCK_SIZES_KIB, shown
from ravelmark_rig import Unavailable
from needs import needs_modules, needs_programs, needs_root


def test_scratch_sweep(tool, scratch):
    out_dir = os.path.join(scratch, "scratch-sweep")
    status, out, err = run(SWEEP, "--tool", tool, "--runs", "1", "--out",
                           out_dir)
    assert status == 0, out + err
    assert "pass 78 of 78: -rw -b 102400 KiB" in err, err
    document, rows = saved(out_dir)
    assert [int(r["block_kib"]) for r in rows] == BLOCK_SIZES_KIB
    assert document["runs"] == 1 and document["device"]["kind"] == "file"
    assert document["scratch_file"] is True and document["target"] is None
    if not HAVE_CHARTS:
        raise Unavailable("python3-matplotlib is not installed: the charts "
                          "were not checked")
    for chart in ["sweep.png", "sweep.svg"]:
        assert os.path.getsize(os.path.join(out_dir, chart)) > 1000, chart


@pytest.mark.parametrize("rates, warned", [
    # One rate per invocation: in rounds over the sizes 4 and 64, each size
    # gets 100, 200, 400; run back to back, 4 would get 100, 100, 200.
    ("100,100,200,200,400,400", True),
    ("100,100,110,110,105,105", False)])
def test_statistics(scratch, fake, rates, warned):
    """Known figures through the stand-in tool: the median, min and max of
    each size over rounds that go over all sizes, every run in the JSON,
    and the spread warning."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    status, out, err = run(SWEEP, "--tool", tool, "--runs", "3", "--sizes",
                           "64,4", "--read-only", "--target", tool, "--out",
                           out_dir, env={"FAKE_LOG": log, "FAKE_RATES": rates})
    assert status == 0, out + err
    assert [call[-1] for call in fake_calls(log)] == [b"4", b"64"] * 3
    document, rows = saved(out_dir)
    values = [float(v) for v in rates.split(",")]
    low, high = values[0], max(values)
    median = sorted(values[::2])[1]
    for row in rows:
        assert [row["read_mib_s"], row["read_min"], row["read_max"]] == \
            [f"{v:.1f}" for v in (median, low, high)], row
        assert row["read_write_mib_s"] == "", row
    for point in document["points"]:
        assert point["read"]["every_run"] == values[::2], point
        assert point["read_write"] is None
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
    ("comma and formula", "r,=2+3,"),
    ("terminal title", "x\x1b]0;PWNED\x07y"),
    ("terminal clear", "x\x1b[2Jy"),
    ("line separators", "x\u2028y\u2029z\x85w"),
    ("trailing space", "x "),
]


@pytest.mark.parametrize("name", [n for _, n in HOSTILE],
                         ids=[what for what, _ in HOSTILE])
def test_hostile_names(scratch, fake, name):
    """Each name as --target, --label and --out at once: nothing runs, the
    tool gets the target's bytes unchanged, the JSON holds the name as
    typed (U+FFFD for bytes that are not UTF-8), the CSV only numbers, and
    the output and the chart show it with control characters escaped."""
    tool, log = fake
    home = os.path.join(scratch, "home")
    os.makedirs(home)
    with open(os.path.join(home, name + ".img"), "wb") as f:
        f.write(b"\0" * 4096)
    done = subprocess.run(
        [PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "1",
         "--sizes", "1024", f"--target={name}.img", f"--label={name}",
         f"--out={name}"],
        capture_output=True, cwd=home, stdin=subprocess.DEVNULL,
        env=dict(os.environ, FAKE_LOG=log))
    out = done.stdout.decode("utf-8")
    err = done.stderr.decode("utf-8", "replace")
    assert done.returncode == 0, out + err
    assert "Traceback" not in err, err
    assert not os.path.exists(os.path.join(home, "PWNED"))
    target = os.path.join(home, name + ".img")
    assert [call[0] for call in fake_calls(log)] == [os.fsencode(target)]
    typed = os.fsencode(name).decode("utf-8", "replace")
    assert shown(target) in out, out
    for stream in (done.stdout, done.stderr):
        assert not re.search(rb"[\x00-\x08\x0b-\x1f\x7f]", stream), stream
        assert not re.search("[\u2028\u2029\x85]",
                             stream.decode("utf-8", "replace")), stream
    document, rows = saved(os.path.join(home, name))
    assert document["label"] == typed, document
    assert document["target"] == os.fsencode(target).decode("utf-8",
                                                            "replace")
    assert [row["block_kib"] for row in rows] == ["1024"], rows
    if not HAVE_CHARTS:
        raise Unavailable("python3-matplotlib is not installed: the chart "
                          "was not checked")
    with open(os.path.join(home, name, "sweep.svg"), encoding="utf-8") as f:
        # Drawn text, not the comments that repeat it.
        svg = re.sub(r"<!--.*?-->", "", f.read(), flags=re.S)
    assert "\x1b" not in svg and "\u2028" not in svg
    for line in shown(typed).split("\n"):
        assert escape(line, {'"': "&quot;", "'": "&apos;"}) in svg or \
            escape(line) in svg, f"{line!r} not in the chart"


@pytest.fixture
def earlier(scratch):
    """A results directory holding earlier results that must stay."""
    results = os.path.join(scratch, "earlier")
    os.makedirs(results)
    for name in ["sweep.csv", "sweep.json", "sweep.png", "sweep.svg"]:
        with open(os.path.join(results, name), "w") as f:
            f.write(f"earlier {name}\n")
    yield results
    assert sorted(os.listdir(results)) == \
        ["sweep.csv", "sweep.json", "sweep.png", "sweep.svg"]
    for name in os.listdir(results):
        with open(os.path.join(results, name)) as f:
            assert f.read() == f"earlier {name}\n", name


BAD_SWEEPS = [
    (["--runs", "0"], 2),
    (["--runs", "x"], 2),
    (["--sizes", "x"], 2),
    (["--sizes", "4,,64"], 2),
    (["--sizes", "3"], 2),
    (["--tool", "{scratch}/no-such-tool"], 2),
    (["--target", "{scratch}/no-such-target"], 2),
    (["--target", "no-such-relative-target"], 2),
    (["--yes", "--read-only"], 2),
    (["--overlay", "{plain}", "--target", "{plain}"], 2),
    (["--bogus"], 2),
    # Failures once running: the first pass fails; nothing is replaced.
    (["--tool", "/bin/false", "--runs", "1", "--sizes", "4", "--out",
      "{earlier}"], 1),
    (["--tool", "/bin/echo", "--runs", "1", "--sizes", "4", "--out",
      "{earlier}"], 1),
    (["--runs", "1", "--sizes", "4", "--out", "{plain}/under-a-file"], 1),
    (["--overlay", "{plain}", "--out", "{earlier}"], 1),
    (["--overlay", "{scratch}/no-such.csv", "--out", "{earlier}"], 1),
]


@pytest.mark.parametrize("arguments, wanted", BAD_SWEEPS,
                         ids=[" ".join(a) for a, _ in BAD_SWEEPS])
def test_bad_input(tool, scratch, earlier, arguments, wanted):
    """One line on standard error and the status, from anywhere (here the
    root directory), and the earlier results left as they were."""
    plain = os.path.join(scratch, "plain-file")
    with open(plain, "w") as f:
        f.write("not a sweep\n")
    arguments = [a.format(scratch=scratch, plain=plain, earlier=earlier)
                 for a in arguments]
    # --overlay measures nothing, so takes no --tool.
    chosen = [] if "--overlay" in arguments else ["--tool", tool]
    status, _, err = run(SWEEP, *chosen, *arguments, cwd="/")
    assert status == wanted, f"exit {status}, {err}"
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and "Traceback" not in err, err


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM,
                                    signal.SIGHUP],
                         ids=lambda n: signal.Signals(n).name)
@pytest.mark.parametrize("when", ["pass 3", "start"])
def test_signals(tool, scratch, number, when):
    """Ctrl-C (to the whole process group), SIGTERM and SIGHUP mid-sweep
    and while the scratch file is made: no traceback, 128 + the signal, the
    scratch file and the partial results gone, the earlier results in
    place."""
    temporary = os.path.join(scratch, "tmp")
    results = os.path.join(scratch, "results")
    os.makedirs(temporary)
    os.makedirs(results)
    with open(os.path.join(results, "sweep.csv"), "w") as f:
        f.write("earlier\n")
    sweep = started_alone(
        [SWEEP, "--tool", tool, "--runs", "5", "--out", results], temporary)
    # At "start" the scratch directory is there, its file not yet whole.
    err = interrupt(sweep, number, temporary, None if when == "start" else
                    lambda line: line.startswith("pass 3 of"))
    status = sweep.wait(timeout=60)
    name = signal.Signals(number).name
    assert status == 128 + number, f"{name}: exit {status}, {err}"
    assert "Traceback" not in err and f"stopped by {name}" in err, err
    assert os.listdir(temporary) == [], os.listdir(temporary)
    assert os.listdir(results) == ["sweep.csv"], os.listdir(results)
    with open(os.path.join(results, "sweep.csv")) as f:
        assert f.read() == "earlier\n"


@pytest.mark.parametrize("sizes, runs, said", [("4,64", "3", "6 times over"),
                                               ("4", "1", "once over")])
def test_refusal(tool, scratch, sizes, runs, said):
    """Someone's own file: no terminal to ask on, so nothing is touched; the
    question gives the true number of rewrites, on standard error."""
    theirs = os.path.join(scratch, "theirs.img")
    with open(theirs, "wb") as f:
        f.write(os.urandom(4096))
    before = os.stat(theirs)
    status, out, err = run(SWEEP, "--tool", tool, "--target", theirs,
                           "--sizes", sizes, "--runs", runs, "--out", scratch)
    assert status == 1 and "--yes" in err, out + err
    assert said in err and out == "", out + err
    after = os.stat(theirs)
    assert (after.st_mtime_ns, after.st_atime_ns) == \
        (before.st_mtime_ns, before.st_atime_ns), "the sweep touched it"


def test_end_of_input_at_the_question_is_no(scratch, fake):
    """Ctrl-D at "Go on?" on a terminal, standard output to a file: the
    question is on the terminal, the answer no, the target untouched."""
    tool, log = fake
    theirs = os.path.join(scratch, "theirs.img")
    with open(theirs, "wb") as f:
        f.write(os.urandom(4096))
    master, slave = pty.openpty()
    with open(os.path.join(scratch, "log"), "w+b") as stdout:
        sweep = subprocess.Popen(
            [PYTHON, SWEEP, "--tool", tool, "--target", theirs, "--sizes", "4",
             "--runs", "1", "--out", scratch], stdin=slave, stdout=stdout,
            stderr=slave, env=dict(os.environ, FAKE_LOG=log))
        os.close(slave)
        terminal = b""
        while b"Go on?" not in terminal:
            terminal += os.read(master, 1024)
        os.write(master, b"\x04")
        status = sweep.wait(timeout=30)
        try:
            while True:
                terminal += os.read(master, 1024)
        except OSError:
            pass
        os.close(master)
        stdout.seek(0)
        logged = stdout.read()
    assert status == 1, terminal
    assert b"nobody said yes" in terminal and b"Go on?" not in logged
    assert not os.path.exists(log), "the tool ran"


def test_closed_standard_output_keeps_the_results(scratch, fake):
    """A reader that goes away (`| head`) costs the report, not the results:
    the CSV and JSON are written whole and one line says what failed."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    reader, writer = os.pipe()
    os.close(reader)
    try:
        done = subprocess.run(
            [PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "1",
             "--sizes", "4,64", "--target", tool, "--out", out_dir],
            stdin=subprocess.DEVNULL, stdout=writer, stderr=subprocess.PIPE,
            env=dict(os.environ, FAKE_LOG=log), text=True)
    finally:
        os.close(writer)
    assert done.returncode == 1, done.stderr
    lines = lines_besides_progress(done.stderr)
    assert len(lines) == 1 and "standard output" in lines[0], done.stderr
    _, rows = saved(out_dir)
    assert [row["block_kib"] for row in rows] == ["4", "64"]


@needs_modules("matplotlib")
def test_chart_that_cannot_be_drawn_keeps_the_results(scratch, fake):
    """A label matplotlib cannot draw: the CSV and JSON stay, one line says
    the chart failed, no older chart is left to contradict them."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    os.makedirs(out_dir)
    for name in ["sweep.png", "sweep.svg"]:
        with open(os.path.join(out_dir, name), "w") as f:
            f.write("older\n")
    status, _, err = run(SWEEP, "--tool", tool, "--read-only", "--runs", "1",
                         "--sizes", "4,64", "--target", tool, "--label",
                         "x" * 10000, "--out", out_dir,
                         env={"FAKE_LOG": log})
    assert status == 1, err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and "cannot draw the chart" in lines[0], err
    document, rows = saved(out_dir)
    assert document["label"] == "x" * 10000 and len(rows) == 2
    assert sorted(os.listdir(out_dir)) == ["sweep.csv", "sweep.json"]


NOBODY = 65534


@needs_root
@needs_programs("strace")
def test_planted_links_are_never_followed(scratch, fake):
    """Root sweeps into a directory an ordinary user owns, and that user
    plants links to a file of root's at every name the sweep could use:
    the file stays as it was, the final names are the sweep's own files
    (a link there is replaced), readable by the directory's owner, and no
    file is created there without O_EXCL."""
    tool, log = fake
    victim = os.path.join(scratch, "victim")
    with open(victim, "w") as f:
        f.write("root's own\n")
    os.chmod(scratch, 0o755)
    out_dir = os.path.join(scratch, "theirs")
    os.mkdir(out_dir)
    os.chown(out_dir, NOBODY, NOBODY)
    for name in ["sweep.csv", "sweep.json", "sweep.png", "sweep.svg"]:
        os.symlink(victim, os.path.join(out_dir, name))
    trace = os.path.join(scratch, "trace")
    done = subprocess.run(
        ["strace", "-f", "-y", "-qq", "-e", "trace=openat,open,creat", "-o",
         trace, PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "1",
         "--sizes", "4,64", "--target", tool, "--out", out_dir],
        capture_output=True, text=True, stdin=subprocess.DEVNULL,
        env=dict(os.environ, FAKE_LOG=log, FAKE_PLANT=victim,
                 FAKE_OUT=out_dir))
    assert done.returncode == 0, done.stdout + done.stderr
    with open(victim) as f:
        assert f.read() == "root's own\n"
    names = ["sweep.csv", "sweep.json"] + (["sweep.png", "sweep.svg"]
                                           if HAVE_CHARTS else [])
    for name in names:
        path = os.path.join(out_dir, name)
        assert not os.path.islink(path), name
        mode = os.stat(path).st_mode & 0o777
        assert mode & 0o044 == 0o044 and not mode & 0o022, (name, oct(mode))
    creating = []
    with open(trace) as f:
        for line in f:
            match = re.search(r'open(?:at)?\((?:(\d+|AT_FDCWD)<([^>]*)>, )?'
                              r'"([^"]*)", ([A-Z_|]+)', line)
            if not match or "O_CREAT" not in match.group(4):
                continue
            path = os.path.join(match.group(2) or "", match.group(3))
            if path.startswith(out_dir) and "O_EXCL" not in match.group(4):
                creating.append(line.strip())
    assert creating == [], creating
