"""The module's speed against pend_study's: a 71-step run from Python against the loop's own
time (pend_study's rate on a long run, times 71 steps) and a bare call into the module, and one
map both ways.

Usage: PYTHONPATH=build/release/python /usr/bin/python3 python/bench.py build/release/bin/pend_study
Prints what it measures here; the figures are this machine's, not checked.
"""

import subprocess
import sys
import time

import pendloop


def seconds(work, repeat):
    """The least time of `repeat` calls of work."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def main(pend_study):
    # pend_study run's loop: its rate on a long run past a 71-step run's time (each its JSON
    # printed, as the module prints it); the process of a 71-step run, its start included.
    run = [pend_study, "run", "--output", "", "--format", "json"]
    cli_71 = seconds(lambda: subprocess.run([*run, "--steps", "71"], check=True,
                                            capture_output=True), 30)
    long_steps = 2_000_000
    cli_long = seconds(lambda: subprocess.run([*run, "--steps", str(long_steps)], check=True,
                                              capture_output=True), 3)
    per_step = (cli_long - cli_71) / (long_steps - 71)
    calls = 2000

    def repeated(work, n):
        for _ in range(n):
            work()

    py_run = seconds(lambda: repeated(lambda: pendloop.run(steps=71), calls), 3) / calls
    py_read = seconds(lambda: repeated(lambda: pendloop.run(steps=71).verdict, calls), 3) / calls
    # The call: Python into the module and back with nothing to do (a Design's is_program).
    design = pendloop.program()
    bare = 100_000
    py_call = seconds(lambda: repeated(lambda: design.is_program, bare), 3) / bare
    py_long = seconds(lambda: pendloop.run(steps=long_steps), 3)
    loop_71 = 71 * per_step
    aim = 2 * loop_71 + py_call
    print(f"run, 71 steps: pend_study's loop {loop_71 * 1e6:.1f} us "
          f"({per_step * 1e9:.1f} ns a step), its whole process {cli_71 * 1e6:.0f} us; "
          f"a bare call into the module {py_call * 1e6:.2f} us")
    print(f"run, 71 steps from Python: {py_run * 1e6:.1f} us a call (the loop and the history "
          f"array), aim at most {aim * 1e6:.1f} us (twice the loop plus the call): "
          f"{'within' if py_run <= aim else 'over'}; {py_read * 1e6:.1f} us with a field read "
          f"(the JSON printed and parsed)")
    print(f"run, {long_steps} steps: pend_study {cli_long - cli_71:.3f} s past a short run's "
          f"time, from Python {py_long:.3f} s (with the history array)")
    args = ["--grid", "201", "--steps", "1000", "--threads", "2"]
    cli_map = seconds(lambda: subprocess.run(
        [pend_study, "map", *args, "--output", "", "--format", "json"], check=True,
        capture_output=True), 3)
    py_map = seconds(lambda: pendloop.map(grid=201, steps=1000, threads=2), 3)
    print(f"map, 201 x 201 cells, 1000 steps, 2 threads: pend_study {cli_map:.3f} s "
          f"(its start included), from Python {py_map:.3f} s")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: bench.py PEND_STUDY")
    main(sys.argv[1])
