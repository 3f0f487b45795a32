#!/usr/bin/env python3
"""The plant's zero-order hold and unstable modes (study/model/plant_analysis) against scipy and
numpy, on about thirty cases drawn with a fixed seed: structured ones (integrators, rotations,
stiff and defective matrices, the inverted pendulum) and random ones with n from 1 to 16, m from
1 to 4, |A|_1 from 1e-3 to 50 and t from 1e-4 to 1.

Ad and Bd must equal the blocks of scipy.linalg.expm([[A t, B t], [0, 0]]) to 1e-12 relative to
each matrix's largest entry. The unstable modes of (A, B) read as a discrete plant, and of the
C++'s own (Ad, Bd), must have the magnitudes of numpy.linalg.eigvals above 1 + 1e-6 (each pair
once), left eigenvectors of unit norm with the sign and phase rule and a small residual, and the
drive gains |w . B[:, j]| of scipy's left eigenvectors where the eigenvalue is simple. With
--timed (an optimised build without sanitizers), one call for n = 16 must take well under a
millisecond.

Usage: zoh_test.py ZOH_PROBE [--timed]. Exits 77 (skipped) without scipy, unless under CI."""
import json
import math
import os
import subprocess
import sys
import tempfile

SEED = 20240611
TOLERANCE = 1e-12        # Ad, Bd and the magnitudes, relative
UNSTABLE = 1.0 + 1e-6    # plant_analysis.h's kUnstableMagnitude
RESIDUAL = 1e-12         # |w A - lambda w| relative to |A|_2
GAIN = 1e-13             # drive gains against scipy's eigenvectors, times their condition
MILLISECOND = 1000.0     # microseconds
# The Pade degrees' theta (Higham 2005): the cases must reach every degree and the squaring.
THETAS = [(3, 1.495585217958292e-2), (5, 2.539398330063230e-1), (7, 9.504178996162932e-1),
          (9, 2.097847961257068e0)]


def structured(np):
    """(name, A, B, t) with known shapes."""
    cases = []
    cases.append(("scalar", np.array([[-2.0]]), np.array([[3.0]]), 0.01))
    cases.append(("double integrator", np.array([[0.0, 1.0], [0.0, 0.0]]),
                  np.array([[0.0], [1.0]]), 0.01))
    cases.append(("rotation", np.array([[0.0, 10.0], [-10.0, 0.0]]), np.array([[0.0], [1.0]]), 0.1))
    cases.append(("zero A", np.zeros((3, 3)), np.array([[1.0, -2.0], [0.5, 0.0], [3.0, 1.0]]), 0.5))
    cases.append(("chain of 16 integrators", np.eye(16, k=1), np.eye(16)[:, 15:16], 1.0))
    stiff = np.diag([-50.0, -1.0, -1e-3, 0.5])
    stiff[0, 1] = 20.0
    stiff[2, 3] = 1.0
    cases.append(("stiff", stiff, np.array([[1.0], [0.0], [0.0], [1.0]]), 1.0))
    # The inverted pendulum on a cart, continuous: angle, position, rates.
    g, length, mass, cart = 9.81, 0.5, 0.2, 1.0
    pendulum = np.array([[0.0, 0.0, 1.0, 0.0], [0.0, 0.0, 0.0, 1.0],
                         [(mass + cart) * g / (cart * length), 0.0, 0.0, 0.0],
                         [-mass * g / cart, 0.0, 0.0, 0.0]])
    cases.append(("inverted pendulum", pendulum,
                  np.array([[0.0], [0.0], [-1.0 / (cart * length)], [1.0 / cart]]), 0.01))
    cases.append(("Jordan block", 3.0 * np.eye(6) + np.eye(6, k=1), np.ones((6, 2)), 1.0))
    cases.append(("non-normal", np.array([[-1.0, 40.0], [0.0, -2.0]]), np.array([[0.0], [1.0]]),
                  1.0))
    rng = np.random.default_rng(SEED + 1)
    skew = rng.standard_normal((16, 16))
    skew = skew - skew.T
    cases.append(("skew 16", skew * (50.0 / np.linalg.norm(skew, 1)), rng.standard_normal((16, 4)),
                  1.0))
    cases.append(("tiny", np.array([[1e-3, 0.0], [0.0, -1e-3]]), np.array([[1.0], [1.0]]), 1e-4))
    # |M|_1 just within theta_13 (degree 13 at its limit, no halving) and just past twice it
    # (two halvings to within it, then two squarings).
    for name, norm in (("degree 13 at theta", 5.37), ("two halvings", 10.75)):
        a = rng.standard_normal((8, 8))
        cases.append((name, a * (norm / np.linalg.norm(a, 1)), 1e-6 * np.ones((8, 1)), 1.0))
    return cases


def drawn(np, count):
    """Random cases: a normal matrix scaled to its 1-norm, some shifted to be stable."""
    rng = np.random.default_rng(SEED)
    cases = []
    for i in range(count):
        n = 16 if i % 5 == 0 else int(rng.integers(1, 17))
        m = int(rng.integers(1, 5))
        norm = 10.0 ** rng.uniform(-3.0, math.log10(50.0))
        t = 10.0 ** rng.uniform(-4.0, 0.0)
        a = rng.standard_normal((n, n))
        if i % 3 == 1:
            a = a - 1.5 * math.sqrt(n) * np.eye(n)
        a = a * (norm / np.linalg.norm(a, 1))
        b = rng.standard_normal((n, m)) * 10.0 ** rng.uniform(-2.0, 1.0)
        cases.append((f"random {i} (n {n}, m {m}, |A|_1 {norm:.3g}, t {t:.3g})", a, b, t))
    return cases


def case_file(cases):
    lines = [str(len(cases))]
    for _, a, b, t in cases:
        n, m = b.shape
        lines.append(f"{n} {m} {t!r}")
        lines.append(" ".join(repr(float(e)) for e in a.flat))
        lines.append(" ".join(repr(float(e)) for e in b.flat))
    return "\n".join(lines) + "\n"


def relative(np, got, want):
    """Largest |difference| over the largest |entry| of want (or over 1 when want is zero)."""
    scale = np.max(np.abs(want)) if want.size else 0.0
    worst = np.max(np.abs(got - want)) if want.size else 0.0
    return worst / scale if scale > 0.0 else worst


def pade_degree(norm):
    for degree, theta in THETAS:
        if norm <= theta:
            return degree
    return 13


class Worst:
    """The largest error of each kind and its case."""

    def __init__(self):
        self.errors = {}

    def add(self, kind, value, name):
        if kind not in self.errors or value > self.errors[kind][0]:
            self.errors[kind] = (value, name)


def check_modes(np, scipy_linalg, name, a, b, modes, worst, failures):
    """The C++ modes of (a, b) against numpy's eigenvalues and scipy's left eigenvectors."""
    n = a.shape[0]
    values = np.linalg.eigvals(a)
    want = sorted((abs(v) for v in values if v.imag >= 0.0 and abs(v) > UNSTABLE), reverse=True)
    got = [mode["magnitude"] for mode in modes]
    if len(got) != len(want):
        failures.append(f"{name}: {len(got)} unstable modes, numpy has {len(want)}")
        return
    for g, w in zip(got, want):
        error = abs(g - w) / w
        worst.add("magnitude", error, name)
        if error > TOLERANCE:
            failures.append(f"{name}: |lambda| {g!r}, numpy {w!r}")
    size = np.linalg.norm(a, 2)
    left_values, left = scipy_linalg.eig(a, left=True, right=False)
    for mode in modes:
        lam = complex(mode["lambda_re"], mode["lambda_im"])
        w = np.array(mode["w_re"]) + 1j * np.array(mode["w_im"])
        largest = int(np.argmax(np.abs(w)))
        if abs(np.linalg.norm(w) - 1.0) > 1e-15 * n or w[largest].imag != 0.0 or \
                w[largest].real <= 0.0:
            failures.append(f"{name}: mode {lam}: w not of unit norm with its largest entry "
                            "real and positive")
        residual = np.linalg.norm(w @ a - lam * w) / size
        worst.add("residual", residual, name)
        if residual > RESIDUAL:
            failures.append(f"{name}: mode {lam}: |w A - lambda w| / |A| = {residual:.3g}")
        # scipy's left eigenvector of the same eigenvalue, where it is simple (well apart from the
        # others); the gains |w . b| do not depend on w's phase.
        distances = np.abs(left_values - lam)
        k = int(np.argmin(distances))
        apart = np.sort(distances)[1] if n > 1 else math.inf
        if apart < 1e-6 * abs(lam):
            continue
        reference = left[:, k].conj()  # scipy: vl^H a = lambda vl^H
        reference = reference / np.linalg.norm(reference)
        gains = np.abs(reference @ b)
        error = relative(np, np.array(mode["drive_gain"]), gains)
        worst.add("drive gain", error, name)
        # An eigenvector is known to about eps |A| / (the distance to the nearest other
        # eigenvalue): the tolerance widens as the eigenvalues close in.
        condition = max(1.0, size / apart)
        worst.add("drive gain (over its condition)", error / condition, name)
        if error > GAIN * condition:
            failures.append(f"{name}: mode {lam}: drive gains {mode['drive_gain']}, scipy "
                            f"{gains.tolist()}")


def refuses_bad_file(probe, work):
    path = os.path.join(work, "bad.txt")
    with open(path, "w") as f:
        f.write("1\n2 1 0.01\n1 0 x 1\n0 1\n")
    done = subprocess.run([probe, path], capture_output=True, text=True)
    return done.returncode == 2 and done.stdout == "" and len(done.stderr.splitlines()) == 1


def main(probe, timed):
    try:
        import numpy as np
        import scipy.linalg as scipy_linalg
    except ImportError:
        if os.environ.get("CI"):
            print(f"zoh_test: python3-scipy not installed ({sys.executable}), needed under CI")
            return 1
        print(f"zoh_test: python3-scipy not installed, skipped ({sys.executable} has no scipy)")
        return 77
    cases = structured(np) + drawn(np, 20)
    failures = []
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "cases.txt")
        with open(path, "w") as f:
            f.write(case_file(cases))
        done = subprocess.run([probe, path, "--repeat", "20"], capture_output=True, text=True)
        if done.returncode != 0:
            print(done.stderr, end="")
            print(f"zoh_test: the probe failed (exit {done.returncode})")
            return 1
        results = json.loads(done.stdout)["cases"]
        if not refuses_bad_file(probe, work):
            failures.append("the probe does not refuse a case file with a word for a number")
    worst = Worst()
    degrees = set()
    slowest_16 = {"zoh_us": 0.0, "modes_us": 0.0}
    for (name, a, b, t), got in zip(cases, results, strict=True):
        n, m = b.shape
        block = np.zeros((n + m, n + m))
        block[:n, :n] = a * t
        block[:n, n:] = b * t
        degrees.add(pade_degree(np.linalg.norm(block, 1)))
        e = scipy_linalg.expm(block)
        if "why" in got:
            failures.append(f"{name}: no zero-order hold: {got['why']}")
            continue
        ad = np.array(got["a"]).reshape(n, n)
        bd = np.array(got["b"]).reshape(n, m)
        for kind, mine, want in (("Ad", ad, e[:n, :n]), ("Bd", bd, e[:n, n:])):
            error = relative(np, mine, want)
            worst.add(kind, error, name)
            if error > TOLERANCE:
                failures.append(f"{name}: {kind} differs from scipy's by {error:.3g} relative")
        check_modes(np, scipy_linalg, name, a, b, got["modes"], worst, failures)
        check_modes(np, scipy_linalg, name + " discretized", ad, bd, got["modes_discretized"],
                    worst, failures)
        if n == 16:
            for call in slowest_16:
                slowest_16[call] = max(slowest_16[call], got[call])
    if not {3, 5, 7, 9, 13} <= degrees:
        failures.append(f"the cases reach the Pade degrees {sorted(degrees)} only")
    slowest = max(slowest_16.values())
    if timed and slowest >= MILLISECOND:
        failures.append(f"n = 16 takes {slowest:.0f} us, not well under a millisecond")
    for kind, (value, name) in worst.errors.items():
        print(f"worst {kind} error: {value:.3g} ({name})")
    print(f"slowest calls at n = 16: zero_order_hold {slowest_16['zoh_us']:.1f} us, "
          f"unstable_modes {slowest_16['modes_us']:.1f} us")
    for failure in failures:
        print(f"FAIL {failure}")
    print(f"zoh_test: {len(cases)} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["--timed"]):
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2:] == ["--timed"]))
