#!/usr/bin/env python3
"""The program's cart-pole (study/model/cart_pole.h) against the independent model
(reference/model/cartpole.py), and its linearization.

1. The plant alone: cases of parameters, initial states and forces (held, seeded random, a
   pole spinning through hundreds of radians) stepped by cart_pole_probe and by the model. The
   model's sine and cosine are Python's, within an ulp of the program's own, so the runs are not
   bit for bit the same: every state must agree within STATE_TOLERANCE x max(1, |state|) at
   every step, and the first step within FIRST_STEP_ULPS ulps. An ulp's difference at the
   upright grows by e^(8 t) while the pole falls (8 rad/s its unstable pole) and then little:
   the runs here end well inside the tolerance (the largest difference is printed).
2. The model's Jacobian at upright against central differences of its own rates (1e-6 relative),
   and pend_study linearize's discrete plant against scipy's hold of that Jacobian (1e-12 of the
   largest entry).

Usage: cart_pole_test.py CART_POLE_PROBE PEND_STUDY DESIGN. Exits 77 (skipped) without scipy,
unless under CI."""
import json
import math
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "reference", "model"))
import cartpole  # noqa: E402

SEED = 20261226
STATE_TOLERANCE = 1e-9
FIRST_STEP_ULPS = 8
JACOBIAN_TOLERANCE = 1e-6
HOLD_TOLERANCE = 1e-12
EXAMPLE = dict(M=0.325, m=0.075, l=0.133, J=0.075 * 0.266 ** 2 / 12.0, g=9.81, b=0.05, c=1e-4,
               substeps=10)  # fmt: skip


def cases():
    rng = random.Random(SEED)
    bare = dict(EXAMPLE, J=0.0, b=0.0, c=0.0, substeps=1)
    heavy = dict(M=2.0, m=0.5, l=0.4, J=0.01, g=9.81, b=0.5, c=0.01, substeps=7)
    return [
        ("falls from 0.01 rad", EXAMPLE, 0.01, [0.01, 0.0, 0.0, 0.0], [0.0] * 300),
        ("random forces", EXAMPLE, 0.01, [0.3, -0.1, 0.0, 0.2],
         [rng.uniform(-5.0, 5.0) for _ in range(300)]),
        ("no friction, J = 0, one substep", bare, 0.01, [3.0, 0.0, 1.0, 0.0], [1.0] * 300),
        ("spinning", heavy, 0.005, [0.0, 0.0, 60.0, 0.0],
         [rng.uniform(-20.0, 20.0) for _ in range(2000)]),
        ("long sample", heavy, 0.05, [-1.0, 0.5, -2.0, 1.0], [0.0] * 200),
    ]


def probe_run(probe, p, t, x0, forces):
    head = [p["M"], p["m"], p["l"], p["J"], p["g"], p["b"], p["c"], float(p["substeps"]), t]
    text = (" ".join(v.hex() for v in head) + "\n" + " ".join(float(v).hex() for v in x0) + "\n"
            + "".join(float(f).hex() + "\n" for f in forces))  # fmt: skip
    out = subprocess.run([probe], input=text, capture_output=True, text=True, check=True).stdout
    return [[float.fromhex(v) for v in line.split()] for line in out.splitlines()]


def ulps(a, b):
    return abs(a - b) / math.ulp(max(abs(a), abs(b), 2.0 ** -1022))


def plant_problems(probe):
    problems, worst = [], 0.0
    for name, p, t, x0, forces in cases():
        got = probe_run(probe, p, t, x0, forces)
        x = list(x0)
        if len(got) != len(forces):
            problems.append(f"{name}: {len(got)} states for {len(forces)} forces")
            continue
        for k, (f, row) in enumerate(zip(forces, got)):
            x = cartpole.step(p, x, f, t)
            for i, (a, b) in enumerate(zip(row, x)):
                error = abs(a - b) / max(1.0, abs(b))
                worst = max(worst, error)
                if k == 0 and ulps(a, b) > FIRST_STEP_ULPS:
                    problems.append(f"{name}: first step, state {i}: {a!r} against {b!r}")
                if not error <= STATE_TOLERANCE:
                    problems.append(f"{name}: step {k}, state {i}: {a!r} against {b!r}")
                    break
        print(f"{name}: {len(forces)} samples, final angle {got[-1][0]:.6g} (model "
              f"{x[0]:.6g})")
    print(f"largest difference, relative to max(1, |state|): {worst:.3g}")
    return problems


def jacobian_problems():
    p = EXAMPLE
    a, b = cartpole.jacobian(p)
    problems = []
    for j in range(5):  # the four states, then the force
        x, f = [0.0] * 4, 0.0
        h = 1e-6
        up, down = list(x), list(x)
        if j < 4:
            up[j], down[j] = h, -h
            plus, minus = cartpole.rates(p, up, f), cartpole.rates(p, down, f)
        else:
            plus, minus = cartpole.rates(p, x, h), cartpole.rates(p, x, -h)
        for i in range(4):
            numeric = (plus[i] - minus[i]) / (2.0 * h)
            analytic = a[i][j] if j < 4 else b[i][0]
            if abs(numeric - analytic) > JACOBIAN_TOLERANCE * max(1.0, abs(analytic)):
                problems.append(f"Jacobian [{i}][{j}]: {analytic!r}, differences {numeric!r}")
    return problems


def linearize_problems(study, design_path):
    try:
        import numpy as np
        from scipy.linalg import expm
    except ImportError:
        print("skipped: numpy or scipy not found (python3-scipy)")
        sys.exit(1 if os.environ.get("CI") else 77)
    design, p = cartpole.read_design(design_path)
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "linear.toml")
        got = json.loads(subprocess.run(
            [study, "linearize", "--design", design_path, "--output", out, "--format", "json"],
            capture_output=True, text=True, check=True).stdout)  # fmt: skip
        # The file it writes reads back as the same discrete plant, now a linear one.
        import pendesign  # noqa: PLC0415
        linear = pendesign.read_design(out)
    a, b = cartpole.jacobian(p)
    block = np.zeros((5, 5))
    block[:4, :4], block[:4, 4:] = a, b
    held = expm(block * design.sample_time)
    problems = []
    for key, want in (("A", held[:4, :4]), ("B", held[:4, 4:])):
        reported = np.array(got["design"]["plant"][key], dtype=float)
        scale = np.max(np.abs(want))
        if np.max(np.abs(reported - want)) > HOLD_TOLERANCE * scale:
            problems.append(f"linearize {key}: {reported.tolist()} against {want.tolist()}")
        if linear.plant[key] != reported.tolist():
            problems.append(f"the written design's {key} is not the one reported")
    if list(linear.outputs) != list(design.outputs) or linear.continuous:
        problems.append("the written design's outputs or its continuous flag differ")
    return problems


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    probe, study, design_path = sys.argv[1:]
    problems = plant_problems(probe) + jacobian_problems() + linearize_problems(study,
                                                                                design_path)
    for p in problems[:20]:
        print("FAIL " + p)
    return 1 if problems else 0


sys.exit(main())
