"""The study's own sine and cosine, as study/model/trig.h describes them, from that description
alone (sharing no code with the C++), so that a model of the cart-pole can take the program's
bits: k = the integer nearest x 2/pi, r = x - k pi/2 with pi/2 split Cody-Waite fashion into three
parts of 33 significant bits and a 53-bit tail (each part here taken from pi computed in integers
by Machin's formula), the later parts taken away as exact two-sums into r = h + l, then Taylor
polynomials in Horner form, sin to r^17 and cos to r^18, and the quadrant from k's low two bits.
NaN beyond |x| = 2^20, for infinities and NaN.
"""

import math
from fractions import Fraction

LIMIT = 1048576.0


def _pi(bits):
    """pi as a Fraction within 2^-bits: Machin's 16 atan(1/5) - 4 atan(1/239) in integers."""
    one = 1 << (bits + 16)

    def atan_inv(n):
        total, term, k, sign = 0, one // n, 1, 1
        while term:
            total += sign * (term // k)
            term //= n * n
            k += 2
            sign = -sign
        return total

    return Fraction(16 * atan_inv(5) - 4 * atan_inv(239), one)


def _truncated(x, bits):
    """x > 0 cut to its first `bits` significant bits, exactly, as a double."""
    e = 0
    while x >= 2:
        x, e = x / 2, e + 1
    while x < 1:
        x, e = x * 2, e - 1
    return math.ldexp(float(Fraction(math.floor(x * (1 << (bits - 1))), 1 << (bits - 1))), e)


_HALF_PI = _pi(400) / 2
PIO2_A = _truncated(_HALF_PI, 33)
PIO2_B = _truncated(_HALF_PI - Fraction(PIO2_A), 33)
PIO2_C = _truncated(_HALF_PI - Fraction(PIO2_A) - Fraction(PIO2_B), 33)
PIO2_T = float(_HALF_PI - Fraction(PIO2_A) - Fraction(PIO2_B) - Fraction(PIO2_C))
TWO_OVER_PI = float(1 / _HALF_PI)
ROUND_SHIFT = 1.5 * 2.0 ** 52

# 1/n!, each the nearest double (n! exact in binary64 up to 22!).
_S = [(-1) ** i / float(math.factorial(2 * i + 1)) for i in range(1, 9)]  # 1/3! .. 1/17!
_C = [(-1) ** i / float(math.factorial(2 * i)) for i in range(2, 10)]  # 1/4! .. 1/18!


def _horner(z, coefficients):
    p = coefficients[-1]
    for c in reversed(coefficients[:-1]):
        p = c + z * p
    return p


def _sin_kernel(h, l):
    z = h * h
    p = _horner(z, _S)
    return h + ((h * z) * p + (l - (0.5 * z) * l))


def _cos_kernel(h, l):
    z = h * h
    half = 0.5 * z
    q = _horner(z, _C)
    w = 1.0 - half
    return w + (((1.0 - w) - half) + ((z * z) * q - h * l))


def _two_sum(a, b):
    s = a + b
    b_taken = s - a
    a_taken = s - b_taken
    return s, (a - a_taken) + (b - b_taken)


def sin_cos(x):
    if not -LIMIT <= x <= LIMIT:
        return math.nan, math.nan
    k = (x * TWO_OVER_PI + ROUND_SHIFT) - ROUND_SHIFT
    a = x - k * PIO2_A
    hi_b, err_b = _two_sum(a, -(k * PIO2_B))
    hi_c, err_c = _two_sum(hi_b, -(k * PIO2_C))
    lo = (err_b + err_c) - k * PIO2_T
    h, l = _two_sum(hi_c, lo)
    s, c = _sin_kernel(h, l), _cos_kernel(h, l)
    return ((s, c), (c, -s), (-s, -c), (-c, s))[int(k) & 3]
