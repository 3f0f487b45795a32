#!/usr/bin/env python3
"""designs/examples/simulate.py against pend_study on the program's loop: for each scenario the
history simulate.py computes, written as pend_study writes it, must equal pend_study run's file
byte for byte (wrapping, saturating, floor and nearest, the ideal controller, runs that blow up);
and the same for the program's shape given as real gains at a short word length, which checks
simulate.py's quantization against the study's.

Usage: simulate_test.py SIMULATE_DIR PEND_STUDY PROGRAM_TOML. Exits 77 (skipped) without numpy
and scipy, or 1 under CI, where they must be installed.
"""
import os
import subprocess
import sys
import tempfile
import tomllib

SCENARIOS = [
    # reference, steps, controller, overflow, rounding, initial
    (0.9, 71, "fixed", "wrap", "floor", None),
    (0.9, 71, "ideal", "wrap", "floor", None),
    (1.2, 3000, "fixed", "wrap", "floor", None),
    (1.25, 3000, "fixed", "saturate", "nearest", None),
    (0.5, 500, "fixed", "wrap", "nearest", (0.1, 0.0, -0.5, 0.2)),
    (1.19, 2000, "fixed", "saturate", "floor", None),
]


def history(simulate, design, reference, steps, controller, overflow, rounding, initial):
    records = []
    simulate.run(design, reference, steps, controller=controller, overflow=overflow,
                 rounding=rounding, initial=initial, history=records)
    return "".join("%f %f %f %f\r\n" % (t, *y) for t, y in records).encode()


def study(pend_study, design_path, folder, reference, steps, controller, overflow, rounding,
          initial):
    out = os.path.join(folder, "run.txt")
    args = [pend_study, "run", "--design", design_path, "--reference", repr(reference),
            "--steps", str(steps), "--controller", controller, "--output", out]
    if controller == "fixed":
        args += ["--overflow", overflow, "--rounding", rounding]
    if initial is not None:
        args += ["--initial", ",".join(repr(v) for v in initial)]
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def real_gains_design(program_path, folder):
    """The program's loop with its tables given as the real gains they stand for, each nudged
    off its count, to be quantized to 11 bits."""
    with open(program_path, "rb") as f:
        controller = tomllib.load(f)["controller"]
    with open(program_path) as f:
        text = f.read()
    lines = ["[controller]", "word_length = 11"]
    for name, scale in (("A", "state_scale"), ("B", "state_scale"), ("C", "output_scale"),
                        ("D", "output_scale")):
        rows = [[(e / 32768.0) * (controller[scale] / 32768.0) * 1.0007 for e in row]
                for row in controller[name]]
        lines.append(f"{name}_real = [" + ", ".join(
            "[" + ", ".join(repr(v) for v in row) + "]" for row in rows) + "]")
    path = os.path.join(folder, "real.toml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n\n" + text[text.index("[sensors]"):])
    return path


def main():
    simulate_dir, pend_study, program = sys.argv[1:4]
    sys.path.insert(0, simulate_dir)
    sys.dont_write_bytecode = True  # nothing left in the source tree
    import simulate
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        real = real_gains_design(program, folder)
        # Which gains the ideal controller of a design of real gains runs on is the format's
        # to settle (the given ones, or the quantized ones): that design runs fixed-point only.
        cases = [(program, s) for s in SCENARIOS] + [(real, s) for s in SCENARIOS
                                                      if s[2] == "fixed"]
        for path, scenario in cases:
            mine = history(simulate, simulate.Design(path), *scenario)
            theirs = study(pend_study, path, folder, *scenario)
            if mine != theirs:
                failures += 1
                print(f"{os.path.basename(path)} {scenario}: simulate.py's history differs "
                      f"from pend_study run's")
    print(f"{len(cases) - failures} of {len(cases)} histories equal")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
