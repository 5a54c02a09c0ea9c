#!/usr/bin/env python3
"""Stands in for a test whose tool is not installed: reports it skipped
with the reason, so that the test is seen, not missing. Under CI, whose
set-up installs every tool, it fails instead.

  unavailable.py REASON...
"""

import os
import sys

SKIP = 77

reason = " ".join(sys.argv[1:])
if os.environ.get("CI") == "true":
    print(f"FAILED: skipped under CI, where it must run: {reason}")
    sys.exit(1)
print(f"skipped: {reason}")
sys.exit(SKIP)
