"""The black-box suite's program and its platforms (its options are in
tests/conftest.py, where pytest reads them whichever suite runs).

Each test names the platforms it runs on with `@pytest.mark.platforms(...)`
(both when it names none); a test of the other platform is deselected, so
that `--collect-only` lists what this build runs. A skip says the case
could not run here: what a case needs of the machine its `needs` mark says
(tests/support/needs.py), and tests/conftest.py holds the rule for skips
that this suite shares with the benchmark scripts'.
"""

import os

import pytest

from blackbox import rig

HERE = os.path.dirname(os.path.abspath(__file__))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "platforms(*names): the platforms the case runs on")


def platforms_of(item):
    marker = item.get_closest_marker("platforms")
    return marker.args if marker else ("posix", "windows")


def of_the_other_platform(item, platform):
    # pytest asks every conftest about every item: the other suite's, run
    # beside this one, are not this hook's to deselect.
    return (os.path.commonpath([HERE, str(item.path)]) == HERE
            and platform not in platforms_of(item))


def pytest_collection_modifyitems(config, items):
    platform = config.getoption("--platform")
    deselected = [item for item in items
                  if of_the_other_platform(item, platform)]
    kept = [item for item in items if item not in deselected]
    if deselected:
        config.hook.pytest_deselected(items=deselected)
        items[:] = kept


@pytest.fixture
def tool(request):
    options = request.config
    path = options.getoption("--blackbox-tool")
    if path is None:
        pytest.fail("--blackbox-tool is required to run a case")
    return rig.Tool(path, options.getoption("--emulator"),
                    options.getoption("--platform"),
                    options.getoption("--sanitized"))


@pytest.fixture(params=["-r", "-rw"])
def test_type(request):
    """Each case that takes it runs once with each test type."""
    return request.param


@pytest.fixture
def holder(request):
    """The Windows program that holds a target open, for the same Wine
    prefix as the tool."""
    path = request.config.getoption("--holder")
    if path is None:
        pytest.fail("--holder is required to run a case that holds a target")
    return path
