"""The black-box suite's options and its platforms.

Each test names the platforms it runs on with `@pytest.mark.platforms(...)`
(both when it names none); a test of the other platform is deselected, so
that `--collect-only` lists what this build runs. A skip says the case
could not run here; tests/conftest.py holds the rule for skips that this
suite shares with the benchmark scripts' (`rig.skip_machine_kind` gives a
skip CI accepts).
"""

import pytest

import rig


def pytest_addoption(parser):
    parser.addoption("--platform", choices=["posix", "windows"],
                     default="posix")
    parser.addoption("--tool", help="the program under test")
    parser.addoption("--emulator", help="its emulator and the emulator's "
                     "options, as one argument")
    parser.addoption("--sanitized", action="store_true",
                     help="the program runs under the sanitizers")
    parser.addoption("--holder", help="the Windows program that holds a "
                     "target open (tests/hold_open.cc)")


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
def holder(request):
    """The Windows program that holds a target open, for the same Wine
    prefix as the tool."""
    path = request.config.getoption("--holder")
    if path is None:
        pytest.fail("--holder is required to run a case that holds a target")
    return path
