"""What the sweep is given and refuses: bad options and rates, names that
would be read as code or shown raw, its refusal to rewrite someone's file,
and the links, environment and directories of others it neither follows,
reads nor writes."""

import contextlib
import json
import os
import pty
import re
import shutil
import subprocess
import time
from xml.sax.saxutils import escape

import pytest

from ravelmark_bench.rig import Unavailable
from ravelmark_bench.text import shown

from bench.scripts import (COMPARE, HAVE_CHARTS, PYTHON, SWEEP, fake_calls,
                           fake_starts, install_sweep, lines_besides_progress,
                           run, saved)
from support import MIB
from support.files import RANDOM, filled
from support.mounts import tmpfs
from support.needs import (needs_devices, needs_modules, needs_programs,
                           needs_root)
from support.programs import sh


NOBODY = 65534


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


@contextlib.contextmanager
def fuse_view(scratch, subtype):
    """A FUSE view (bindfs) of a directory holding a 100 MiB file of data,
    its filesystem type fuse.`subtype`, as its mounter chose: the file's
    path in it."""
    source, view = (os.path.join(scratch, name) for name in ("src", "view"))
    os.mkdir(source)
    os.mkdir(view)
    filled(os.path.join(source, "data"), 100 * MIB, RANDOM)
    daemon = subprocess.Popen(["bindfs", "-f", "-o", f"subtype={subtype}",
                               source, view], stdin=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.ismount(view):
                break
            time.sleep(0.05)
        assert os.path.ismount(view), "bindfs did not mount"
        yield os.path.join(view, "data")
    finally:
        if os.path.ismount(view):
            sh("umount", view)
        daemon.wait(timeout=60)


@needs_root
@needs_programs("bindfs", "umount")
@needs_devices("/dev/fuse")
@pytest.mark.parametrize("subtype", ["x\x1b]0;PWNED\x07y", "x\u2028y"],
                         ids=["terminal title", "line separator"])
def test_a_filesystem_type_is_shown_escaped(scratch, fake, subtype):
    """A file on a FUSE filesystem whose type its mounter named with a
    terminal's control sequence: the verdict's line names the type with
    its control characters escaped."""
    tool, log = fake
    with fuse_view(scratch, subtype) as target:
        done = subprocess.run(
            [PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "1",
             "--sizes", "4", "--target", target, "--out",
             os.path.join(scratch, "out")], capture_output=True,
            stdin=subprocess.DEVNULL, env=dict(os.environ, FAKE_LOG=log))
    out = done.stdout.decode("utf-8")
    assert done.returncode == 0, out + done.stderr.decode()
    assert f"(fuse.{shown(subtype)})" in out, out
    for stream in (done.stdout, done.stderr):
        assert not re.search(rb"[\x00-\x08\x0b-\x1f\x7f]", stream), stream
        assert "\u2028" not in stream.decode("utf-8", "replace"), stream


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
    (["--overlay", "{plain}", "--expect", "100"], 2),
    (["--overlay", "{plain}", "--seed", "7"], 2),
    (["--seed", "-1"], 2),
    (["--seed", "x"], 2),
    (["--seed", str(2 ** 64)], 2),
    (["--expect", "0"], 2),
    (["--expect", "-5"], 2),
    (["--expect", "nan"], 2),
    (["--expect", "inf"], 2),
    (["--expect", "fast"], 2),
    (["--expect", "{scratch}/no-such.csv"], 2),
    # A saved result that is none: refused before anything is measured.
    (["--expect", "{plain}", "--runs", "1", "--sizes", "4", "--out",
      "{earlier}"], 1),
    (["--bogus"], 2),
    # Failures once running: the first pass fails; nothing is replaced.
    (["--tool", "/bin/false", "--runs", "1", "--sizes", "4", "--out",
      "{earlier}"], 1),
    (["--tool", "/bin/echo", "--runs", "1", "--sizes", "4", "--out",
      "{earlier}"], 1),
    (["--runs", "1", "--sizes", "4", "--out", "{plain}/under-a-file"], 1),
    (["--overlay", "{plain}", "--out", "{earlier}"], 1),
    (["--overlay", "{scratch}/no-such.csv", "--out", "{earlier}"], 1),
    (["--overlay", "{scratch}", "--out", "{earlier}"], 1),
    (["--runs", "1", "--sizes", "4", "--out", "/dev/null"], 1),
    (["--runs", "1", "--sizes", "4", "--out", "{scratch}/fifo"], 1),
]


@pytest.mark.parametrize("arguments, wanted", BAD_SWEEPS,
                         ids=[" ".join(a) for a, _ in BAD_SWEEPS])
def test_bad_input(tool, scratch, earlier, arguments, wanted):
    """One line on standard error and the status, from anywhere (here the
    root directory), and the earlier results left as they were."""
    plain = os.path.join(scratch, "plain-file")
    with open(plain, "w") as f:
        f.write("not a sweep\n")
    os.mkfifo(os.path.join(scratch, "fifo"))
    arguments = [a.format(scratch=scratch, plain=plain, earlier=earlier)
                 for a in arguments]
    # --overlay measures nothing, so takes no --tool.
    chosen = [] if "--overlay" in arguments else ["--tool", tool]
    status, _, err = run(SWEEP, *chosen, *arguments, cwd="/")
    assert status == wanted, f"exit {status}, {err}"
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and "Traceback" not in err, err
    # Said in words, never as Python's exception ("[Errno 21] ...: 3").
    assert "[Errno" not in err, err


@pytest.mark.parametrize("printed", [".", "1.2.3", "1" + "0" * 400],
                         ids=["a dot", "two dots", "past every float"])
def test_a_rate_that_is_no_number(scratch, fake, earlier, printed):
    """A tool whose speed line holds no finite number: one line that says
    what it printed, exit 1, no fault of the sweep's own, the earlier
    results kept."""
    tool, log = fake
    status, _, err = run(SWEEP, "--tool", tool, "--runs", "2", "--sizes",
                         "4,64", "--out", earlier,
                         env={"FAKE_LOG": log, "FAKE_RATES": printed})
    assert status == 1, err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and "printed" in lines[0] and \
        "internal error" not in err and "Traceback" not in err, err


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


@contextlib.contextmanager
def read_only_tmpfs_file(scratch):
    """A file of data on a tmpfs mounted read-only once it is written: the
    tool's -rw open fails there (EROFS), its -r open does not."""
    directory = os.path.join(scratch, "ro")
    with tmpfs(directory, "8m"):
        target = filled(os.path.join(directory, "t.img"), 4 * MIB, RANDOM)
        sh("mount", "-o", "remount,ro", directory)
        yield target


@contextlib.contextmanager
def kernel_file(scratch):
    yield "/proc/cpuinfo"


# (The script, how the target is made, the options beyond it, the test type
# the tool refuses it for.) The sweep reads the whole span for its verdict
# before the first pass; the tool's own refusal comes first.
REFUSED_BY_THE_TOOL = [
    ("sweep", read_only_tmpfs_file, ["--yes"], "-rw"),
    ("compare", read_only_tmpfs_file, ["--yes"], "-rw"),
    ("sweep", kernel_file, ["--read-only"], "-r"),
]


@needs_root
@pytest.mark.parametrize(
    "script, made, more, test_type", REFUSED_BY_THE_TOOL,
    ids=["sweep, -rw on a read-only mount", "compare, -rw on a read-only "
         "mount", "sweep, a kernel interface file"])
def test_what_the_tool_refuses_is_refused_first(tool, scratch, script, made,
                                                more, test_type):
    """A target the tool will not open (or checks and refuses): one line,
    the tool's own words in it, exit 1, before the verdict's line or any
    pass; nothing written to --out."""
    out_dir = os.path.join(scratch, "out")
    with made(scratch) as target:
        status, out, err = run(SWEEP if script == "sweep" else COMPARE,
                               "--tool", tool, "--target", target, *more,
                               "--sizes", "4,64", "--runs", "1",
                               "--out", out_dir)
    lines = lines_besides_progress(err)
    assert status == 1 and out == "", out + err
    assert lines == [f"{script}: {tool} {test_type} does not measure "
                     f'{target}: device "{target}" can not be opened'], err
    assert not os.path.exists(out_dir) or os.listdir(out_dir) == [], \
        os.listdir(out_dir)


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
    assert fake_starts(log) == 0, "the tool ran"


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
    for name in ["sweep.csv", "sweep-passes.csv", "sweep.json", "sweep.png",
                 "sweep.svg"]:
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
    names = ["sweep.csv", "sweep-passes.csv", "sweep.json"] + \
        (["sweep.png", "sweep.svg"] if HAVE_CHARTS else [])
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


# What a caller's environment and working directory hold that matplotlib
# would read or write: none of it is, the chart is drawn with matplotlib's
# defaults (a planted rc file would paint the axes #123456).
PAINTED = "axes.facecolor: 123456\n"


CALLER_ENVIRONMENTS = [
    ("a link for HOME's cache and configuration", "home links"),
    ("matplotlibrc in the working directory", "cwd rc"),
    ("matplotlibrc in the working directory, a FIFO", "cwd fifo"),
    ("MATPLOTLIBRC, a link to /dev/urandom", "urandom"),
    ("MATPLOTLIBRC, a painting rc", "MATPLOTLIBRC"),
    ("MPLCONFIGDIR's rc and cache", "MPLCONFIGDIR"),
    ("XDG_CONFIG_HOME's and XDG_CACHE_HOME's", "XDG"),
]


@pytest.mark.parametrize("planted", [p for _, p in CALLER_ENVIRONMENTS],
                         ids=[what for what, _ in CALLER_ENVIRONMENTS])
@needs_modules("matplotlib")
def test_caller_environment_is_neither_read_nor_written(scratch, fake,
                                                        planted):
    """As root under `sudo -E`, HOME and the rest are another user's: the
    sweep writes nothing under them (a link there would send root's writes
    anywhere) and reads no rc file from them or from where it was started
    (a FIFO there would hang it, /dev/urandom give a traceback)."""
    tool, log = fake
    victim = os.path.join(scratch, "victim")
    os.mkdir(victim)
    user = os.path.join(scratch, "user")
    caller = os.path.join(user, "cwd")
    os.makedirs(caller)
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("MPLCONFIGDIR", "MATPLOTLIBRC")
                   and not key.startswith("XDG_")}
    environment.update(HOME=user, FAKE_LOG=log)
    if planted == "home links":
        for name in [".cache", ".config", ".matplotlib"]:
            os.symlink(victim, os.path.join(user, name))
    elif planted == "cwd rc":
        with open(os.path.join(caller, "matplotlibrc"), "w") as f:
            f.write(PAINTED)
    elif planted == "cwd fifo":
        os.mkfifo(os.path.join(caller, "matplotlibrc"))
    elif planted == "urandom":
        os.symlink("/dev/urandom", os.path.join(user, "rc"))
        environment["MATPLOTLIBRC"] = os.path.join(user, "rc")
    elif planted == "MATPLOTLIBRC":
        with open(os.path.join(user, "rc"), "w") as f:
            f.write(PAINTED)
        environment["MATPLOTLIBRC"] = os.path.join(user, "rc")
    elif planted == "MPLCONFIGDIR":
        with open(os.path.join(victim, "matplotlibrc"), "w") as f:
            f.write(PAINTED)
        environment["MPLCONFIGDIR"] = victim
    else:
        os.makedirs(os.path.join(victim, "matplotlib"))
        with open(os.path.join(victim, "matplotlib", "matplotlibrc"),
                  "w") as f:
            f.write(PAINTED)
        environment.update(XDG_CONFIG_HOME=victim, XDG_CACHE_HOME=victim)
    before = sorted(os.walk(user)), sorted(os.walk(victim))
    out_dir = os.path.join(scratch, "out")
    done = subprocess.run(
        [PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "1",
         "--sizes", "4,64", "--target", tool, "--out", out_dir],
        capture_output=True, text=True, cwd=caller, env=environment,
        stdin=subprocess.DEVNULL, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    assert (sorted(os.walk(user)), sorted(os.walk(victim))) == before, \
        "the sweep wrote into the caller's directories"
    with open(os.path.join(out_dir, "sweep.svg")) as f:
        assert "#123456" not in f.read(), "a planted rc file was read"


def test_children_get_the_runs_own_environment(scratch, fake):
    """The tool runs in the C locale (LANGUAGE, which outranks it in GNU
    gettext, gone), not in the caller's directory nor with the caller's
    HOME; names given relative to the caller's directory are the caller's,
    and the results land there."""
    tool, log = fake
    caller = os.path.join(scratch, "caller")
    os.makedirs(caller)
    shutil.copy(tool, os.path.join(caller, "fake"))
    with open(os.path.join(caller, "t.img"), "wb") as f:
        f.write(b"\0" * 4096)
    seen = os.path.join(scratch, "seen.json")
    environment = dict(os.environ, FAKE_LOG=log, FAKE_ENVIRONMENT=seen,
                       LANGUAGE="de", LANG="de_DE.UTF-8",
                       LC_MESSAGES="de_DE.UTF-8", HOME=caller)
    environment.pop("LC_ALL", None)
    done = subprocess.run(
        [PYTHON, SWEEP, "--tool", "./fake", "--read-only", "--runs", "1",
         "--sizes", "4", "--target", "t.img", "--out", "out"],
        capture_output=True, text=True, cwd=caller, env=environment,
        stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(seen) as f:
        child = json.load(f)
    given = child["environment"]
    assert given.get("LC_ALL") == "C" and "LANGUAGE" not in given, given
    assert not [key for key in given if key.startswith("LC_") and
                key != "LC_ALL"], given
    assert given.get("HOME") != caller, given
    assert not child["cwd"].startswith(caller), child["cwd"]
    assert [call[0] for call in fake_calls(log)] == \
        [os.fsencode(os.path.join(caller, "t.img"))]
    saved(os.path.join(caller, "out"))


def test_default_out_is_the_callers_directory(scratch, fake):
    """Installed (no source tree around it), the sweep writes into the
    directory it was started in, although it works in one of its own."""
    tool, log = fake
    installed = os.path.join(scratch, "share")
    os.mkdir(installed)
    install_sweep(installed)
    caller = os.path.join(scratch, "caller")
    os.mkdir(caller)
    status, out, err = run(os.path.join(installed, "sweep"), "--tool", tool,
                           "--read-only", "--runs", "1", "--sizes", "4",
                           "--target", tool, cwd=caller,
                           env={"FAKE_LOG": log})
    assert status == 0, out + err
    saved(caller)


@pytest.mark.parametrize("owner, where, refused", [
    (NOBODY, "out", True),
    (NOBODY, "out/deeper", True),
    (NOBODY, "hop/out", True),
    (0, "out", False)],
    ids=["another user's link", "under another user's link",
         "another user's link to a link", "root's link"])
@needs_root
def test_another_users_link_along_out_is_refused(scratch, fake, owner,
                                                 where, refused):
    """--out ~u/out where u planted `out`, a link to a directory only root
    may write: one line, nothing written there. A link of root's own (or
    the caller's) is followed."""
    tool, log = fake
    os.chmod(scratch, 0o755)
    private = os.path.join(scratch, "root-only")
    os.mkdir(private, 0o700)
    home = os.path.join(scratch, "home-u")
    os.mkdir(home)
    os.chown(home, NOBODY, NOBODY)
    if where.startswith("hop/"):
        # u's link leads to root's link, which leads on.
        os.symlink(private, os.path.join(scratch, "roots-link"))
        os.symlink(os.path.join(scratch, "roots-link"),
                   os.path.join(home, "out"))
        os.lchown(os.path.join(home, "out"), owner, owner)
        where = "out"
    else:
        os.symlink(private, os.path.join(home, "out"))
        os.lchown(os.path.join(home, "out"), owner, owner)
    status, out, err = run(SWEEP, "--tool", tool, "--read-only", "--runs",
                           "1", "--sizes", "4", "--target", tool, "--out",
                           os.path.join(home, where), env={"FAKE_LOG": log})
    if refused:
        assert status == 1, out + err
        lines = lines_besides_progress(err)
        assert len(lines) == 1 and "symbolic link" in lines[0], err
        assert os.listdir(private) == [], os.listdir(private)
        assert fake_starts(log) == 0, "the tool ran"
    else:
        assert status == 0, out + err
        saved(private)


@pytest.mark.parametrize("blocked", ["sweep.csv", "sweep-passes.csv",
                                     "sweep.json", "sweep.png", "sweep.svg"])
def test_a_directory_at_a_results_name_stops_the_sweep_first(scratch, fake,
                                                             blocked):
    """A directory where a result goes: one line naming it, before the first
    pass (the tool never runs), and nothing else in --out changed."""
    tool, log = fake
    out_dir = os.path.join(scratch, "out")
    os.makedirs(os.path.join(out_dir, blocked))
    status, out, err = run(SWEEP, "--tool", tool, "--read-only", "--runs",
                           "1", "--sizes", "4", "--target", tool, "--out",
                           out_dir, env={"FAKE_LOG": log})
    assert status == 1, out + err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and blocked in lines[0] and \
        "is a directory" in lines[0], err
    assert fake_starts(log) == 0, "the sweep ran before it failed"
    assert os.listdir(out_dir) == [blocked]
