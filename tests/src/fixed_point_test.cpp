/*
 * Pins the edge behaviour of the 32-bit product, the right shift by 15 bits and the narrowing to
 * 16 bits, each in two forms. The wrapping and flooring forms are checked first, then the
 * saturating and rounding ones, partly on the same inputs, so the expected values show where the
 * two arithmetics part. The tests are independent of each other and share only the two int32
 * limits.
 */
#include "fixed_point.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(FixedPoint, ScaleProductsWrapModulo2To32) {
    // 28475 * 122955 = 3501143625, which is 2^32 - 793823671 more than fits.
    EXPECT_EQ(wrap_mul(28475, 122955), -793823671);
    EXPECT_EQ(wrap_mul(-28475, 122955), 793823671);
    EXPECT_EQ(wrap_mul(65536, 65536), 0);
    EXPECT_EQ(wrap_mul(-3, 7), -21);
}

TEST(FixedPoint, ShiftFloorsTowardMinusInfinity) {
    EXPECT_EQ(shift_q15(-1), -1);
    EXPECT_EQ(shift_q15(-32768), -1);
    // -32769 / 32768 lies just below -1, so the floor is -2, where integer division would truncate
    // to -1.
    EXPECT_EQ(shift_q15(-32769), -2);
    EXPECT_EQ(shift_q15(32767), 0);
    EXPECT_EQ(shift_q15(32768), 1);
    EXPECT_EQ(shift_q15(kMin), -65536);
}

TEST(FixedPoint, NarrowingKeepsTheLow16Bits) {
    EXPECT_EQ(wrap_to_count(32767), 32767);
    EXPECT_EQ(wrap_to_count(32768), -32768);
    EXPECT_EQ(wrap_to_count(-32769), 32767);
    // Bit 15 of 45642 is set, so the low half reads as negative: 45642 - 65536 = -19894.
    EXPECT_EQ(wrap_to_count(45642), -19894);
    EXPECT_EQ(wrap_to_count(65536 + 7), 7);
}

// The alternatives: clamping in place of wrapping, rounding to nearest (halves up) in place of
// flooring.
TEST(FixedPoint, SaturatingNarrowingsClampAtTheLimits) {
    EXPECT_EQ(saturate_mul(28475, 122955), kMax);
    EXPECT_EQ(saturate_mul(-28475, 122955), kMin);
    EXPECT_EQ(saturate_mul(65536, -32768), kMin);  // exactly -2^31 fits
    EXPECT_EQ(saturate_mul(65536, 32768), kMax);   // 2^31 does not
    EXPECT_EQ(saturate_mul(-3, 7), -21);
    EXPECT_EQ(saturate_to_count(32767), 32767);
    EXPECT_EQ(saturate_to_count(32768), 32767);
    EXPECT_EQ(saturate_to_count(-32768), -32768);
    EXPECT_EQ(saturate_to_count(-32769), -32768);
    EXPECT_EQ(saturate_to_count(45642), 32767);
    EXPECT_EQ(saturate_to_count(kMin), -32768);
}

TEST(FixedPoint, RoundingShiftTakesTheNearestHalvesUp) {
    EXPECT_EQ(round_shift_q15(16383), 0);
    EXPECT_EQ(round_shift_q15(16384), 1);
    EXPECT_EQ(round_shift_q15(-1), 0);
    EXPECT_EQ(round_shift_q15(-16384), 0);  // -1/2 rounds up
    // With the half added, -16385 + 16384 = -1, which floors to -1; one count higher the sum is 0.
    EXPECT_EQ(round_shift_q15(-16385), -1);
    EXPECT_EQ(round_shift_q15(-49152), -1);  // -3/2 rounds up
    // The added half cannot overflow at the ends of the range.
    EXPECT_EQ(round_shift_q15(kMax), 65536);
    EXPECT_EQ(round_shift_q15(kMin), -65536);
}

}  // namespace
