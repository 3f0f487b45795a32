// Seeded noise with the same bits on every CPU, compiler and thread count: a counter-based
// generator (each draw a hash of its coordinates, so no draw depends on which were made
// before), normal deviates by Marsaglia's polar method and a logarithm of our own, all plain
// binary64 + - * / and sqrt (correctly rounded by IEEE 754) in one fixed order; libm's log
// never feeds a result.
//
// The generator: splitmix64's finalizer mix(z) (z + 0x9E3779B97F4A7C15, then xor-shift 30 and
// multiply by 0xBF58476D1CE4E5B9, xor-shift 27 and multiply by 0x94D049BB133111EB, xor-shift
// 31, all modulo 2^64), chained over the coordinates:
//   word(seed, trial, step, stream, draw) =
//       mix(mix(mix(mix(mix(seed) ^ trial) ^ step) ^ stream) ^ draw)
// reference/model/pendnoise.py states the same from this text alone.
#pragma once

#include <cstdint>

namespace study {

// The streams of a loop's noise: sensor c draws on stream c, the disturbance of drive j on
// kDisturbanceStream + j.
inline constexpr std::uint64_t kDisturbanceStream = 64;

[[nodiscard]] std::uint64_t noise_word(std::uint64_t seed, std::uint64_t trial, std::uint64_t step,
                                       std::uint64_t stream, std::uint64_t draw);

// A standard normal deviate (mean 0, deviation 1) for the coordinates: the polar method on
// pairs of uniforms u = (word >> 11) 2^-52 - 1 in [-1, 1), exact, from draws 2a and 2a + 1 for
// attempt a = 0, 1, ...: the first pair with 0 < s = u^2 + v^2 < 1 gives
// u sqrt((-2 log s) / s). A pair is refused with probability 1 - pi/4; after 64 refused pairs
// (probability below 1e-42) the deviate is 0.
[[nodiscard]] double normal_deviate(std::uint64_t seed, std::uint64_t trial, std::uint64_t step,
                                    std::uint64_t stream);

// The natural logarithm of a positive finite x (NaN for x <= 0, NaN or infinity): x = m 2^e
// with m in [sqrt(2)/2, sqrt(2)), read from the bits, then log m = 2 atanh(f) with
// f = (m - 1) / (m + 1), |f| <= 0.1716, by its series to f^23 in Horner form (the next term is
// below 2^-60 of the sum), and e ln 2 with ln 2 split into a 32-bit head (e times it exact) and
// a tail: log x = e ln2_hi + (e ln2_lo + log m). Within 2 ulps over the doubles
// (tests/reference/log_test.py measures it against mpmath).
[[nodiscard]] double natural_log(double x);

}  // namespace study
