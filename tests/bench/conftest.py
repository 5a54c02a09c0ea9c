"""The benchmark scripts' suite: its option (the ravelmark to run) and the
stand-in tool that prints known rates. The rule for skips is the suites'
own, in tests/conftest.py."""

import os

import pytest

import scripts


def pytest_addoption(parser):
    parser.addoption("--tool", help="the ravelmark the scripts run")


@pytest.fixture
def tool(request):
    path = request.config.getoption("--tool")
    if path is None:
        pytest.fail("--tool is required to run a case")
    return os.path.abspath(path)


@pytest.fixture
def fake(scratch):
    """The stand-in tool: (its path, the log of its calls)."""
    return scripts.fake_tool(scratch), os.path.join(scratch, "calls.log")


@pytest.fixture
def fio():
    scripts.need_program("fio")


@pytest.fixture(autouse=True)
def in_its_own_directory(tmp_path, monkeypatch):
    """Every case starts the scripts from a directory of its own: compare
    writes its results where it was started, and the source tree is no
    place for them."""
    monkeypatch.chdir(tmp_path)
