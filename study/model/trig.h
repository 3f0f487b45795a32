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

// The reduction's and the polynomials' constants, shared with the lockstep lanes' sine and
// cosine (study/lanes), which take the same operations in the same order lane by lane.
namespace trig {

// pi/2 = kPio2a + kPio2b + kPio2c + kPio2t: the first three have 33 significant bits each, so
// k times each is exact for |k| < 2^20; the tail carries the next 53.
inline constexpr double kPio2a = 0x1.921fb544p+0;
inline constexpr double kPio2b = 0x1.0b4611a6p-34;
inline constexpr double kPio2c = 0x1.3198a2ep-69;
inline constexpr double kPio2t = 0x1.b839a252049c1p-104;
inline constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
// Adding and taking away 1.5 x 2^52 rounds a double below 2^51 to the nearest integer.
inline constexpr double kRoundShift = 0x1.8p52;

// The Taylor coefficients 1/n!, each the double nearest (n! is exact in binary64 up to 22!).
inline constexpr double kS3 = -1.0 / 6.0;
inline constexpr double kS5 = 1.0 / 120.0;
inline constexpr double kS7 = -1.0 / 5040.0;
inline constexpr double kS9 = 1.0 / 362880.0;
inline constexpr double kS11 = -1.0 / 39916800.0;
inline constexpr double kS13 = 1.0 / 6227020800.0;
inline constexpr double kS15 = -1.0 / 1307674368000.0;
inline constexpr double kS17 = 1.0 / 355687428096000.0;
inline constexpr double kC4 = 1.0 / 24.0;
inline constexpr double kC6 = -1.0 / 720.0;
inline constexpr double kC8 = 1.0 / 40320.0;
inline constexpr double kC10 = -1.0 / 3628800.0;
inline constexpr double kC12 = 1.0 / 479001600.0;
inline constexpr double kC14 = -1.0 / 87178291200.0;
inline constexpr double kC16 = 1.0 / 20922789888000.0;
inline constexpr double kC18 = -1.0 / 6402373705728000.0;

}  // namespace trig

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
