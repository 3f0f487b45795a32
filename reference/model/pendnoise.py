"""Seeded noise as docs/designs.md defines it, from the definitions alone (sharing no code with
the C++): a counter-based generator (splitmix64's finalizer chained over the draw's coordinates),
normal deviates by Marsaglia's polar method and a natural logarithm of binary64 + - * / and
sqrt alone, each operation in the documented order, so that every value has the program's bits.

    word(seed, trial, step, stream, draw) = mix(mix(mix(mix(mix(seed) ^ trial) ^ step) ^ stream) ^ draw)

Sensor c draws on stream c, the disturbance of drive j on stream 64 + j.
"""

import math
import struct

MASK = (1 << 64) - 1
DISTURBANCE_STREAM = 64


def mix(z):
    """splitmix64's finalizer, modulo 2^64."""
    z = (z + 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def word(seed, trial, step, stream, draw):
    return mix(mix(mix(mix(mix(seed) ^ trial) ^ step) ^ stream) ^ draw)


def uniform(w):
    """In [-1, 1): the word's top 53 bits as a multiple of 2^-52, less one (both exact)."""
    return float(w >> 11) * 2.0 ** -52 - 1.0


SQRT2 = float.fromhex("0x1.6a09e667f3bcdp+0")
LN2_HI = float.fromhex("0x1.62e42fefp-1")  # 32 bits: e times it is exact
LN2_LO = float.fromhex("0x1.473de6af278edp-34")
# 2 atanh(f) = 2 f (1 + f^2/3 + ... + f^22/23): the coefficients 1/3 .. 1/23, each rounded.
SERIES = [1.0 / n for n in range(3, 24, 2)]


def natural_log(x):
    """log x for finite x > 0 (NaN otherwise): x = m 2^e with m in [sqrt(2)/2, sqrt(2)) from the
    bits, f = (m - 1) / (m + 1), log m = 2 f + 2 (f z P(z)) with z = f^2 and P the series in
    Horner form, then e ln2_hi + (e ln2_lo + log m)."""
    if not (0.0 < x <= 1.7976931348623157e308):
        return math.nan
    e = 0
    if x < 2.0 ** -1022:
        x = x * 2.0 ** 54
        e = -54
    bits = struct.unpack("<Q", struct.pack("<d", x))[0]
    e += ((bits >> 52) & 0x7FF) - 1023
    m = struct.unpack("<d", struct.pack("<Q", (bits & ((1 << 52) - 1)) | (0x3FF << 52)))[0]
    if m >= SQRT2:
        m = 0.5 * m
        e += 1
    f = (m - 1.0) / (m + 1.0)
    z = f * f
    p = SERIES[-1]
    for c in reversed(SERIES[:-1]):
        p = c + z * p
    log_m = 2.0 * f + 2.0 * ((f * z) * p)
    de = float(e)
    return de * LN2_HI + (de * LN2_LO + log_m)


def normal_deviate(seed, trial, step, stream):
    """The polar method: for attempt a = 0, 1, ..., u and v from draws 2a and 2a + 1; the first
    pair with 0 < s = u^2 + v^2 < 1 gives u sqrt((-2 log s) / s); 0 after 64 refused pairs."""
    for a in range(64):
        u = uniform(word(seed, trial, step, stream, 2 * a))
        v = uniform(word(seed, trial, step, stream, 2 * a + 1))
        s = u * u + v * v
        if 0.0 < s < 1.0:
            return u * math.sqrt((-2.0 * natural_log(s)) / s)
    return 0.0
