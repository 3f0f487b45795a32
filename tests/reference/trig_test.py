#!/usr/bin/env python3
"""study::sin_cos (study/model/trig.h) against mpmath at 200 bits: a fixed list of points (zero,
tiny and subnormal values, multiples of pi/4 and pi/2 and their neighbours, the doubles nearest
k pi/2 for the k of the hardest reductions below 2^20, the limit's edges) and seeded random
points: uniform over the angles a cart-pole plant meets (|x| <= 4), log-uniform up to 2^20, and
near multiples of pi/2. Each result must lie within MAX_ULPS ulps of the true value (an ulp of
the true value's binade); beyond 2^20 and for infinities and NaN both results must be NaN.
Prints the largest error found and the speed against libm (not gated).

Usage: trig_test.py TRIG_PROBE. Exits 77 (skipped) without mpmath, unless under CI."""
import json
import math
import os
import random
import subprocess
import sys

SEED = 20261226
MAX_ULPS = 1.0   # trig.h's stated bound
LIMIT = 2.0 ** 20


def points(mp):
    xs = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 1e-20, 1e-8, 1e-3,
          0.1, 0.5, 1.0, 2.0, 3.0, 4.0, 10.0, 100.0, 1e3, 1e4, 1e5, -1e5, LIMIT, -LIMIT,
          math.nextafter(LIMIT, 0.0)]
    for k in range(-16, 17):
        x = float(k * mp.pi / 4)
        xs += [x, math.nextafter(x, math.inf), math.nextafter(x, -math.inf)]
    # The doubles nearest k pi/2 whose remainder is smallest relative to the double: searched
    # over k below 2^20 by the remainder's size (cheap with floats of k pi/2 in mpmath).
    hardest = []
    mp.mp.prec = 200
    half_pi = mp.pi / 2
    for k in range(1, 2 ** 20, 37):
        x = float(k * half_pi)
        hardest.append((abs(mp.mpf(x) - k * half_pi) / x, x))
    hardest.sort()
    xs += [x for _, x in hardest[:200]] + [-x for _, x in hardest[:50]]
    rng = random.Random(SEED)
    xs += [rng.uniform(-4.0, 4.0) for _ in range(20000)]
    xs += [math.copysign(10.0 ** rng.uniform(-10.0, math.log10(LIMIT)), rng.random() - 0.5)
           for _ in range(20000)]
    for _ in range(5000):
        k = rng.randrange(-2 ** 20 // 2, 2 ** 20 // 2)
        x = float(k * half_pi)
        xs.append(x + rng.randint(-8, 8) * math.ulp(x))
    return xs


def ulps(mp, value, exact):
    """|value - exact| in ulps of exact's binade (the smallest subnormal's below the normals)."""
    e = abs(float(exact))
    ulp = math.ulp(e) if e != 0.0 else 5e-324
    return float(abs(mp.mpf(value) - exact) / ulp)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        import mpmath as mp
    except ImportError:
        print("skipped: mpmath not installed (Debian: python3-mpmath)")
        sys.exit(1 if os.environ.get("CI") else 77)
    probe = sys.argv[1]
    xs = points(mp) + [LIMIT * 2.0, -LIMIT * 2.0, 1e300, math.inf, -math.inf, math.nan]
    text = "".join(x.hex() + "\n" for x in xs)
    out = subprocess.run([probe], input=text, capture_output=True, text=True, check=True).stdout
    rows = [line.split() for line in out.splitlines()]
    if len(rows) != len(xs):
        sys.exit(f"trig_probe gave {len(rows)} lines for {len(xs)} points")
    mp.mp.prec = 200
    worst = {"sin": (0.0, 0.0), "cos": (0.0, 0.0)}
    failures = []
    for x, row in zip(xs, rows):
        got_x, s, c = (float.fromhex(v) for v in row)
        if not (got_x == x or (math.isnan(x) and math.isnan(got_x))):
            sys.exit(f"trig_probe read {x!r} as {got_x!r}")
        if not abs(x) <= LIMIT:
            if not (math.isnan(s) and math.isnan(c)):
                failures.append(f"x = {x!r}: expected NaN beyond the limit, got {s!r} {c!r}")
            continue
        for name, got, exact in (("sin", s, mp.sin(mp.mpf(x))), ("cos", c, mp.cos(mp.mpf(x)))):
            err = ulps(mp, got, exact)
            if err > worst[name][0]:
                worst[name] = (err, x)
            if not err <= MAX_ULPS:
                failures.append(f"{name}({x!r}) = {got!r}: {err:.3f} ulps from {mp.nstr(exact, 20)}")
    speed = json.loads(subprocess.run([probe, "--speed", "2000000"], capture_output=True,
                                      text=True, check=True).stdout)
    print(json.dumps({"points": len(xs), "max_ulps": {k: v[0] for k, v in worst.items()},
                      "worst_at": {k: v[1] for k, v in worst.items()}, "bound_ulps": MAX_ULPS,
                      "ns_per_call": speed}, indent=1))
    for f in failures[:20]:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
