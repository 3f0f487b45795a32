"""Shared by the examples' generator, their simulation and the tests that run them: numpy and
scipy, or the exit status that says they are missing."""
import os
import sys


def require():
    """Returns when numpy and scipy import; else exits, saying why: status 1 under CI, where they
    must be installed, and 77 (skipped) elsewhere."""
    try:
        import numpy  # noqa: F401
        import scipy.linalg  # noqa: F401
        import scipy.signal  # noqa: F401
    except ImportError:
        if os.environ.get("CI"):
            print("numpy or scipy is missing under CI: install python3-scipy")
            sys.exit(1)
        print("skipped: numpy or scipy not found (install python3-scipy)")
        sys.exit(77)
