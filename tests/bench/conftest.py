"""The benchmark scripts' suite: the ravelmark to run (--bench-tool, in
tests/conftest.py with every suite's options) and the stand-in tool that
prints known rates. The rule for skips is the suites' own, in
tests/conftest.py."""

import os
import shutil
import tempfile

import pytest

from bench import scripts
from support.needs import needs_programs
from support.programs import find_program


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


def pytest_collection_modifyitems(config, items):
    # A case that takes the fio fixture needs fio, as its mark says.
    for item in items:
        if "fio" in getattr(item, "fixturenames", ()):
            item.add_marker(needs_programs("fio"))


@pytest.fixture
def fio():
    """fio, which the case's mark makes sure of."""
    return find_program("fio")


@pytest.fixture(autouse=True)
def in_its_own_directory(scratch, monkeypatch):
    """Every case starts the scripts from a directory of its own: compare
    writes its results where it was started, and the source tree is no
    place for them. It is the case's scratch directory, which goes with the
    case, so that what compare wrote there goes too."""
    monkeypatch.chdir(scratch)


@pytest.fixture
def public_scratch():
    """A scratch directory that nobody (the user) can look into."""
    directory = tempfile.mkdtemp(prefix="ravelmark-layers-", dir="/tmp")
    os.chmod(directory, 0o755)
    yield directory
    shutil.rmtree(directory)
