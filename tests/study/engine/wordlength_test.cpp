#include "wordlength.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <tuple>

#include "scale.h"
#include "wide_controller.h"

namespace {

using study::WordLengthResult;

// Each row is the program's real gains quantized to its length; the fewest bits are the shortest
// length from which every longer one keeps the loop within the tolerance.
TEST(WordLength, RowsAndTheFewestBits) {
    for (const double tolerance : {0.01, 0.003, 0.0001}) {
        study::WordLengthOptions o;
        o.base.steps = 3000;
        o.lo = 8;
        o.hi = 16;
        o.tolerance = tolerance;
        const WordLengthResult r = study::wordlength(o);
        ASSERT_EQ(r.rows.size(), 9U);
        const study::RealGains gains = study::real_gains(study::program_controller_tables());
        bool all = true;
        int fewest = study::kFewestBitsNone;
        for (std::size_t n = 0; n < r.rows.size(); ++n) {
            const study::WordLengthRow& row = r.rows[n];
            EXPECT_EQ(row.bits, 16 - static_cast<int>(n));
            ASSERT_TRUE(row.fits);
            EXPECT_EQ(row.design.controller, study::quantize(gains, row.bits).tables);
            all =
                all && row.q15.verdict.kept && std::fabs(study::offset_of(row.q15, r)) <= tolerance;
            if (all) {
                fewest = row.bits;
            }
        }
        EXPECT_EQ(r.fewest, fewest) << tolerance;
    }
}

// Q31 counts leave the coefficients as they are and shrink the dither: at every length that
// keeps the loop, the Q31 band is narrower than the Q15 one by a large factor.
TEST(WordLength, Q31CountsShrinkTheDither) {
    study::WordLengthOptions o;
    o.base.steps = 3000;
    o.lo = 12;
    const WordLengthResult r = study::wordlength(o);
    for (const study::WordLengthRow& row : r.rows) {
        ASSERT_TRUE(row.q15.verdict.kept) << row.bits;
        ASSERT_TRUE(row.q31.verdict.kept) << row.bits;
        const double w15 = row.q15.position.max - row.q15.position.min;
        const double w31 = row.q31.position.max - row.q31.position.min;
        EXPECT_GT(w15, 1000.0 * w31) << row.bits;
    }
    // The ideal rest point is the unquantized gains' (the same as the tables' real values for
    // the program's design).
    EXPECT_NEAR(r.ideal_mean, 0.900157, 1e-6);
}

// The Q31 controller on Q15 counts times 2^16 gives the Q15 controller's result times 2^16, to
// within what the Q15 shifts drop: the first floors up to one unit, which the scale multiplies by
// scale / 32768, and the second up to one more.
TEST(WideTableController, MatchesTheQ15ControllerAtSixteenTimesTheBits) {
    const auto& tables = study::program_controller_tables();
    const std::array<q15, 4> x = {1200, -3000, 250, 7000};
    const std::array<q15, 3> u = {-4000, 9000, 1500};
    TableController<Overflow::wrap, Rounding::floor> narrow(tables, x);
    study::WideTableController<Overflow::wrap, Rounding::floor> wide(
        tables, {x[0] * 65536, x[1] * 65536, x[2] * 65536, x[3] * 65536});
    narrow.update(u);
    study::Bounded<study::q31, study::kMaxSensors> wide_u(3);
    for (std::size_t c = 0; c < 3; ++c) {
        wide_u[c] = u[c] * 65536;
    }
    wide.update(wide_u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(wide.state()[i] / 65536.0, narrow.state()[i],
                    tables.state_scale / 32768.0 + 1.0)
            << i;
        EXPECT_NE(wide.state()[i] % 65536, 0) << i;  // it keeps the bits below the Q15 count
    }
    EXPECT_NEAR(wide.outputs()[0] / 65536.0, narrow.outputs()[0],
                tables.output_scale / 32768.0 + 1.0);
}

// The wide arithmetic against exact 128-bit values: the scale product wraps or clamps, the final
// shift rounds to nearest without overflowing at the clamp, the narrowing wraps or clamps.
TEST(WideArithmetic, AtTheEdges) {
    __extension__ using i128 = __int128;
    using Wrap = study::WideArithmetic<Overflow::wrap, Rounding::nearest>;
    using Clamp = study::WideArithmetic<Overflow::saturate, Rounding::nearest>;
    const std::int64_t big = std::int64_t{1} << 33;
    EXPECT_EQ(Wrap::scale(big, std::int64_t{1} << 30), INT64_MIN);  // 2^63 wraps to -2^63
    EXPECT_EQ(Wrap::scale(-big, 3), -3 * big);
    EXPECT_EQ(Clamp::scale(big, std::int64_t{1} << 30), INT64_MAX);
    EXPECT_EQ(Clamp::scale(-big, std::int64_t{1} << 31), INT64_MIN);
    EXPECT_EQ(Clamp::scale(-big, -(std::int64_t{1} << 31)), INT64_MAX);
    for (const std::int64_t a : {INT64_MAX, INT64_MIN, std::int64_t{16383}, std::int64_t{16384},
                                 std::int64_t{-16384}, std::int64_t{-16385}}) {
        const auto exact = static_cast<std::int64_t>((i128{a} + (i128{1} << 14)) >> 15);
        EXPECT_EQ(Clamp::final_shift(a), exact) << a;
    }
    // The shift by 15 floors, or rounds half up.
    using Floor = study::WideArithmetic<Overflow::wrap, Rounding::floor>;
    for (const auto& [a, floor, nearest] :
         {std::tuple{std::int64_t{16383}, 0, 0}, std::tuple{std::int64_t{16384}, 0, 1},
          std::tuple{std::int64_t{-1}, -1, 0}, std::tuple{std::int64_t{-16385}, -1, -1},
          std::tuple{std::int64_t{3} << 15, 3, 3}}) {
        EXPECT_EQ(Floor::shift(a), floor) << a;
        EXPECT_EQ(Wrap::shift(a), nearest) << a;
        EXPECT_EQ(Clamp::shift(a), nearest) << a;
    }
    EXPECT_EQ(Wrap::narrow((std::int64_t{1} << 32) + 5), 5);
    EXPECT_EQ(Clamp::narrow(std::int64_t{1} << 40), INT32_MAX);
    EXPECT_EQ(Clamp::narrow(-(std::int64_t{1} << 40)), INT32_MIN);
}

}  // namespace
