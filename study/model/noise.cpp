#include "noise.h"

#include <bit>
#include <cmath>
#include <limits>

#include "float_rules.h"

namespace study {

namespace {

std::uint64_t mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
}

// A uniform in [-1, 1): the word's top 53 bits times 2^-52 is exact and below 2, and taking 1
// away from a multiple of 2^-52 in [0, 2) is exact too.
double uniform(std::uint64_t word) {
    return static_cast<double>(word >> 11U) * 0x1p-52 - 1.0;
}

constexpr double kSqrt2 = 0x1.6a09e667f3bcdp+0;  // sqrt(2), rounded
// ln 2 = kLn2Hi + kLn2Lo: the head has 32 significant bits, so e times it is exact for
// |e| < 2^21.
constexpr double kLn2Hi = 0x1.62e42fefp-1;
constexpr double kLn2Lo = 0x1.473de6af278edp-34;
// The series 2 atanh(f) = 2 f (1 + f^2/3 + f^4/5 + ... + f^22/23).
constexpr double kT3 = 1.0 / 3.0;
constexpr double kT5 = 1.0 / 5.0;
constexpr double kT7 = 1.0 / 7.0;
constexpr double kT9 = 1.0 / 9.0;
constexpr double kT11 = 1.0 / 11.0;
constexpr double kT13 = 1.0 / 13.0;
constexpr double kT15 = 1.0 / 15.0;
constexpr double kT17 = 1.0 / 17.0;
constexpr double kT19 = 1.0 / 19.0;
constexpr double kT21 = 1.0 / 21.0;
constexpr double kT23 = 1.0 / 23.0;

}  // namespace

std::uint64_t noise_word(std::uint64_t seed, std::uint64_t trial, std::uint64_t step,
                         std::uint64_t stream, std::uint64_t draw) {
    return mix(mix(mix(mix(mix(seed) ^ trial) ^ step) ^ stream) ^ draw);
}

double natural_log(double x) {
    // Also false for NaN.
    if (!(x > 0.0 && x <= std::numeric_limits<double>::max())) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::int64_t e = 0;
    if (x < 0x1p-1022) {
        x = x * 0x1p54;  // exact: a subnormal made normal
        e = -54;
    }
    const auto bits = std::bit_cast<std::uint64_t>(x);
    e += static_cast<std::int64_t>((bits >> 52U) & 0x7FFU) - 1023;
    // m in [1, 2): x's fraction with the exponent of 1.
    double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFULL) | 0x3FF0000000000000ULL);
    if (m >= kSqrt2) {
        m = 0.5 * m;  // exact
        e += 1;
    }
    // m - 1 is exact (Sterbenz) for m in [1/2, 2].
    const double f = (m - 1.0) / (m + 1.0);
    const double z = f * f;
    const double p =
        kT3 +
        z * (kT5 +
             z * (kT7 +
                  z * (kT9 +
                       z * (kT11 +
                            z * (kT13 +
                                 z * (kT15 + z * (kT17 + z * (kT19 + z * (kT21 + z * kT23)))))))));
    const double log_m = 2.0 * f + 2.0 * ((f * z) * p);
    const auto de = static_cast<double>(e);
    return de * kLn2Hi + (de * kLn2Lo + log_m);
}

double normal_deviate(std::uint64_t seed, std::uint64_t trial, std::uint64_t step,
                      std::uint64_t stream) {
    for (std::uint64_t a = 0; a < 64; ++a) {
        const double u = uniform(noise_word(seed, trial, step, stream, 2 * a));
        const double v = uniform(noise_word(seed, trial, step, stream, 2 * a + 1));
        const double s = u * u + v * v;
        if (s > 0.0 && s < 1.0) {
            return u * std::sqrt((-2.0 * natural_log(s)) / s);
        }
    }
    return 0.0;
}

}  // namespace study
