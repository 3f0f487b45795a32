#include "study.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using study::Scenario;
using study::Variant;

// The margin's answer is kept and the grid value 1e-4 above it is lost, for the reference and
// for the initial angle; the ideal (linear, stable) loop is kept to the search's limit.
TEST(Margin, AnswerIsKeptAndOneStepAboveIsLost) {
    Scenario base;
    base.steps = 1000;
    for (const Variant v : study::kVariants) {
        Scenario s = base;
        s.controller = v;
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
            // Just past the margin a count of the controller itself (a state) is the first to
            // leave int16, before any sensor.
            EXPECT_GE(r.first_wrap, 0) << study::variant_name(v) << " " << what;
            EXPECT_GE(r.first_wrap_channel, study::Count::state_0)
                << study::variant_name(v) << " " << what;
            EXPECT_LE(r.first_wrap_channel, study::Count::state_3)
                << study::variant_name(v) << " " << what;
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

// Just past the wrapping controller's reference margin, its first count to leave int16 is the
// controller's own state 0 (headroom 0.39 bits in the program's run), before any sensor.
TEST(RunSummary, FindsTheFirstWrapInsideTheController) {
    Scenario s;
    s.reference = 1.1813;
    s.steps = 200;
    const study::RunSummary r = study::run_scenario(s, nullptr);
    EXPECT_FALSE(r.verdict.kept);
    EXPECT_EQ(r.counts.first_beyond(), 6);
    EXPECT_EQ(r.counts.first_beyond_channel(), study::Count::state_0);
    EXPECT_EQ(r.counts[study::Count::sensor_angle].first, 9);  // three steps later
    // The program's run: no count leaves int16, and state 0 is the tightest.
    const study::RunSummary program = study::run_scenario(Scenario{}, nullptr);
    EXPECT_EQ(program.counts.first_beyond(), -1);
    EXPECT_EQ(program.counts[study::Count::state_0].largest, 24993);
    for (std::size_t c = 0; c < study::kCountChannels; ++c) {
        EXPECT_LE(program.counts[static_cast<study::Count>(c)].largest, 24993) << c;
    }
}

#ifdef __linux__
// The map's default thread count: the CPUs of the affinity, however narrow it is made.
TEST(AvailableCores, AreTheCpusOfTheAffinity) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(study::available_cores(), static_cast<unsigned>(CPU_COUNT(&allowed)));
    std::vector<std::size_t> cpus;
    for (std::size_t c = 0; c < std::size_t{CPU_SETSIZE}; ++c) {
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
    for (std::size_t n = 1; n <= std::min<std::size_t>(cpus.size(), 3); ++n) {
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &narrow);
        ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
        EXPECT_EQ(study::available_cores(), n);
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
}
#endif

}  // namespace
