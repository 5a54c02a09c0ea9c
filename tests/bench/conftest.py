"""The benchmark scripts' suite: the ravelmark to run (--bench-tool, in
tests/conftest.py with every suite's options) and the stand-in tool that
prints known rates. The rule for skips is the suites' own, in
tests/conftest.py."""

import os

import pytest

import scripts


@pytest.fixture
def tool(request):
    path = request.config.getoption("--bench-tool")
    if path is None:
        pytest.fail("--bench-tool is required to run a case")
    return os.path.abspath(path)


@pytest.fixture
def fake(scratch):
    """The stand-in tool: (its path, the log of its calls)."""
    return scripts.fake_tool(scratch), os.path.join(scratch, "calls.log")


@pytest.fixture
def fio():
    scripts.need_program("fio")
