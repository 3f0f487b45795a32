#include "study.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "design.h"
#include "lockstep.h"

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

// From a lost value the search goes down, and finds the same edge the search up finds from a
// kept one; from a negative reference it goes up through zero to it. With nothing kept down to
// the limit it says so.
TEST(Margin, SearchesDownFromALostValue) {
    Scenario s;
    s.steps = 1000;
    const study::MarginResult up = study::search_margin(s, true);
    ASSERT_FALSE(up.searched_down);
    for (const double from : {1.5, 9.99, 25.0}) {  // 25 is searched from the limit, 10
        s.reference = from;
        const study::MarginResult down = study::search_margin(s, true);
        EXPECT_TRUE(down.searched_down) << from;
        EXPECT_FALSE(down.lost_at_start) << from;
        EXPECT_EQ(down.value, up.value) << from;
        EXPECT_EQ(down.lost, up.lost) << from;
        EXPECT_EQ(down.first_wrap, up.first_wrap) << from;
        EXPECT_EQ(down.lost_step, up.lost_step) << from;
    }
    const study::MarginResult stopped = study::search_margin(s, true, false);
    EXPECT_TRUE(stopped.lost_at_start);  // asked not to search down
    EXPECT_FALSE(stopped.searched_down);
    s.reference = -0.9;
    const study::MarginResult through_zero = study::search_margin(s, true);
    EXPECT_FALSE(through_zero.searched_down);
    EXPECT_EQ(through_zero.value, up.value);
    s.reference = 0.9;
    s.initial[0] = 3.9;  // lost for every reference
    const study::MarginResult none = study::search_margin(s, true);
    EXPECT_TRUE(none.searched_down);
    EXPECT_TRUE(none.lost_at_start);
    EXPECT_EQ(none.value, -study::kReferenceLimit);
}

// The search judges the values it may need next together in the lockstep lanes: on every target
// the CPU runs, its answer and the run past the edge are those of the search judged one value at
// a time on the scalar loop, whichever way it goes and wherever it ends.
TEST(Margin, LanesFindTheEdgeTheScalarSearchFinds) {
    struct Case {
        const char* what;
        double reference;
        double angle;
        std::int32_t steps;
        bool down_when_lost;
    };
    const Case cases[] = {
        {"from the program's values", 0.9, 0.1, 1000, true},
        {"a short run", 0.9, 0.1, 120, true},
        {"down from a lost reference", 1.5, 0.1, 1000, true},
        {"from beyond the limit", 25.0, 0.1, 1000, true},
        {"through zero", -0.9, 0.1, 1000, true},
        // Lost where the search starts and kept a few steps of 0.01 above it: the search still
        // goes down.
        {"down from a lost negative reference", -1.2, 0.1, 1000, true},
        {"down from a lost negative angle", 0.9, -0.3, 1000, true},
        {"lost everywhere", 0.9, 3.9, 1000, true},
        {"lost, not searched down", 1.5, 0.1, 1000, false},
    };
    const auto same = [](const study::MarginResult& a, const study::MarginResult& b) {
        return a.searched_down == b.searched_down && a.lost_at_start == b.lost_at_start &&
               a.beyond == b.beyond && a.value == b.value && a.lost == b.lost &&
               a.first_wrap == b.first_wrap && a.first_wrap_channel == b.first_wrap_channel &&
               a.lost_by == b.lost_by && a.lost_step == b.lost_step;
    };
    // The program's compile-time loop, and a design on run-time tables: its gains requantized
    // to 10-bit words (whose searches end elsewhere).
    study::Design requantized = study::program_design();
    requantized.controller = study::quantize(study::source_gains(requantized), 10).tables;
    const std::shared_ptr<const study::Design> designs[] = {
        nullptr, std::make_shared<const study::Design>(requantized)};
    for (const Case& c : cases) {
        for (const auto& design : designs) {
            for (const Variant v : study::kVariants) {
                Scenario s;
                s.design = design;
                s.controller = v;
                s.reference = c.reference;
                s.initial[0] = c.angle;
                s.steps = c.steps;
                for (const bool by_reference : {true, false}) {
                    const study::MarginResult scalar =
                        study::search_margin_scalar(s, by_reference, c.down_when_lost);
                    for (const std::int64_t target : study::lockstep_targets()) {
                        study::use_lockstep_target(target);
                        EXPECT_TRUE(
                            same(study::search_margin(s, by_reference, c.down_when_lost), scalar))
                            << c.what << ", " << (design ? "a design" : "no design") << ", "
                            << study::variant_name(v) << ", "
                            << (by_reference ? "reference" : "angle") << ", "
                            << study::lockstep_target_name(target);
                    }
                    study::use_lockstep_target(0);
                }
            }
        }
    }
}

// The searches and the sweep run in parallel: the same figures and the same file, whatever the
// number of threads.
TEST(Margin, SameWithOneThreadAndMany) {
    const auto run = [](unsigned threads) {
        study::MarginOptions o;
        o.base.steps = 300;
        o.threads = threads;
        char* text = nullptr;
        std::size_t size = 0;
        o.sweep = open_memstream(&text, &size);
        const std::vector<study::MarginRow> rows = study::margin(o);
        std::fclose(o.sweep);
        std::string sweep(text, size);
        std::free(text);
        return std::make_pair(rows, sweep);
    };
    const auto [one, one_sweep] = run(1);
    const auto [many, many_sweep] = run(7);
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].variant, many[i].variant);
        for (const auto& [a, b] : {std::pair(one[i].reference, many[i].reference),
                                   std::pair(one[i].angle, many[i].angle)}) {
            EXPECT_EQ(a.value, b.value) << i;
            EXPECT_EQ(a.beyond, b.beyond) << i;
            EXPECT_EQ(a.first_wrap, b.first_wrap) << i;
            EXPECT_EQ(a.lost_step, b.lost_step) << i;
        }
    }
    EXPECT_EQ(one_sweep, many_sweep);
    EXPECT_EQ(std::count(one_sweep.begin(), one_sweep.end(), '\n'), 1 + study::kSweepPoints);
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
    // Each worker counts itself: as many threads as asked ran cells, the calling one among them.
    EXPECT_EQ(one.threads, 1U);
    EXPECT_EQ(all.threads, o.threads);
    // The steps run in all: every cell's run to its end, or to the step it was lost at.
    std::int64_t expected_steps = 0;
    for (int i = 0; i < o.grid; ++i) {
        for (int j = 0; j < o.grid; ++j) {
            Scenario s = o.base;
            s.initial[0] = study::map_angle(o.grid, j);
            s.initial[2] = study::map_rate(o.grid, i);
            for (const Variant v : o.variants) {
                s.controller = v;
                const study::Verdict verdict = study::judge(s);
                expected_steps += verdict.step >= 0 ? verdict.step + 1 : s.steps;
            }
        }
    }
    EXPECT_EQ(one.steps, expected_steps);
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

// Any two of the five values on the axes, any controllers: the axes swapped give the grid
// transposed, each cell is the verdict of its own scenario, and a controller's cells do not
// depend on the others mapped with it.
TEST(Map, AxesAndControllersAsChosen) {
    study::MapOptions o;
    o.grid = 9;
    o.base.steps = 300;
    o.threads = 3;
    const study::MapResult standard = study::map(o);
    study::MapOptions swapped = o;
    std::swap(swapped.x, swapped.y);
    swapped.variants = {Variant::saturate_floor, Variant::wrap_nearest};
    const study::MapResult transposed = study::map(swapped);
    ASSERT_EQ(transposed.kept.size(), 2U);
    const auto grid = static_cast<std::size_t>(o.grid);
    for (std::size_t i = 0; i < grid; ++i) {
        for (std::size_t j = 0; j < grid; ++j) {
            const std::size_t cell = i * grid + j;
            const std::size_t mirrored = j * grid + i;
            EXPECT_EQ(transposed.kept[0][mirrored], standard.kept[1][cell]) << i << " " << j;
        }
    }
    study::MapOptions by_reference = o;
    by_reference.x = {study::Axis::reference, -2.0, 2.0};
    by_reference.y = {study::Axis::velocity, -1.0, 1.0};
    by_reference.variants = {Variant::wrap_nearest};
    const study::MapResult r = study::map(by_reference);
    int kept = 0;
    for (int i = 0; i < o.grid; ++i) {
        for (int j = 0; j < o.grid; ++j) {
            Scenario s = o.base;
            s.controller = Variant::wrap_nearest;
            s.reference = -2.0 + 4.0 * j / (o.grid - 1);
            s.initial[3] = -1.0 + 2.0 * i / (o.grid - 1);
            const bool expected = study::judge(s).kept;
            EXPECT_EQ(r.kept[0][static_cast<std::size_t>(i * o.grid + j)] == 1, expected)
                << i << " " << j;
            kept += expected ? 1 : 0;
        }
    }
    EXPECT_GT(kept, 0);  // the grid holds both outcomes
    EXPECT_LT(kept, o.grid * o.grid);
    EXPECT_EQ(r.kept_cells(0), kept);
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
        if (CPU_ISSET(c, &allowed)) {
            cpus.push_back(c);
        }
    }
    for (std::size_t n = 1; n <= std::min<std::size_t>(cpus.size(), 3); ++n) {
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (std::size_t i = 0; i < n; ++i) {
            CPU_SET(cpus[i], &narrow);
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
        EXPECT_EQ(study::available_cores(), n);
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
}
#endif

}  // namespace
