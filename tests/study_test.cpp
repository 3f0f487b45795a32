#include "study.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {

using study::Scenario;
using study::Variant;

// The margin's answer is kept and the grid value 1e-4 above it is lost, for the reference and
// for the initial angle; the ideal (linear, stable) loop is kept to the search's limit.
TEST(Margin, AnswerIsKeptAndOneStepAboveIsLost) {
    Scenario base;
    base.steps = 1000;
    for (const Variant v : study::kVariants) {
        const Scenario s = study::with_variant(base, v);
        for (const bool by_reference : {true, false}) {
            const study::MarginResult r = study::search_margin(s, by_reference);
            const char* what = by_reference ? "reference" : "angle";
            ASSERT_FALSE(r.lost_at_start) << study::variant_name(v) << " " << what;
            if (v == Variant::ideal) {
                EXPECT_TRUE(r.beyond) << what;
                continue;
            }
            ASSERT_FALSE(r.beyond) << study::variant_name(v) << " " << what;
            EXPECT_NEAR(r.lost - r.value, 1e-4, 1e-12);
            Scenario kept = s;
            Scenario lost = s;
            (by_reference ? kept.reference : kept.initial[0]) = r.value;
            (by_reference ? lost.reference : lost.initial[0]) = r.lost;
            EXPECT_TRUE(study::judge(kept).kept) << study::variant_name(v) << " " << what;
            EXPECT_FALSE(study::judge(lost).kept) << study::variant_name(v) << " " << what;
            // The wrapping controllers lose the loop right where the angle count wraps.
            if (v == Variant::wrap_floor || v == Variant::wrap_nearest) {
                EXPECT_GE(r.first_wrap, 0);
                EXPECT_EQ(r.first_wrap_channel, 0U);
            }
        }
    }
}

// The map is the same whatever the number of threads, cell for cell.
TEST(Map, SameWithOneThreadAndAll) {
    study::MapOptions o;
    o.grid = 23;
    o.base.steps = 300;
    o.threads = 1;
    const study::MapResult one = study::map(o);
    o.threads = std::max(2U, study::available_cores());
    const study::MapResult all = study::map(o);
    for (std::size_t v = 0; v < one.kept.size(); ++v) {
        EXPECT_EQ(one.kept[v], all.kept[v]) << v;
        EXPECT_EQ(one.kept_fraction(v), all.kept_fraction(v)) << v;
    }
    EXPECT_EQ(one.steps, all.steps);
    // The range shows the boundary: the fixed-point loops keep some cells and lose others, and
    // saturation keeps more than wrapping.
    EXPECT_GT(one.kept_fraction(0), 0.05);
    EXPECT_LT(one.kept_fraction(0), 0.95);
    EXPECT_GT(one.kept_fraction(1), one.kept_fraction(0));
    EXPECT_EQ(one.kept_fraction(2), 1.0);
}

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

}  // namespace
