"""Every name Python accepts for a test function: a digit or a capital
right after test_, a digit later, rows, a method of a test class; the
serial mark on a function and on one row of another."""

import pytest


def test_4kib_blocks():
    pass


def test_Upper_case():
    pass


@pytest.mark.serial
def test_block_2_of_3():
    pass


@pytest.mark.parametrize("row", [
    "a", pytest.param("b::c", marks=pytest.mark.serial), "d e"])
def test_rows(row):
    pass


class TestGroup:
    def test_method(self):
        pass
