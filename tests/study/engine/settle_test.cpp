// The long run of every controller: an exact repeat of the whole state found, none for a run
// gone non-finite, and the cycle finder on orbits of known period and start.
#include "settle.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "cycle.h"

namespace {

using study::Variant;

// A loop at exact rest (reference 0 from rest) repeats its whole state from the start: period 1.
// The program's loop dithers without an exact repeat within a short run.
TEST(Settle, FindsAnExactRepeatOfTheWholeState) {
    study::SettleOptions rest;
    rest.base.reference = 0.0;
    rest.base.steps = 50;
    for (const study::SettleRow& r : study::settle(rest)) {
        EXPECT_EQ(r.cycle_period, 1) << study::variant_name(r.variant);
        EXPECT_EQ(r.cycle_start, 0) << study::variant_name(r.variant);
        EXPECT_TRUE(r.settled) << study::variant_name(r.variant);
    }
    study::SettleOptions program;
    program.base.steps = 2000;
    for (const study::SettleRow& r : study::settle(program)) {
        EXPECT_EQ(r.cycle_period, 0) << study::variant_name(r.variant);
        EXPECT_TRUE(r.verdict.kept) << study::variant_name(r.variant);
        // The fixed-point loops dither around the reference, the ideal one comes to rest.
        EXPECT_EQ(r.settled, r.variant == Variant::ideal) << study::variant_name(r.variant);
        EXPECT_EQ(r.dither_period > 0.0, r.variant != Variant::ideal)
            << study::variant_name(r.variant);
    }
}

// A run that goes non-finite is lost and has no limit cycle, though its NaN state repeats; its
// bands say they are not finite.
TEST(Settle, ANonFiniteRunHasNoLimitCycle) {
    study::SettleOptions blown;
    blown.base.reference = 1.2;
    blown.base.steps = 10000;
    for (const study::SettleRow& r : study::settle(blown)) {
        const bool wraps = r.variant == Variant::wrap_floor || r.variant == Variant::wrap_nearest;
        EXPECT_EQ(r.verdict.not_finite_from >= 0, wraps) << study::variant_name(r.variant);
        EXPECT_EQ(r.cycle_period, 0) << study::variant_name(r.variant);
        EXPECT_EQ(r.tail[0].finite, !wraps) << study::variant_name(r.variant);
        EXPECT_EQ(r.verdict.kept, !wraps) << study::variant_name(r.variant);
    }
}

// A synthetic stepper with a known orbit: a lead-in of `start` states, then a cycle of `period`
// states, so the cycle finder is seen to report any period and start, not only period 1.
struct Orbit {
    std::int64_t start;
    std::int64_t period;
    std::int64_t n = 0;  // steps taken
    void step() { ++n; }
    // The state: distinct on the lead-in, then repeating with the period.
    [[nodiscard]] std::int64_t state() const { return n < start ? -1 - n : (n - start) % period; }
};

TEST(Cycle, FindsAKnownPeriodAndStart) {
    struct Case {
        std::int64_t start;
        std::int64_t period;
        std::int64_t steps;
        study::Cycle expected;
    };
    const Case cases[] = {
        {0, 1, 10, {1, 0}},           {0, 7, 10, {7, 0}},      {5, 3, 100, {3, 5}},
        {37, 12, 49, {12, 37}},       {37, 12, 48, {0, 0}},  // start + period one step past the run
        {1000, 64, 2000, {64, 1000}}, {3, 1000, 500, {0, 0}},  // a period longer than the run
        {129, 2, 131, {2, 129}},      {64, 65, 129, {65, 64}},
    };
    const auto same = [](const Orbit& a, const Orbit& b) { return a.state() == b.state(); };
    for (const Case& c : cases) {
        const study::Cycle got = study::find_cycle(Orbit{c.start, c.period}, c.steps, same);
        EXPECT_EQ(got.period, c.expected.period) << c.start << " " << c.period << " " << c.steps;
        EXPECT_EQ(got.start, c.expected.start) << c.start << " " << c.period << " " << c.steps;
    }
}

}  // namespace
