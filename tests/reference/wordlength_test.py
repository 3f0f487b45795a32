#!/usr/bin/env python3
"""`pend_study wordlength --design F --format json` against the independent model
(reference/model/pendwordlength.py), exactly: every key the model gives (all but the design's and
the arithmetic's description, which model.designs checks), for the program's design and the
three example designs. A continuous plant runs on the hold the program reports (model.designs
checks that hold against the model's own).

Long runs in pure Python are slow, so each case is short: a few hundred steps, a bit range of
two to four lengths, and a reference a little below the design's Q15 margin, so that each
length's search up to its edge (over the fixed 2000 steps of a margin run) takes a handful of
runs; maglev's range crosses the length at which the ball is lost, with the fewest bits inside
it. The Q31 figures are checked at the same steps as the Q15 ones.

Usage: wordlength_test.py --study PEND_STUDY --designs-dir DIR. Exits 77 (skipped) when a design
needs numpy and it is missing (the unstable modes of a plant of more than one state)."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "reference", "model"))
import pendesign  # noqa: E402
import pendwordlength as wl  # noqa: E402

# A static gain (no controller state): x' = x / 2 + u / 4, y = x, u = -(y - r) / 2 + 2 r: at rest
# y = r; its first overshoot, 1.125 r, passes the bound 1.2 at the margin's edge.
STATIC = """[plant]
A = [[0.5]]
B = [[0.25]]
C = [[1.0]]
D = [[0.0]]
[sensors]
range = [2.0]
reference = [1.0]
[actuator]
range = 4.0
reference_gain = 2.0
[controller]
A = []
B = []
C = [[]]
D = [[-16384]]
output_scale = 32768
[judge]
bound = { y0 = 1.2 }
"""

# (file, reference, steps, LO..HI, tolerance or None)
CASES = (
    ("program.toml", "1.15", 300, "14..16", None),
    ("program.toml", "1.1", 200, "15..16", "1e-9"),  # no length keeps the rest point
    ("dc_motor.toml", "1.7", 300, "15..16", None),
    ("maglev.toml", "1.5", 300, "6..9", None),  # lost at 6; the fewest bits inside the range
    ("quad_tank.toml", "1.65", 300, "15..16", None),
    ("static.toml", "0.95", 200, "2..6", "0.02"),
)


def differences(path, got, want):
    """Where two JSON values differ, key by key (floats compared exactly); only the model's keys
    are compared, and every one of them must be present."""
    if isinstance(want, dict) and isinstance(got, dict):
        out = []
        if got.keys() != want.keys() and path != "":
            out.append("%s: keys %s, model %s" % (path, sorted(got), sorted(want)))
        for key in want.keys():
            if key not in got:
                out.append("%s.%s: missing" % (path, key))
            else:
                out += differences(path + "." + key, got[key], want[key])
        return out
    if isinstance(want, list) and isinstance(got, list) and len(got) == len(want):
        return [d for i, (g, w) in enumerate(zip(got, want)) for d in
                differences("%s[%d]" % (path, i), g, w)]  # fmt: skip
    same = got == want and isinstance(got, bool) == isinstance(want, bool)
    return [] if same else ["%s: %r, model %r" % (path, got, want)]


def study_json(study, path, reference, steps, bits, tolerance):
    command = [study, "wordlength", "--design", path, "--format", "json", "--output", "",
               "--reference", reference, "--steps", str(steps), "--bits", bits]
    if tolerance is not None:
        command += ["--tolerance", tolerance]
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run(command, cwd=folder, capture_output=True, check=False)
    if done.returncode != 0:
        raise RuntimeError("pend_study failed, status %d: %s" % (done.returncode, done.stderr))
    return json.loads(done.stdout)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--study", required=True)
    parser.add_argument("--designs-dir", required=True)
    args = parser.parse_args(argv)
    failed = 0
    work = tempfile.TemporaryDirectory()
    with open(os.path.join(work.name, "static.toml"), "w") as f:
        f.write(STATIC)
    for name, reference, steps, bits, tolerance in CASES:
        folder = work.name if name == "static.toml" else os.path.abspath(args.designs_dir)
        path = os.path.join(folder, name)
        label = "%s --reference %s --steps %d --bits %s%s" % (
            name, reference, steps, bits, "" if tolerance is None else " --tolerance " + tolerance)
        started = time.monotonic()
        got = study_json(os.path.abspath(args.study), path, reference, steps, bits, tolerance)
        design = pendesign.read_design(path)
        if design.continuous:
            plant = got["design"]["plant"]
            design = design.with_hold(plant["A"], plant["B"])
        lo, hi = (int(v) for v in bits.split(".."))
        try:
            result = wl.wordlength(design, float(reference), steps, lo, hi,
                                   None if tolerance is None else float(tolerance))
        except pendesign.Unavailable as e:
            print("skipped %s: %s" % (label, e))
            return 77
        want = wl.wordlength_json(design, result)
        problems = differences("", got, want)
        seconds = time.monotonic() - started
        if problems:
            failed += 1
            print("FAIL %s\n  %s" % (label, "\n  ".join(p[:400] for p in problems[:12])))
        else:
            print("same %s: fewest bits %s, %s (%.1f s)" % (
                label, result.fewest, ", ".join(
                    "%d %s" % (r.bits, "kept" if r.fits and r.q15.verdict.kept else "lost")
                    for r in result.rows), seconds))  # fmt: skip
    if failed:
        print("%d case(s) differ from the model" % failed)
        return 1
    print("every case's wordlength JSON is the model's")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
