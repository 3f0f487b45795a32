// Sine and cosine of our own in plain binary64 (every product and sum rounded on its own, in one
// fixed order, no fused multiply-add, no libm), so that a plant that needs them gives the same
// bits on every CPU and compiler.
//
// Argument reduction: k = the integer nearest x 2/pi, and r = x - k pi/2 with pi/2 split
// Cody-Waite fashion into three 33-bit parts and a tail, k times each of the parts exact for
// |k| < 2^20; r is kept as a double-double r_hi + r_lo. Then Taylor polynomials on
// |r| <= pi/4 (a hair beyond where k x 2/pi rounds across a half): sin to r^17, cos to r^18, in
// Horner form, the terms beyond them below 1e-19 relative.
//
// Error bound: within 1 ulp of the true value for |x| <= kTrigLimit (2^20); the reference test
// (tests/reference/trig_reference.py on tests/study/model/trig_points.cpp) measures the
// largest error over fixed and seeded random points. Beyond kTrigLimit, and for infinities and
// NaN, both give NaN: the reduction's products would no longer be exact, and a plant angle of a
// million radians is long past any question of balance.
#pragma once

namespace study {

inline constexpr double kTrigLimit = 1048576.0;  // 2^20

struct SinCos {
    double sin = 0.0;
    double cos = 0.0;
};

// Both at once, sharing the reduction.
[[nodiscard]] SinCos sin_cos(double x);
[[nodiscard]] inline double sine(double x) {
    return sin_cos(x).sin;
}
[[nodiscard]] inline double cosine(double x) {
    return sin_cos(x).cos;
}

}  // namespace study
