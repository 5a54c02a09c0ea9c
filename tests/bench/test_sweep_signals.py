"""The sweep under signals: what it keeps of a stopped run, and that every
process under it ends with it."""

import os
import signal
import time

import pytest

from ravelmark_bench.signals import signal_name

from bench.scripts import (HAVE_CHARTS, SWEEP, fake_starts, interrupt,
                           left_behind, only_child, saved, started_alone,
                           wait_for)
from support.needs import needs_programs


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM,
                                    signal.SIGHUP],
                         ids=lambda n: signal.Signals(n).name)
@pytest.mark.parametrize("when", ["pass 3", "start"])
def test_signals(tool, scratch, number, when):
    """Ctrl-C (to the whole process group), SIGTERM and SIGHUP mid-sweep
    and while the scratch file is made: no traceback, 128 + the signal, the
    scratch file gone; before any pass was measured the earlier results in
    place, after some what they measured, a whole set marked incomplete in
    place of the earlier one."""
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
    if when == "start":
        assert os.listdir(results) == ["sweep.csv"], os.listdir(results)
        with open(os.path.join(results, "sweep.csv")) as f:
            assert f.read() == "earlier\n"
        return
    document, rows = saved(results)
    assert document["complete"] is False, document["complete"]
    assert document["stopped_by"] == name, document["stopped_by"]
    # The signal came once pass 3 was announced: as it began, or done.
    assert len(document["passes"]) in (2, 3), document["passes"]
    assert sorted(os.listdir(results)) == sorted(
        ["sweep.csv", "sweep-passes.csv", "sweep.json"] +
        (["sweep.png", "sweep.svg"] if HAVE_CHARTS else []))


def signalled_in_pass_1(scratch, fake, number):
    """A sweep of one pass sent signal `number` once the stand-in tool,
    which then takes 30 s, has begun that pass: (the sweep, what it
    printed on standard error, its temporary directory)."""
    tool, log = fake
    temporary = os.path.join(scratch, "tmp")
    os.mkdir(temporary)
    sweep = started_alone(
        [SWEEP, "--tool", tool, "--read-only", "--runs", "1", "--sizes", "4",
         "--target", tool, "--out", os.path.join(scratch, "out")], temporary,
        env={"FAKE_LOG": log, "FAKE_SLEEP": "30"})
    err = interrupt(sweep, number, temporary,
                    lambda line: line.startswith("pass 1 of") and
                    wait_for(lambda: fake_starts(log) == 2))
    return sweep, err, temporary


def test_killed_sweep_takes_its_child_along(scratch, fake):
    """SIGKILL, which nothing catches: the tool it was running dies with it
    (its parent-death signal), rather than rewriting on unwatched."""
    sweep, _, temporary = signalled_in_pass_1(scratch, fake, signal.SIGKILL)
    sweep.wait(timeout=30)
    assert wait_for(lambda: not left_behind(temporary), 5), \
        "the tool outlived the sweep"


# Every signal that ends a process by default and can be caught, each at
# its default when the sweep starts.
ENDING = [signal.SIGQUIT, signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
          signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU,
          signal.SIGXFSZ, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO,
          signal.SIGPWR, signal.SIGSTKFLT, signal.SIGRTMIN, signal.SIGRTMAX]


@pytest.mark.parametrize("number", ENDING, ids=signal_name)
def test_every_ending_signal_ends_the_child(scratch, fake, number):
    """Mid-pass, the tool busy: 128 + the signal, its one line, and the tool
    ended before the sweep exits (it would go on rewriting the target)."""
    sweep, err, temporary = signalled_in_pass_1(scratch, fake, number)
    status = sweep.wait(timeout=30)
    assert left_behind(temporary) == [], "the tool was left running"
    assert status == 128 + number, f"exit {status}: {err}"
    assert f"stopped by {signal_name(number)}" in err, err
    assert "Traceback" not in err, err


@pytest.mark.parametrize("tool_sleeps, signalled", [
    ("30", True), ("0", True), ("0", False)],
    ids=["signal while the tool runs", "signal after the tool left it",
         "the sweep's end after the tool left it"])
def test_what_the_tool_started_elsewhere_ends_with_it(scratch, fake,
                                                      tool_sleeps, signalled):
    """The tool starts a process in a process group of its own (fio's jobs
    are), and goes on running, or exits and leaves it to the sweep, its
    subreaper: ended with the tool, at a signal or when the sweep ends,
    whichever comes first, never left running."""
    tool, log = fake
    temporary = os.path.join(scratch, "tmp")
    os.mkdir(temporary)
    sweep = started_alone(
        [SWEEP, "--tool", tool, "--read-only", "--runs", "2", "--sizes",
         "4,64", "--target", tool, "--out", os.path.join(scratch, "out")],
        temporary, env={"FAKE_LOG": log, "FAKE_SLEEP": tool_sleeps,
                        "FAKE_GRANDCHILD": "60"})
    # The signal during the first pass, or once the second has begun.
    passes = 1 if tool_sleeps != "0" else 2
    if signalled:
        err = interrupt(sweep, signal.SIGTERM, temporary,
                        lambda line: line.startswith(f"pass {passes} of") and
                        wait_for(lambda: fake_starts(log) == passes + 1))
    else:
        err = sweep.stderr.read()
    status = sweep.wait(timeout=60)
    left = left_behind(temporary)
    assert left == [], f"left running: {left}"
    assert status == (128 + signal.SIGTERM if signalled else 0), err


@needs_programs("strace")
def test_signal_while_the_tool_starts(scratch, fake):
    """SIGTERM while the tool is being started (its execve held up by
    strace): the start is inside the region whose end ends the child, so
    the tool does not outlive the sweep."""
    tool, log = fake
    temporary = os.path.join(scratch, "tmp")
    os.mkdir(temporary)
    sweep = started_alone(
        [SWEEP, "--tool", tool, "--read-only", "--runs", "1", "--sizes", "4",
         "--target", tool, "--out", os.path.join(scratch, "out")], temporary,
        prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-P", tool,
                "-e", "inject=execve:delay_enter=2000000"],
        env={"FAKE_LOG": log, "FAKE_SLEEP": "30"})
    for line in sweep.stderr:
        if line.startswith("pass 1 of"):
            break
    # strace's child is the sweep; the tool's exec waits 2 s meanwhile.
    script = wait_for(lambda: only_child(sweep.pid))
    time.sleep(0.5)
    assert fake_starts(log) == 1, "the tool started before the signal"
    os.kill(script, signal.SIGTERM)
    # strace itself stays while anything it traces runs: the sweep's end
    # is its own process's.
    assert wait_for(lambda: not os.path.exists(f"/proc/{script}/exe"), 30)
    left = [pid for pid in left_behind(temporary) if int(pid) != sweep.pid]
    err = sweep.stderr.read()
    status = sweep.wait(timeout=60)
    assert left == [], f"the tool was left running: {err}"
    assert status == 128 + signal.SIGTERM, f"exit {status}: {err}"
