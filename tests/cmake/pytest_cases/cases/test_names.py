"""Every name Python accepts for a test function: a digit or a capital
right after test_, a digit later, rows, a method of a test class."""

import pytest


def test_4kib_blocks():
    pass


def test_Upper_case():
    pass


def test_block_2_of_3():
    pass


@pytest.mark.parametrize("row", ["a", "b::c", "d e"])
def test_rows(row):
    pass


class TestGroup:
    def test_method(self):
        pass
