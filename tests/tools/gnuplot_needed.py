"""Shared by the plot tests: whether gnuplot is here to run them."""
import os
import shutil


def missing_status():
    """None when gnuplot is found; else the test's exit status, printed with why: 1 under CI,
    where it must be installed, and 77 (skipped) elsewhere."""
    if shutil.which("gnuplot") is not None:
        return None
    if os.environ.get("CI"):
        print("gnuplot is missing under CI: install gnuplot-nox")
        return 1
    print("skipped: gnuplot not found (install gnuplot-nox)")
    return 77
