"""The black-box suite's options, its platforms and its rule for skips.

Each test names the platforms it runs on with `@pytest.mark.platforms(...)`
(both when it names none); a test of the other platform is deselected, so
that `--collect-only` lists what this build runs. A skip says the case
could not run here. Under CI, which runs as root on a machine that has
everything, a skip means the rig broke and fails the case, unless the
reason is one no machine of this kind can give (`rig.skip_machine_kind`).
A run whose every selected case was skipped exits with 77, which ctest
reports as skipped.
"""

import os
import shutil
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# unavailable.py beside the suite, the rig here, the benchmark module's rig.
for directory in [os.path.dirname(HERE), HERE,
                  os.path.join(HERE, "..", "..", "bench")]:
    sys.path.insert(0, directory)

from ravelmark_bench import Unavailable  # noqa: E402
import rig  # noqa: E402
from unavailable import SKIP, under_ci  # noqa: E402


def pytest_addoption(parser):
    parser.addoption("--platform", choices=["posix", "windows"],
                     default="posix")
    parser.addoption("--tool", help="the program under test")
    parser.addoption("--emulator", help="its emulator and the emulator's "
                     "options, as one argument")
    parser.addoption("--sanitized", action="store_true",
                     help="the program runs under the sanitizers")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "platforms(*names): the platforms the case runs on")


def platforms_of(item):
    marker = item.get_closest_marker("platforms")
    return marker.args if marker else ("posix", "windows")


def pytest_collection_modifyitems(config, items):
    platform = config.getoption("--platform")
    kept = [item for item in items if platform in platforms_of(item)]
    deselected = [item for item in items if platform not in platforms_of(item)]
    if deselected:
        config.hook.pytest_deselected(items=deselected)
        items[:] = kept


@pytest.fixture
def tool(request):
    options = request.config
    path = options.getoption("--tool")
    if path is None:
        pytest.fail("--tool is required to run a case")
    return rig.Tool(path, options.getoption("--emulator"),
                    options.getoption("--platform"),
                    options.getoption("--sanitized"))


@pytest.fixture(params=["-r", "-rw"])
def test_type(request):
    """Each case that takes it runs once with each test type."""
    return request.param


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
        # The benchmark module's rig says a target cannot be set up here.
        report.outcome = "skipped"
        report.longrepr = (str(item.path), 0,
                           f"Skipped: {call.excinfo.value}")
    if report.skipped and under_ci():
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) \
            else str(report.longrepr)
        if rig.MACHINE_KIND not in reason:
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
