#!/usr/bin/env python3
"""Compiles each Python file given with every warning an error: what a
newer Python warns of at every run (an invalid escape in a string, which
3.12 calls a SyntaxWarning on standard error) fails here first.

  python_warnings_check.py FILE...
"""

import sys
import warnings


def main():
    warnings.simplefilter("error")
    failed = 0
    for path in sys.argv[1:]:
        with open(path, encoding="utf-8") as f:
            source = f.read()
        try:
            compile(source, path, "exec", dont_inherit=True)
        except (SyntaxError, Warning) as warning:
            print(f"{path}: {warning}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
