#include "controller_kernel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "controller.h"
#include "random_counts.h"

namespace {

using State = std::array<q15, Controller::kStates>;
using Input = std::array<q15, Controller::kInputs>;

// The program's modes run through the shared kernel must be Controller, update for update, over
// runs that reach every wrap: random states and inputs over the whole count range.
TEST(VariantController, WrapFloorIsTheProgramsController) {
    RandomCounts counts(0x9E3779B97F4A7C15U);
    for (int run = 0; run < 20; ++run) {
        const State initial = {counts.next(), counts.next(), counts.next(), counts.next()};
        Controller program(initial);
        VariantController<Overflow::wrap, Rounding::floor> variant(initial);
        for (int n = 0; n < 5000; ++n) {
            const Input u = {counts.next(), counts.next(), counts.next()};
            program.update(u);
            variant.update(u);
            ASSERT_EQ(variant.outputs()[0], program.outputs()[0]) << "run " << run << " step " << n;
            ASSERT_EQ(variant.state(), program.state()) << "run " << run << " step " << n;
        }
    }
}

template <Overflow O, Rounding R>
q15 result_of(const State& x, const Input& u, std::size_t row) {
    VariantController<O, R> controller(x);
    controller.update(u);
    return row < Controller::kStates ? controller.state()[row] : controller.outputs()[0];
}

// Worked by hand from the tables, one column per mode. Row 2 is -5025 x0 + 7140 x2 + 4291 u0
// - 16311 u2; the output row 1367 x0 + 1564 x1 + 7940 x2 + 9145 x3 + 7233 u0 + 3566 u1 - 1951 u2;
// row 1 is 4811 x1 + 1327 x3 - 6 u0 + 6365 u1 + 1962 u2.
TEST(VariantController, EachModeAtTheCasesThatMatter) {
    struct Case {
        const char* what;
        State x;
        Input u;
        std::size_t row;  // a state row, or kStates for the output
        q15 wrap_floor, saturate_floor, wrap_nearest, saturate_nearest;
    };
    const Case cases[] = {
        // Sum 398615580; floor: 12164 * 122955 = 1495624620, >> 15 = 45642 (wraps or clamps);
        // nearest: 12165 * 122955 = 1495747575, rounds to 45647.
        {"state leaves int16", {-32768, 0, 32767, 0}, {0, 0, 0}, 2, -19894, 32767, -19889, 32767},
        // Sum 933094428; floor: 28475 * 122955 = 3501143625 wraps to -793823671 (-24226) or
        // clamps to 2^31 - 1 (65535, then 32767); nearest: 28476 gives -793700716 (-24222).
        {"scale product leaves int32",
         {-32768, 0, 32767, 0},
         {0, 0, -32768},
         2,
         -24226,
         32767,
         -24222,
         32767},
        // Sum 417781201; floor: 12749 * 153480 = 1956716520, >> 15 = 59714; nearest: 12750
        // gives 1956870000, rounds to 59719.
        {"output leaves int16",
         {0, 0, 0, 0},
         {32767, 32767, -32768},
         4,
         -5822,
         32767,
         -5817,
         32767},
        // Sum -1: floor gives -1 * 122955 >> 15 = -4; nearest rounds -1/32768 to 0.
        {"sum of -1", {0, 0, 0, -1}, {-221, 0, 0}, 1, -4, -4, 0, 0},
        {"sum of +1", {0, 0, 0, 1}, {221, 0, 0}, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((result_of<Overflow::wrap, Rounding::floor>(c.x, c.u, c.row)), c.wrap_floor)
            << c.what;
        EXPECT_EQ((result_of<Overflow::saturate, Rounding::floor>(c.x, c.u, c.row)),
                  c.saturate_floor)
            << c.what;
        EXPECT_EQ((result_of<Overflow::wrap, Rounding::nearest>(c.x, c.u, c.row)), c.wrap_nearest)
            << c.what;
        EXPECT_EQ((result_of<Overflow::saturate, Rounding::nearest>(c.x, c.u, c.row)),
                  c.saturate_nearest)
            << c.what;
    }
}

// The bound behind the proof that no row sum leaves int32: the sum of a row's |entries| of both
// tables, times 2^15 (the largest |count|). Checked on small tables whose bound is known, at
// and across INT32_MAX.
TEST(RowSumBound, IsTheSumOfMagnitudesTimesFullScale) {
    using controller_kernel::largest_row_sum;
    constexpr std::array<q15, 4> a = {100, -200, 0, -32768};
    constexpr std::array<q15, 6> b = {1, -2, 3, 7, 0, -9};
    // Row 0 of a (two entries) and the second row of b (entries 3..5).
    EXPECT_EQ(largest_row_sum(a, 0, 2, b, 3, 3), (100 + 200 + 7 + 9) * std::int64_t{32768});
    // A row that starts past entry 0, with a negative full-scale entry.
    EXPECT_EQ(largest_row_sum(a, 2, 2, b, 0, 3), (32768 + 1 + 2 + 3) * std::int64_t{32768});
    // 65536 in magnitude reaches 2^31, one past INT32_MAX: such a row could overflow.
    constexpr std::array<q15, 2> edge = {-32768, -32768};
    constexpr std::array<q15, 1> none = {0};
    EXPECT_EQ(largest_row_sum(edge, 0, 2, none, 0, 0), std::int64_t{1} << 31);
    EXPECT_GT(largest_row_sum(edge, 0, 2, none, 0, 0), INT32_MAX);
    EXPECT_TRUE(controller_kernel::row_sums_fit_int32());
}

}  // namespace
