"""Each case that runs leaves a file named after its node ID in --record,
so that the check sees which cases ctest ran, with which options."""

import os
import urllib.parse

import pytest


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: ctest runs it alone")


def pytest_addoption(parser):
    parser.addoption("--mode")
    parser.addoption("--record")


@pytest.fixture(autouse=True)
def record(request):
    yield
    options = request.config
    assert options.getoption("--mode") == "listed"
    # The node ID from the module on: where the IDs begin depends on the
    # arguments pytest was given.
    node = request.node.nodeid
    name = os.path.basename(request.node.path) + node[node.index("::"):]
    name = urllib.parse.quote(name, safe="")
    with open(os.path.join(options.getoption("--record"), name), "w"):
        pass
