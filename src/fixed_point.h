// Q15 counts and the integer steps the controller is built from. Signed overflow is undefined in
// C++. The products of counts and the row sums cannot overflow: each 16 x 16 product is exact in
// int32, and a static_assert in controller_kernel.h bounds every row's sum below 2^31, so the
// kernel adds them as plain int32. The one step that can leave the int32 range, a shifted sum times
// its scale, goes through std::uint32_t, which wraps modulo 2^32; C++20 makes the conversion back
// to a signed type modular.
#pragma once

#include <cstdint>

// A count: one sign bit and fifteen fraction bits; a converter's full range is 32768 counts.
using q15 = std::int16_t;

// a * b modulo 2^32.
constexpr std::int32_t wrap_mul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Arithmetic shift by 15: rounds toward minus infinity (-1 stays -1; a division by 32768
// would give 0).
constexpr std::int32_t shift_q15(std::int32_t a) {
    return a >> 15;
}

// The low 16 bits as a two's-complement count: wraps, never saturates.
constexpr q15 wrap_to_count(std::int32_t a) {
    return static_cast<q15>(a);
}

// The alternatives a fixed-point designer may choose instead, for the study of the loop: clamp
// where the program wraps, round to nearest where it floors.

// a * b clamped to the int32 range (the exact product needs 64 bits).
constexpr std::int32_t saturate_mul(std::int32_t a, std::int32_t b) {
    const std::int64_t p = std::int64_t{a} * std::int64_t{b};
    constexpr std::int64_t kMax = INT32_MAX;
    constexpr std::int64_t kMin = INT32_MIN;
    return static_cast<std::int32_t>(p > kMax ? kMax : (p < kMin ? kMin : p));
}

// a clamped to the int16 range.
constexpr q15 saturate_to_count(std::int32_t a) {
    return static_cast<q15>(a > INT16_MAX ? INT16_MAX : (a < INT16_MIN ? INT16_MIN : a));
}

// Shift by 15 rounding to nearest, halves up: 2^14 is added first. The add is done in 64 bits so a
// clamped INT32_MAX cannot overflow into a negative value; where an add in 32 bits would have
// wrapped, the result differs from it by 2^17, so its low 16 bits, all a wrapping narrowing
// keeps, are the same. The result always fits int32.
constexpr std::int32_t round_shift_q15(std::int32_t a) {
    return static_cast<std::int32_t>((std::int64_t{a} + (std::int64_t{1} << 14)) >> 15);
}
