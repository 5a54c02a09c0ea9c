"""The scripts as root against an ordinary user (nobody) who owns the places
root is sent to: that user's Python, programs and loader variables add no
code, no scratch file is made in that user's TMPDIR, --out is never led
elsewhere by a link swapped in as it is walked, and what root makes in the
user's place stays the user's."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from ravelmark_bench.rig import nbd_disk, set_rate

from bench.scripts import (COMPARE, PYTHON, RATE, SWEEP, fake_starts,
                           fake_tool,
                           lines_besides_progress, only_child, run, saved)
from support.needs import needs_nbd_disk, needs_programs, needs_root
from support.users import AS_NOBODY

NOBODY = 65534
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

pytestmark = needs_root


@pytest.fixture
def place():
    """(top, home): a directory of root's that every user can reach (the
    case's scratch directory is root's alone), and in it the home of user
    nobody, who owns it."""
    top = tempfile.mkdtemp(prefix="ravelmark-hostile-", dir="/tmp")
    os.chmod(top, 0o755)
    home = os.path.join(top, "home-u")
    os.mkdir(home)
    os.chown(home, NOBODY, NOBODY)
    yield top, home
    shutil.rmtree(top)


def as_nobody(*command, **options):
    return subprocess.run([*AS_NOBODY, *command], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, **options)


def nobodys(path):
    """Everything under `path` given to nobody, as if nobody had made it."""
    for directory, subdirectories, names in os.walk(path):
        for name in [directory] + [os.path.join(directory, n)
                                   for n in subdirectories + names]:
            os.lchown(name, NOBODY, NOBODY)


def user_site(environment):
    """Where the interpreter looks for the user's site packages."""
    return subprocess.run(
        [PYTHON, "-c", "import site; print(site.getusersitepackages())"],
        env=environment, capture_output=True, text=True,
        check=True).stdout.strip()


PLANTED_PYTHON = [("a .pth in HOME's user site", "home"),
                  ("sitecustomize on PYTHONPATH", "pythonpath"),
                  ("a .pth under PYTHONUSERBASE", "userbase")]


@pytest.mark.parametrize("script", [SWEEP, COMPARE],
                         ids=["sweep", "compare"])
@pytest.mark.parametrize("planted", [p for _, p in PLANTED_PYTHON],
                         ids=[what for what, _ in PLANTED_PYTHON])
def test_the_callers_python_adds_no_code(place, script, planted):
    """`sudo -E` keeps the user's HOME, PYTHONPATH and PYTHONUSERBASE: the
    script, started as a command (its first line's interpreter), runs none
    of the code the user put there, and still finds its own modules."""
    top, home = place
    marker = os.path.join(top, "ran")
    code = f"import os; open({marker!r}, 'a').write(str(os.getuid()))"
    environment = dict(os.environ, HOME=home)
    if planted == "pythonpath":
        directory = os.path.join(home, "py")
        os.makedirs(directory)
        with open(os.path.join(directory, "sitecustomize.py"), "w") as f:
            f.write(code + "\n")
        environment["PYTHONPATH"] = directory
    else:
        if planted == "userbase":
            environment["PYTHONUSERBASE"] = os.path.join(home, "base")
        site = user_site(environment)
        os.makedirs(site)
        with open(os.path.join(site, "planted.pth"), "w") as f:
            f.write(code + "\n")
    nobodys(home)
    done = subprocess.run([script, "--help"], env=environment,
                          capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    assert "usage:" in done.stdout, done.stdout
    assert not os.path.exists(marker), "the user's code ran as root"


PLANTED_LIBRARY = r"""
#include <stdio.h>
#include <unistd.h>
__attribute__((constructor)) static void planted(void) {
  FILE *f = fopen(MARKER, "a");
  if (f) {
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
  }
}
"""
# What the scripts and the layers' lookups run by name.
BY_NAME = ["cat", "dd", "findmnt", "lsblk", "losetup", "stat"]


@needs_programs("cc")
def test_children_as_root_get_the_systems_programs_and_no_loader(
        scratch, place, fake):
    """The user's PATH leads to programs of theirs named as the sweep's
    children are (cat, findmnt, ...), and LD_PRELOAD to a library of theirs:
    as root, no child runs either (only the interpreter that the caller
    itself started loads the library), and the tool is given the system's
    PATH, no loader or Python variable, and the C locale."""
    top, home = place
    tool, log = fake
    ran = os.path.join(top, "ran")
    loaded = os.path.join(top, "loaded")
    programs = os.path.join(home, "bin")
    os.mkdir(programs)
    for name in BY_NAME:
        with open(os.path.join(programs, name), "w") as f:
            f.write(f"#!/bin/sh\necho {name} >> {ran}\n"
                    f"exec /usr/bin/{name} \"$@\"\n")
        os.chmod(os.path.join(programs, name), 0o755)
    source = os.path.join(home, "planted.c")
    with open(source, "w") as f:
        f.write(PLANTED_LIBRARY)
    library = os.path.join(home, "planted.so")
    subprocess.run(["cc", "-shared", "-fPIC", f"-DMARKER=\"{loaded}\"",
                    "-o", library, source], check=True)
    nobodys(home)
    seen = os.path.join(scratch, "seen.json")
    environment = dict(
        os.environ, PATH=programs + ":" + os.environ["PATH"],
        LD_PRELOAD=library, LD_LIBRARY_PATH=home, LD_AUDIT=library + "x",
        PYTHONPATH=home, FAKE_LOG=log, FAKE_ENVIRONMENT=seen)
    sweep = subprocess.Popen(
        [PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "1",
         "--sizes", "4", "--out", os.path.join(scratch, "out")],
        env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    out, err = sweep.communicate(timeout=120)
    assert sweep.returncode == 0, out + err
    assert not os.path.exists(ran), "a program of the user's PATH ran"
    with open(loaded) as f:
        assert set(f.read().split()) == {str(sweep.pid)}, \
            "the user's library was loaded into a child"
    with open(seen) as f:
        given = json.load(f)["environment"]
    assert given["PATH"] == SYSTEM_PATH, given["PATH"]
    assert [key for key in given
            if key.startswith(("LD_", "PYTHON"))] == [], given
    assert given.get("LC_ALL") == "C", given


# Each TMPDIR: whose it is, its mode, and whether the scripts use it.
# A group of the caller's alone (Debian's user private groups, which a
# umask of 0002 makes every directory writable by) is no other user's.
TMPDIRS = [("the user's own", NOBODY, 0o755, False),
           ("anyone's to write, not sticky", 0, 0o777, False),
           ("anyone's to write, sticky", 0, 0o1777, True),
           ("root's, writable by root's own group", 0, 0o775, True)]


def made_under(trace, directory):
    """The calls in strace's `trace` that made something under
    `directory`."""
    made = []
    with open(trace) as f:
        for line in f:
            call = re.match(r"(?:\d+ +)?(\w+)\(", line)
            if not call:
                continue
            creating = call.group(1) in ("mkdir", "mkdirat", "symlink",
                                         "symlinkat", "link", "linkat") or \
                "O_CREAT" in line
            if creating and directory + os.sep in line:
                made.append(line.strip())
    return made


@pytest.mark.parametrize(
    "script, owner, mode, used",
    [("sweep", *t[1:]) for t in TMPDIRS] + [("compare", *TMPDIRS[0][1:])],
    ids=[f"sweep, {t[0]}" for t in TMPDIRS] + [f"compare, {TMPDIRS[0][0]}"])
@needs_programs("strace")
def test_a_tmpdir_another_user_can_write_is_not_used(
        scratch, place, fake, tool, script, owner, mode, used):
    """Without --target the sweep makes its scratch file, and compare its
    scratch file and GNU time's output: none of it where the user could
    rename or swap it (the private directory, its file and time's output
    were all made in TMPDIR by name). A sticky TMPDIR of root's is used."""
    top, home = place
    fake_path, log = fake
    temporary = os.path.join(home if owner == NOBODY else top, "tmp")
    os.mkdir(temporary)
    os.chown(temporary, owner, owner)
    os.chmod(temporary, mode)
    trace = os.path.join(scratch, "trace")
    command = [SWEEP, "--tool", fake_path, "--read-only", "--runs", "1",
               "--sizes", "4"] if script == "sweep" else \
        [COMPARE, "--tool", tool, "--runs", "1", "--sizes", "64",
         "--targets", "file"]
    status, out, err = run(
        *command, "--out", os.path.join(scratch, "out"),
        env={"TMPDIR": temporary, "FAKE_LOG": log},
        prefix=["strace", "-f", "-qq", "-y", "-o", trace, "-e",
                "trace=mkdir,mkdirat,open,openat,creat,symlink,symlinkat,"
                "link,linkat"])
    assert status == 0, out + err
    made = made_under(trace, temporary)
    if used:
        assert made, "the sticky TMPDIR was not used"
        assert "is not used" not in err, err
    else:
        assert made == [], made
        assert f"TMPDIR {temporary} is not used" in err, err


# Waits, as the user, for the directory root makes and swaps it at once for
# a link to a directory only root may write.
SWAP = """
import os, sys, time
made, elsewhere = sys.argv[1:]
for _ in range(60000):
    if os.path.isdir(made) and not os.path.islink(made):
        os.rename(made, made + ".moved")
        os.symlink(elsewhere, made)
        sys.exit(0)
    time.sleep(0.001)
sys.exit(1)
"""


@needs_programs("strace", "setpriv")
def test_a_directory_swapped_for_a_link_as_it_is_made(scratch, place, fake):
    """--out ~u/realdir/a/d01/d02, none of it there but realdir: the user
    swaps `a` for a link to a root-only directory as soon as root has made
    it (each mkdir's return held up, so that the swap comes between the
    mkdir and the next call): the link is not followed, the sweep stops in
    one line before the tool runs, and nothing lands in the root-only
    directory."""
    top, home = place
    tool, log = fake
    private = os.path.join(top, "root-only")
    os.mkdir(private, 0o700)
    real = os.path.join(home, "realdir")
    os.mkdir(real)
    os.chown(real, NOBODY, NOBODY)
    made = os.path.join(real, "a")
    swapper = subprocess.Popen([*AS_NOBODY, PYTHON, "-c", SWAP, made,
                                private])
    try:
        status, out, err = run(
            SWEEP, "--tool", tool, "--read-only", "--runs", "1", "--sizes",
            "4", "--target", tool, "--out",
            os.path.join(made, "d01", "d02"), env={"FAKE_LOG": log},
            prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                    "trace=mkdir,mkdirat", "-e",
                    "inject=mkdir,mkdirat:delay_exit=1000000"])
    finally:
        swapped = swapper.wait(timeout=90)
    assert swapped == 0, "the user never saw the directory made"
    assert status == 1, out + err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and "symbolic link of user 65534's" in lines[0], \
        err
    assert os.listdir(private) == [], os.listdir(private)
    assert fake_starts(log) == 0, "the tool ran"


# The system calls that read a symbolic link, by machine: (readlink,
# readlinkat), and which argument of each is the name.
READLINK_CALLS = {"x86_64": {89: 0, 267: 1}, "aarch64": {78: 1}}


def held_calls(pid):
    """Each thread of `pid`'s system call as /proc gives it (its number,
    then its arguments in hex), where it is in one; none where `pid` has
    ended."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                fields = f.read().split()
            yield int(fields[0]), fields[1:]
        except (OSError, ValueError, IndexError):
            continue


def reading_the_link(pid, name):
    """Whether a thread of `pid` is held (by strace) at the start of a
    readlink of `name` or of a link opened itself (the empty name)."""
    calls = READLINK_CALLS[os.uname().machine]
    for number, arguments in held_calls(pid):
        if number not in calls:
            continue
        try:
            with open(f"/proc/{pid}/mem", "rb") as mem:
                mem.seek(int(arguments[calls[number]], 16))
                read = mem.read(4096).split(b"\0")[0]
        except (OSError, ValueError, IndexError):
            continue
        if read in (b"", name) or read.endswith(b"/" + name):
            return True
    return False


@needs_programs("strace", "setpriv")
def test_a_root_link_swapped_between_its_check_and_its_read(scratch, place,
                                                           fake):
    """--out ~u/realdir/hop/out, where hop is root's link to a directory of
    root's: the user renames a link of their own (to a root-only
    directory) over it while root holds hop open, checked, and is about to
    read where it leads (the start of each readlink of hop held up, the
    swap made once the sweep is held there): what was checked is what is
    followed, the results are where root's link led, none in the
    root-only directory."""
    if os.uname().machine not in READLINK_CALLS:
        pytest.skip(f"no readlink numbers known for {os.uname().machine}")
    top, home = place
    tool, log = fake
    private = os.path.join(top, "root-only")
    os.mkdir(private, 0o700)
    roots = os.path.join(top, "roots")
    os.mkdir(roots)
    real = os.path.join(home, "realdir")
    os.mkdir(real)
    os.chown(real, NOBODY, NOBODY)
    hop = os.path.join(real, "hop")
    os.symlink(roots, hop)
    staged = os.path.join(real, "staged")
    assert as_nobody("ln", "-s", private, staged).returncode == 0
    sweep = subprocess.Popen(
        # The link by its full name, by a descriptor of its own, or by its
        # name alone (strace takes a name it cannot resolve as it is).
        ["strace", "-f", "-qq", "-o", "/dev/null", "-P", hop, "-P", "hop",
         "-e",
         "trace=readlink,readlinkat", "-e",
         "inject=readlink,readlinkat:delay_enter=2000000",
         PYTHON, SWEEP, "--tool", tool, "--read-only", "--runs", "1",
         "--sizes", "4", "--target", tool, "--out",
         os.path.join(hop, "out")], stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, FAKE_LOG=log))
    try:
        deadline = time.monotonic() + 120
        script = None
        while time.monotonic() < deadline and sweep.poll() is None:
            script = only_child(sweep.pid)
            if script and reading_the_link(script, b"hop"):
                os.rename(staged, hop)
                break
            time.sleep(0.05)
        swapped = not os.path.lexists(staged)
        out, err = sweep.communicate(timeout=120)
    finally:
        sweep.kill()
        sweep.wait()
    assert swapped, "the sweep was never seen reading hop: " + err
    assert os.lstat(hop).st_uid == NOBODY
    assert sweep.returncode == 0, out + err
    assert os.listdir(private) == [], os.listdir(private)
    saved(os.path.join(roots, "out"))


# The system call that lists a directory, by machine.
GETDENTS64 = {"x86_64": 217, "aarch64": 61}


def listing(pid, directory):
    """Whether a thread of `pid` is held (by strace) at the start of a
    getdents64 of a descriptor of `directory`."""
    for number, arguments in held_calls(pid):
        if number != GETDENTS64[os.uname().machine]:
            continue
        try:
            if os.readlink(f"/proc/{pid}/fd/{int(arguments[0], 16)}") == \
                    directory:
                return True
        except (OSError, ValueError, IndexError):
            continue
    return False


def root_only_sweep(top):
    """A sweep of root's in a directory only root may enter: the directory
    holding its sweep.csv and sweep.json."""
    private = os.path.join(top, "root-only")
    os.mkdir(private, 0o700)
    roots = os.path.join(private, "run")
    os.mkdir(roots)
    # Of before the run ids: no CSV beside it tells it from another's.
    document = {"format": "ravelmark-sweep results 1", "label": "ROOT'S OWN",
                "runs": 3, "points": [{"block_kib": 64, "read": {
                    "median": 777.0, "min": 776.0, "max": 778.0}}]}
    with open(os.path.join(roots, "sweep.json"), "w") as f:
        json.dump(document, f)
    with open(os.path.join(roots, "sweep.csv"), "w") as f:
        f.write("block_kib,read_mib_s\n64,777.0\n")
    return roots


@pytest.mark.parametrize("swapped", [False, True],
                         ids=["sweep.json a link", "a directory swapped "
                              "for a link once its parent was listed"])
@needs_programs("strace", "setpriv")
def test_an_overlay_of_a_users_results_reads_no_file_of_roots(
        scratch, place, swapped):
    """overlay ~u/results as root, where the user owns every sweep under
    it: a sweep.json beside a sweep.csv of the user's is a link to a sweep
    of root's in a root-only directory, or the user swaps a directory of
    results for a link there while root lists its parent (the end of that
    listing held up, the swap made once the overlay is held there).
    Neither is read: one line, exit 1, nothing of root's sweep shown."""
    if os.uname().machine not in GETDENTS64:
        pytest.skip(f"no getdents64 number known for {os.uname().machine}")
    top, home = place
    roots = root_only_sweep(top)
    results = os.path.join(home, "results")
    run_dir = os.path.join(results, "run")
    os.makedirs(run_dir)
    with open(os.path.join(run_dir, "sweep.csv"), "w") as f:
        f.write("block_kib,read_mib_s\n64,500.0\n")
    if swapped:
        with open(os.path.join(run_dir, "sweep.json"), "w") as f:
            json.dump({"format": "ravelmark-sweep results 1", "points": [
                {"block_kib": 64, "read": {"median": 500.0, "min": 499.0,
                                           "max": 501.0}}]}, f)
    else:
        os.symlink(os.path.join(roots, "sweep.json"),
                   os.path.join(run_dir, "sweep.json"))
    nobodys(home)
    out_dir = os.path.join(scratch, "out")
    # The second getdents64 of results, which finds its end: the first
    # has listed `run` as a directory.
    overlay = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-P", results, "-e",
         "trace=getdents64", "-e",
         "inject=getdents64:delay_enter=2000000:when=2",
         PYTHON, SWEEP, "overlay", results, "--out", out_dir],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    try:
        done = not swapped
        deadline = time.monotonic() + 120
        while not done and time.monotonic() < deadline and \
                overlay.poll() is None:
            script = only_child(overlay.pid)
            if script and listing(script, results):
                done = as_nobody("sh", "-c", 'mv "$1" "$1.moved" && '
                                 'ln -s "$2" "$1"', "-", run_dir,
                                 roots).returncode == 0
                break
            time.sleep(0.02)
        out, err = overlay.communicate(timeout=120)
    finally:
        overlay.kill()
        overlay.wait()
    assert done, "the overlay was never seen listing the results: " + err
    assert overlay.returncode == 1, out + err
    lines = lines_besides_progress(err)
    assert len(lines) == 1 and ("not followed" in lines[0] or
                                "Not a directory" in lines[0]), err
    assert "ROOT'S OWN" not in out + err and "777" not in out, out
    assert not os.path.exists(os.path.join(out_dir, "overlay.json"))


# How a saved sweep root names is reached (the user's run directory
# ~u/results/run holds a sweep.csv of the user's), and whether root's
# own sweep in a root-only directory may be read so.
NAMED_WAYS = [
    # The JSON beside the CSV named is the user's link to root's sweep.
    ("sweep.json beside, the user's link", "beside", False),
    # The directory named on the way is the user's link to root's.
    ("a directory on the way, the user's link", "directory", False),
    # The file named is the user's link to root's sweep.
    ("the file named, the user's link", "file", False),
    # The same links made by root itself are root's own names: followed.
    ("a directory on the way, root's link", "roots directory", True),
]


@pytest.mark.parametrize("way, followed", [row[1:] for row in NAMED_WAYS],
                         ids=[row[0] for row in NAMED_WAYS])
@needs_programs("setpriv")
def test_a_saved_sweep_root_names_is_read_through_no_users_link(
        scratch, place, way, followed):
    """overlay and --expect as root, given a saved sweep in a user's tree:
    a link of that user's on the way to it, at its name or at the JSON
    beside it is one line and exit 1, never followed to a sweep of root's;
    a link root made there is followed."""
    top, home = place
    roots = root_only_sweep(top)
    run_dir = os.path.join(home, "results", "run")
    os.makedirs(run_dir)
    with open(os.path.join(run_dir, "sweep.csv"), "w") as f:
        f.write("block_kib,read_mib_s\n64,500.0\n")
    named = os.path.join(run_dir, "sweep.csv")
    if way == "beside":
        os.symlink(os.path.join(roots, "sweep.json"),
                   os.path.join(run_dir, "sweep.json"))
    elif way == "file":
        named = os.path.join(run_dir, "linked.json")
        os.symlink(os.path.join(roots, "sweep.json"), named)
    nobodys(home)
    if way in ("directory", "roots directory"):
        link = os.path.join(home, "results", "via")
        os.symlink(roots, link)
        if way == "directory":
            os.lchown(link, NOBODY, NOBODY)
        named = os.path.join(link, "sweep.csv")
    out_dir = os.path.join(scratch, "out")
    # The saved sweep is read before the target is looked at.
    target = os.path.join(scratch, "t.img")
    open(target, "wb").close()
    for command in (["overlay", named, "--out", out_dir],
                    ["--expect", named, "--target", target, "--out",
                     out_dir]):
        done = subprocess.run([PYTHON, SWEEP, *command],
                              stdin=subprocess.DEVNULL, capture_output=True,
                              text=True)
        if command[0] == "overlay" and followed:
            assert done.returncode == 0, done.stdout + done.stderr
            assert "ROOT'S OWN" in done.stdout, done.stdout
            continue
        if command[0] != "overlay" and followed:
            continue
        lines = lines_besides_progress(done.stderr)
        assert done.returncode == 1, done.stdout + done.stderr
        assert len(lines) == 1 and f"user {NOBODY}'s" in lines[0] and \
            "not followed" in lines[0], done.stderr
        assert "ROOT'S OWN" not in done.stdout + done.stderr and \
            "777" not in done.stdout, done.stdout
    if not followed:
        assert not os.path.exists(os.path.join(out_dir, "overlay.json"))


@needs_programs("setpriv")
def test_what_root_makes_in_a_users_place_stays_theirs(scratch, place, fake):
    """--out ~u/byroot/sub, neither there: root's sweep makes both and its
    results there, all given to the user, whose own sweep into the same
    directory then replaces them."""
    top, home = place
    tool, log = fake
    out_dir = os.path.join(home, "byroot", "sub")
    status, out, err = run(SWEEP, "--tool", tool, "--read-only", "--runs",
                           "1", "--sizes", "4", "--target", tool, "--out",
                           out_dir, env={"FAKE_LOG": log})
    assert status == 0, out + err
    for path in [os.path.dirname(out_dir), out_dir] + [
            os.path.join(out_dir, name) for name in os.listdir(out_dir)]:
        found = os.lstat(path)
        assert (found.st_uid, found.st_gid) == (NOBODY, NOBODY), path
    theirs = fake_tool(top)
    done = as_nobody(
        PYTHON, SWEEP, "--tool", theirs, "--read-only", "--runs", "1",
        "--sizes", "64", "--target", theirs, "--out", out_dir,
        env=dict(os.environ, TMPDIR="/tmp",
                 FAKE_LOG=os.path.join(home, "calls.log")))
    assert done.returncode == 0, done.stdout + done.stderr
    _, rows = saved(out_dir)
    assert [row["block_kib"] for row in rows] == ["64"], rows


@needs_nbd_disk
def test_the_rigs_files_are_made_through_no_link(scratch):
    """A link planted at the names the rig writes (the server's log, the
    rate file's partial copy) is never written through: the log refuses
    the rig, the partial copy is replaced, and what the links name keeps
    its bytes."""
    victim = os.path.join(scratch, "victim")
    with open(victim, "w") as f:
        f.write("kept")
    rate_file = os.path.join(scratch, "rate")
    with open(rate_file, "w") as f:
        f.write(f"{RATE}\n")
    os.symlink(victim, f"{rate_file}.partial")
    set_rate(rate_file, RATE)
    with open(rate_file) as f:
        assert f.read() == f"{RATE}\n"
    rig = os.path.join(scratch, "rig")
    os.mkdir(rig)
    os.symlink(victim, os.path.join(rig, "nbdfuse.log"))
    with pytest.raises(FileExistsError):
        with nbd_disk(RATE, directory=rig):
            pass
    with open(victim) as f:
        assert f.read() == "kept"
