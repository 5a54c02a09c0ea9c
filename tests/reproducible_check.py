#!/usr/bin/env python3
"""Builds the shipped artifacts twice, in two build directories and at two
different times, with no SOURCE_DATE_EPOCH set, and checks that the
executable and the package are the same bytes. When they differ,
diffoscope (where installed) shows where.

  reproducible_check.py --source DIR --scratch DIR --kind deb|zip
      --executable NAME -- CMAKE_OPTION...
"""

import argparse
import filecmp
import glob
import os
import shutil
import subprocess
import sys
import time


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, (
        f"{' '.join(command)} exited {done.returncode}\n"
        f"--- stdout\n{done.stdout}--- stderr\n{done.stderr}")
    return done


def build(source, directory, kind, cmake_options, environment):
    """The build's artifacts: {name: path}."""
    run(["cmake", "-S", source, "-B", directory, "-G", "Ninja",
         "-DBUILD_TESTING=OFF"] + cmake_options, env=environment)
    run(["cmake", "--build", directory], env=environment)
    packages = os.path.join(directory, "packages")
    run(["cpack", "-G", kind.upper(), "-B", packages], cwd=directory,
        env=environment)
    found = glob.glob(os.path.join(packages, f"*.{kind}"))
    assert len(found) == 1, found
    return found[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--kind", choices=["deb", "zip"], required=True)
    parser.add_argument("--executable", required=True)
    parser.add_argument("cmake_options", nargs="*")
    options = parser.parse_args()

    # The default is what is checked: a plain build, dated by the tree.
    environment = {k: v for k, v in os.environ.items()
                   if k != "SOURCE_DATE_EPOCH"}
    shutil.rmtree(options.scratch, ignore_errors=True)
    pairs = {}
    for build_name in ["first", "second"]:
        directory = os.path.join(options.scratch, build_name)
        package = build(options.source, directory, options.kind,
                        options.cmake_options, environment)
        for name, path in [("package", package),
                           ("executable",
                            os.path.join(directory, options.executable))]:
            pairs.setdefault(name, []).append(path)
        # Time stamps count seconds: the second build is in a later one.
        time.sleep(1.1)

    differing = [name for name, (first, second) in pairs.items()
                 if not filecmp.cmp(first, second, shallow=False)]
    for name in differing:
        first, second = pairs[name]
        print(f"the {name}s differ: {first} {second}")
        if shutil.which("diffoscope"):
            shown = subprocess.run(["diffoscope", "--text", "-", first, second],
                                   capture_output=True, text=True)
            print(shown.stdout[:20000], shown.stderr[:2000], end="")
    if differing:
        print("FAILED: two builds of one tree differ:", ", ".join(differing))
        return 1
    for name, (first, _) in sorted(pairs.items()):
        print(f"{name} built twice the same: {os.path.basename(first)}, "
              f"{os.path.getsize(first)} bytes")
    shutil.rmtree(options.scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
