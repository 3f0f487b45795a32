#include "trig.h"

#include <cstdint>
#include <limits>

#include "float_rules.h"

namespace study {

namespace {

using namespace trig;

// sin(h + l) for |h| <= pi/4 + a little, |l| within an ulp of h: h + (l (1 - h^2/2) + h^3 P(h^2)).
double sin_kernel(double h, double l) {
    const double z = h * h;
    const double p =
        kS3 + z * (kS5 + z * (kS7 + z * (kS9 + z * (kS11 + z * (kS13 + z * (kS15 + z * kS17))))));
    const double tail = (h * z) * p + (l - (0.5 * z) * l);
    return h + tail;
}

// cos(h + l): 1 - h^2/2 rounded as w, its rounding error put back, then h^4 Q(h^2) - h l.
double cos_kernel(double h, double l) {
    const double z = h * h;
    const double half = 0.5 * z;
    const double q =
        kC4 + z * (kC6 + z * (kC8 + z * (kC10 + z * (kC12 + z * (kC14 + z * (kC16 + z * kC18))))));
    const double w = 1.0 - half;
    const double tail = ((1.0 - w) - half) + ((z * z) * q - h * l);
    return w + tail;
}

// s = a + b rounded, and err the exact rest a + b - s (Knuth's two-sum: any magnitudes).
double two_sum(double a, double b, double& err) {
    const double s = a + b;
    const double b_taken = s - a;
    const double a_taken = s - b_taken;
    err = (a - a_taken) + (b - b_taken);
    return s;
}
double two_difference(double a, double b, double& err) {
    return two_sum(a, -b, err);
}

}  // namespace

SinCos sin_cos(double x) {
    // Also false for NaN.
    if (!(x >= -kTrigLimit && x <= kTrigLimit)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    const double k = (x * kTwoOverPi + kRoundShift) - kRoundShift;
    // x - k kPio2a is exact (x and k kPio2a are within a factor 2 of each other, or k = 0);
    // each later part is taken away as an exact sum hi + err, the errors gathered in lo, so
    // that r = h + l keeps its accuracy where x lies close to a multiple of pi/2.
    double err_b = 0.0;
    double err_c = 0.0;
    const double a = x - k * kPio2a;
    const double hi_b = two_difference(a, k * kPio2b, err_b);
    const double hi_c = two_difference(hi_b, k * kPio2c, err_c);
    const double lo = (err_b + err_c) - k * kPio2t;
    double l = 0.0;
    const double h = two_sum(hi_c, lo, l);
    const double s = sin_kernel(h, l);
    const double c = cos_kernel(h, l);
    // k is an integer below 2^20 in magnitude: exact as int64; its two low bits (two's
    // complement) give the quadrant.
    const auto quadrant = static_cast<std::int64_t>(k) & 3;
    switch (quadrant) {
        case 0:
            return {s, c};
        case 1:
            return {c, -s};
        case 2:
            return {-s, -c};
        default:
            return {-c, s};
    }
}

}  // namespace study
