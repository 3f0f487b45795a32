#!/usr/bin/env python3
"""pend_study scale against the independent model (reference/model/pendscale.py) on the program's
design and the example designs: `scale --design F --format json` for a short sweep of each, and
the model's scale of the same file.

Compared exactly: every channel's name, its peak in the scenario and over the sweep, its
worst-case bound (null where unbounded), the references sized for, whether the sweep lost a
run, and the proposal's state scaling, sensor ranges (before and after), scales, whether a scale
was raised, its own peaks and whether the commands keep the headroom. All of these are binary64
sums, products and quotients in one order, or integers, on the same loop: the C++ is exact there.
Each headroom (log2(32768 / count)) is held to 1e-12 bits: it comes from the platform's log2,
which need not round as Python's does. A continuous plant runs on the hold the program reports
(model.designs checks that hold against the model's own); a design with unstable modes of more
than one state needs numpy for the judge's recovery test (exit 77, skipped, without it).

Usage: pendscale_test.py --study PEND_STUDY --designs-dir DIR"""
import argparse
import json
import math
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "reference", "model"))
import pendesign  # noqa: E402
import pendscale  # noqa: E402

# Each design, and the scenario its sweep runs: reference, the references sized for (None: as
# far as the counts no scaling moves keep the headroom), steps; whether its state_range is taken
# out (its physical gains' ranges then chosen by the worst-case bound, by the program and by the
# model's reader); and whether the sensor ranges are kept (--keep-ranges).
CASES = (
    ("program.toml", 0.9, 0.92, 200, False, False),
    ("dc_motor.toml", 0.9, 0.92, 200, False, False),
    ("maglev.toml", 0.9, 0.92, 200, False, False),
    ("quad_tank.toml", 0.9, 0.92, 200, False, False),
    ("maglev.toml", 0.9, 0.92, 200, True, False),
    ("program.toml", 0.5, 0.6, 200, False, True),
    ("quad_tank.toml", 0.9, None, 200, False, True),
)


def differences(path, got, want):
    """Where two JSON values differ, key by key: headroom to 1e-12 bits, the rest exactly."""
    if isinstance(want, dict):
        out = []
        for key in want:
            if key not in got:
                out.append("%s.%s: missing" % (path, key))
            else:
                out += differences(path + "." + key, got[key], want[key])
        return out
    if isinstance(want, list):
        if not isinstance(got, list) or len(got) != len(want):
            return ["%s: %r, model %r" % (path, got, want)]
        return [d for i, (g, w) in enumerate(zip(got, want))
                for d in differences("%s[%d]" % (path, i), g, w)]  # fmt: skip
    if path.endswith("headroom_bits") and got is not None and want is not None:
        return [] if abs(got - want) <= 1e-12 else ["%s: %r, model %r" % (path, got, want)]
    if isinstance(want, float) and isinstance(got, int) and not isinstance(got, bool):
        got = float(got)  # JSON's 4 for 4.0
    return [] if got == want and type(got) is type(want) else [
        "%s: %r, model %r" % (path, got, want)]  # fmt: skip


def case_problems(study, folder, name, reference, up_to, steps, chosen, keep, work):
    path = os.path.join(folder, name)
    if chosen:
        with open(path) as f:
            text = re.sub(r"^state_range = .*\n", "", f.read(), flags=re.M)
        path = os.path.join(work, "chosen_" + name)
        with open(path, "w") as f:
            f.write(text)
    args = [study, "scale", "--design", path, "--reference", repr(reference), "--steps",
            str(steps), "--output", "", "--format", "json"]  # fmt: skip
    args += [] if up_to is None else ["--up-to", repr(up_to)]
    args += ["--keep-ranges"] if keep else []
    done = subprocess.run(args, capture_output=True, check=False)
    if done.returncode != 0:
        return ["pend_study failed, status %d: %s" % (done.returncode, done.stderr.decode())]
    got = json.loads(done.stdout)
    design = pendesign.read_design(path)
    if design.continuous:
        held = got["design"]["plant"]
        design = design.with_hold([[float(v) for v in row] for row in held["A"]],
                                  [[float(v) for v in row] for row in held["B"]])  # fmt: skip
    want = pendscale.scale_figures(design, reference, steps, up_to=up_to, keep_ranges=keep)
    if not want.pop("fits"):
        return ["the model finds no proposal: " + want["why"]]
    # The design's own scales, which the chosen state ranges decide, then every figure.
    problems = differences("arithmetic", got["arithmetic"], {
        "state_scale": design.state_scale, "output_scale": design.output_scale})  # fmt: skip
    if chosen and "state ranges chosen by the worst-case bound" not in got["design"]["quantization"]:
        problems.append("the note does not say how the ranges were chosen")
    problems += differences("", got, want)
    # The proposal's peaks are the ones the sizing aimed at: every sensor (unless the ranges are
    # kept: then they are the design's) and state within the headroom asked for, and close to it.
    target = 32768.0 * 2.0**-got["headroom"]
    p, k, _ = pendscale.sizes(design)
    if keep and got["proposal"]["sensor_range"] != got["proposal"]["sensor_range_before"]:
        problems.append("the sensor ranges moved though kept")
    if got["keep_ranges"] != keep:
        problems.append("keep_ranges: %r" % got["keep_ranges"])
    if keep and got["ranges_moved"] is None:
        problems.append("no proposal that moves the ranges to weigh the kept ones against")
    for c in got["proposal"]["counts"][p if keep else 0: p + k]:
        if not (0.98 * target < c["count"] <= target):
            problems.append("proposal %s: %r, not within 2%% below %r" % (c["channel"], c["count"],
                                                                         target))  # fmt: skip
    return problems


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--study", required=True)
    parser.add_argument("--designs-dir", required=True)
    args = parser.parse_args(argv)
    failed = skipped = 0
    for name, reference, up_to, steps, chosen, keep in CASES:
        label = "scale of %s%s --reference %g%s --steps %d%s" % (
            name, " without state_range" if chosen else "", reference,
            "" if up_to is None else " --up-to %g" % up_to, steps,
            " --keep-ranges" if keep else "")  # fmt: skip
        try:
            with tempfile.TemporaryDirectory() as work:
                problems = case_problems(os.path.abspath(args.study), args.designs_dir, name,
                                         reference, up_to, steps, chosen, keep,
                                         work)  # fmt: skip
        except pendesign.Unavailable as e:
            print("skipped %s: %s" % (label, e))
            skipped += 1
            continue
        if problems:
            failed += 1
            print("FAIL %s\n  %s" % (label, "\n  ".join(p[:300] for p in problems[:12])))
        else:
            print("same %s" % label)
    return 1 if failed else (77 if skipped else 0)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
