#!/usr/bin/env python3
"""The study's seeded noise (study/model/noise.h) against mpmath and the independent model
(reference/model/pendnoise.py):

- study::natural_log within MAX_ULPS ulps of mpmath's log at 200 bits, over fixed points (1 and
  its neighbours, sqrt(2) and its neighbours where the reduction switches, powers of two, the
  subnormals and the largest double) and seeded random points (log-uniform over the doubles and
  uniform over (0, 1), where the polar method takes its logarithm); NaN for 0, negatives,
  infinity and NaN. The model's natural_log must give the same bits.
- the generator's first word and the normal deviate of seeded coordinates (seed, trial, step,
  stream) bit for bit against the model's, and the deviates' mean and variance near 0 and 1.

Usage: noise_test.py NOISE_PROBE. Exits 77 (skipped) without mpmath, unless under CI."""
import math
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "reference", "model"))  # fmt: skip
import pendnoise  # noqa: E402
from trig_test import ulps  # noqa: E402

SEED = 20261226
MAX_ULPS = 2.0  # noise.h's stated bound


def log_points():
    sqrt2 = pendnoise.SQRT2
    xs = [1.0, math.nextafter(1.0, 0.0), math.nextafter(1.0, 2.0), sqrt2,
          math.nextafter(sqrt2, 0.0), math.nextafter(sqrt2, 2.0), sqrt2 / 2, 0.5, 2.0, 1e-300,
          5e-324, 2.2250738585072014e-308, 1e-310, 1.7976931348623157e308, 1e300, 0.75, 1e-16]
    xs += [2.0 ** e for e in range(-1074, 1024, 37)]
    rng = random.Random(SEED)
    xs += [10.0 ** rng.uniform(-307.0, 308.0) for _ in range(20000)]
    xs += [rng.random() for _ in range(20000)]
    xs += [1.0 + rng.uniform(-1e-6, 1e-6) for _ in range(2000)]
    return [x for x in xs if x > 0.0]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        import mpmath as mp
    except ImportError:
        print("skipped: mpmath not installed (Debian: python3-mpmath)")
        sys.exit(1 if os.environ.get("CI") else 77)
    mp.mp.prec = 200
    xs = log_points()
    bad = [0.0, -0.0, -1.0, math.inf, -math.inf, math.nan]
    rng = random.Random(SEED + 1)
    coords = [(1, 0, k, c) for k in range(300) for c in (0, 1, 2, 64)]
    coords += [(rng.getrandbits(63), rng.getrandbits(20), rng.getrandbits(31), rng.randrange(80))
               for _ in range(3000)]  # fmt: skip
    request = "".join("log %s\n" % x.hex() for x in xs + bad)
    request += "".join("normal %d %d %d %d\n" % c for c in coords)
    out = subprocess.run([sys.argv[1]], input=request, capture_output=True, text=True,
                         check=True).stdout.splitlines()  # fmt: skip
    if len(out) != len(xs) + len(bad) + len(coords):
        sys.exit("noise_probe gave %d lines for %d requests" % (len(out), len(xs) + len(bad)
                                                               + len(coords)))  # fmt: skip
    failures = []
    worst = (0.0, 1.0)
    for x, line in zip(xs, out):
        got_x, got = (float.fromhex(v) for v in line.split())
        if got_x != x:
            sys.exit("noise_probe read %r as %r" % (x, got_x))
        model = pendnoise.natural_log(x)
        if model.hex() != got.hex():
            failures.append("log(%r): %r, the model's %r" % (x, got, model))
        exact = mp.log(mp.mpf(x))
        err = ulps(mp, got, exact)
        if err > worst[0]:
            worst = (err, x)
        if not err <= MAX_ULPS:
            failures.append("log(%r) = %r: %.3f ulps from %s" % (x, got, err, mp.nstr(exact, 20)))
    for x, line in zip(bad, out[len(xs):]):
        if not math.isnan(float.fromhex(line.split()[1])):
            failures.append("log(%r) is not NaN: %s" % (x, line))
    deviates = []
    for c, line in zip(coords, out[len(xs) + len(bad):]):
        w, d = line.split()
        want_w, want_d = pendnoise.word(*c, 0), pendnoise.normal_deviate(*c)
        if int(w) != want_w or float.fromhex(d).hex() != want_d.hex():
            failures.append("normal%r: word %s deviate %s, the model's %d %s"
                            % (c, w, d, want_w, want_d.hex()))  # fmt: skip
        deviates.append(float.fromhex(d))
    mean = sum(deviates) / len(deviates)
    variance = sum((v - mean) ** 2 for v in deviates) / len(deviates)
    # 4200 deviates: the mean's deviation is 0.015 and the variance's 0.022; 5 of each allowed.
    if abs(mean) > 0.08 or abs(variance - 1.0) > 0.11:
        failures.append("deviates: mean %.4f, variance %.4f" % (mean, variance))
    print("log: %d points, largest error %.3f ulps at %r (bound %.1f); %d deviates, mean %.4f, "
          "variance %.4f" % (len(xs), worst[0], worst[1], MAX_ULPS, len(deviates), mean,
                             variance))  # fmt: skip
    for f in failures[:20]:
        print(f)
    sys.exit(1 if failures else 0)


main()
