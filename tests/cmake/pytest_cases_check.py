#!/usr/bin/env python3
"""Registers the suites in pytest_cases/ with add_pytest_cases and runs them
with ctest: every test function is a test of its own, whatever its name,
and ran with the options given; those whose function or one of whose rows
carries the serial mark, and only those, run alone; a suite with two cases
of one name fails the configuration, naming the case.

  pytest_cases_check.py --scratch DIR
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.join(HERE, "pytest_cases")

EXPECTED = {
    "fixture.names.4kib_blocks": ["test_names.py::test_4kib_blocks"],
    "fixture.names.Upper_case": ["test_names.py::test_Upper_case"],
    "fixture.names.block_2_of_3": ["test_names.py::test_block_2_of_3"],
    "fixture.names.rows": ["test_names.py::test_rows[a]",
                           "test_names.py::test_rows[b::c]",
                           "test_names.py::test_rows[d e]"],
    "fixture.names.TestGroup.method": ["test_names.py::TestGroup::test_method"],
    "fixture.names.in_a_module_named_after":
        ["names_test.py::test_in_a_module_named_after"],
}
SERIAL = ["fixture.names.block_2_of_3", "fixture.names.rows"]


def run_alone(build):
    """The tests of `build` that ctest runs alone (RUN_SERIAL)."""
    listed = json.loads(subprocess.run(
        ["ctest", "--test-dir", build, "--show-only=json-v1"],
        capture_output=True, text=True, check=True).stdout)
    return sorted(test["name"] for test in listed["tests"]
                  if any(p["name"] == "RUN_SERIAL" and p["value"]
                         for p in test.get("properties", [])))


def configure(suite, build, record):
    return subprocess.run(
        ["cmake", "-S", PROJECT, "-B", build, f"-DSUITE={suite}",
         f"-DRECORD={record}", f"-DPython3_EXECUTABLE={sys.executable}"],
        capture_output=True, text=True, env=dict(
            os.environ, PYTHONDONTWRITEBYTECODE="1"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scratch", required=True)
    scratch = parser.parse_args().scratch
    shutil.rmtree(scratch, ignore_errors=True)
    record = os.path.join(scratch, "record")
    os.makedirs(record)

    build = os.path.join(scratch, "cases")
    done = configure("cases", build, record)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(os.path.join(build, "names.txt")) as f:
        names = f.read().split(";")
    assert sorted(names) == sorted(EXPECTED), names
    alone = run_alone(build)
    assert alone == SERIAL, alone
    done = subprocess.run(["ctest", "--test-dir", build, "--output-on-failure"],
                          capture_output=True, text=True)
    print(done.stdout, end="")
    assert done.returncode == 0, done.stdout + done.stderr
    ran = sorted(urllib.parse.unquote(n) for n in os.listdir(record))
    assert ran == sorted(sum(EXPECTED.values(), [])), ran

    done = configure("clash", os.path.join(scratch, "clash"), record)
    print(done.stderr, end="")
    assert done.returncode != 0, done.stdout
    assert "twin_test.py::test_same" in done.stderr.replace("\n", ""), \
        done.stderr
    assert "fixture.twin.same" in done.stderr, done.stderr
    shutil.rmtree(scratch)
    print("every case registered and ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())
