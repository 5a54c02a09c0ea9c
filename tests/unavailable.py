#!/usr/bin/env python3
"""What a test does about a part it could not run here: it reports itself
skipped, with the reasons, so that it is seen rather than passed. Under CI,
whose set-up installs everything and runs as root, such a skip means the rig
broke, and the test fails instead.

As a program it stands in for a test whose tool is not installed:

  unavailable.py REASON...
"""

import os
import sys

SKIP = 77
# A skip for a reason no machine of this kind can get past, which CI
# accepts; every other skip fails under CI.
MACHINE_KIND = "no machine of this kind can run it"


def under_ci():
    return os.environ.get("CI") == "true"


def skipped(reasons):
    """The exit status for a test that could not run `reasons`."""
    if under_ci():
        print("FAILED: skipped under CI, where it must run:",
              "; ".join(reasons))
        return 1
    print("skipped:", "; ".join(reasons))
    return SKIP


if __name__ == "__main__":
    sys.exit(skipped([" ".join(sys.argv[1:])]))
