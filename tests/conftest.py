"""The suites' options and their rule for skips, shared by tests/blackbox
and tests/bench.

A skip says the case could not run here, and why. What a case needs of the
machine (root, a program, a device, a Python module) its `needs` mark says
(tests/support/needs.py), and the case is skipped before it starts where
one is missing; what only running shows the rig raises, Unavailable (a
target that cannot be set up here) or MachineKind (what no machine of this
kind can run). Under CI, which runs as root on a machine that has
everything, a skip means the rig broke and fails the case, unless it is
MachineKind's. A run whose every selected case was skipped exits with 77,
which ctest reports as skipped. Each case's scratch directory goes with it,
and the run's base directory with the run.
"""

import os
import shutil

import pytest

from ravelmark_bench.rig import Unavailable
from support.needs import MachineKind, missing
from unavailable import SKIP, under_ci

# What a case's marks name that the machine lacks, for the rule under CI.
LACKS = pytest.StashKey[list]()


def pytest_addoption(parser):
    # Every suite's options, here where pytest reads them before it
    # parses the command line, whichever suite it then collects; each
    # suite's program under a name of its own, since the two differ when
    # both run at once (the black-box suite's may be ravelmark.exe).
    group = parser.getgroup("blackbox", "the black-box suite (blackbox/)")
    group.addoption("--blackbox-tool", metavar="PROGRAM",
                    help="the program under test")
    group.addoption("--platform", choices=["posix", "windows"],
                    default="posix", help="the platform it is built for")
    group.addoption("--emulator", help="its emulator and the emulator's "
                    "options, as one argument")
    group.addoption("--sanitized", action="store_true",
                    help="the program runs under the sanitizers")
    group.addoption("--holder", metavar="PROGRAM", help="the Windows "
                    "program that holds a target open (tests/hold_open.cc)")
    group = parser.getgroup("bench", "the benchmark scripts' suite (bench/)")
    group.addoption("--bench-tool", metavar="PROGRAM",
                    help="the native ravelmark the scripts run")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "serial: times the rig (checks a figure against dd's "
        "or a configured rate), so nothing may run beside it: ctest runs "
        "it alone")
    config.addinivalue_line(
        "markers", "needs(root=False, programs=(), devices=(), modules=()): "
        "what the case needs of the machine (tests/support/needs.py); "
        "without it the case is skipped before it starts")


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    lacks = missing(item)
    if lacks:
        item.stash[LACKS] = lacks
        pytest.skip("; ".join(lacks))


@pytest.fixture
def scratch(tmp_path):
    """The case's scratch directory, removed when it ends: every mount in it
    is gone by then, so anything that cannot be removed is the case's
    fault."""
    yield str(tmp_path)
    try:
        shutil.rmtree(tmp_path)
    except OSError as e:
        pytest.fail(f"cannot remove the scratch tree: {e}")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if call.excinfo is not None and call.excinfo.errisinstance(Unavailable):
        report.outcome = "skipped"
        report.longrepr = (str(item.path), 0,
                           f"Skipped: {call.excinfo.value}")
    if report.skipped and LACKS in item.stash:
        # Shown where the case is, not where the marks are read.
        report.longrepr = (str(item.path), item.location[1] + 1,
                           "Skipped: " + "; ".join(item.stash[LACKS]))
    if report.skipped and under_ci():
        excinfo = call.excinfo
        if excinfo is not None and excinfo.errisinstance(MachineKind):
            return
        if LACKS in item.stash:
            reason = ("lacks what its marks name: "
                      + "; ".join(item.stash[LACKS]))
        else:
            reason = report.longrepr[2] if isinstance(report.longrepr, tuple) \
                else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = (f"skipped under CI, where this machine can "
                           f"run it: {reason}")


def pytest_unconfigure(config):
    # Each case's scratch tree went with it; the directory above them goes
    # now, so that a run leaves nothing behind. One that is not empty is
    # kept, to be looked at.
    basetemp = config.getoption("basetemp")
    if basetemp:
        try:
            for entry in os.scandir(basetemp):
                if entry.is_symlink():  # pytest's link to the latest
                    os.unlink(entry.path)
                elif entry.is_dir() and not os.listdir(entry.path):
                    os.rmdir(entry.path)
            os.rmdir(basetemp)
        except OSError:
            pass


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None or exitstatus != 0:
        return
    stats = reporter.stats
    if stats.get("skipped") and not stats.get("passed"):
        session.exitstatus = SKIP
