// The margin's searches: kept at the answer and lost one grid step above it, up or down to it,
// the same in the lockstep lanes as on the scalar loop, and the same on any number of threads;
// and the first count to leave int16 just past the margin.
#include "margin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "count_log.h"
#include "design.h"
#include "judge.h"
#include "lockstep.h"
#include "run.h"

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

// The search judges the values it may need next together in the lockstep lanes: on the targets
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
    // The search is the same code on every target (the step kernel it batches is held to the
    // scalar loop target by target in lockstep_test): each search runs on one target, turned by
    // the case, the design, the controller and the direction together, so that every target runs
    // both directions, both loops and every controller.
    const std::vector<std::int64_t> targets = study::lockstep_targets();
    for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
        const Case& c = cases[ci];
        for (std::size_t di = 0; di < std::size(designs); ++di) {
            const auto& design = designs[di];
            for (std::size_t vi = 0; vi < study::kVariants.size(); ++vi) {
                const Variant v = study::kVariants[vi];
                Scenario s;
                s.design = design;
                s.controller = v;
                s.reference = c.reference;
                s.initial[0] = c.angle;
                s.steps = c.steps;
                for (const bool by_reference : {true, false}) {
                    const study::MarginResult scalar =
                        study::search_margin_scalar(s, by_reference, c.down_when_lost);
                    const std::int64_t target =
                        targets[(ci + di + vi + (by_reference ? 0 : 1)) % targets.size()];
                    study::use_lockstep_target(target);
                    EXPECT_TRUE(
                        same(study::search_margin(s, by_reference, c.down_when_lost), scalar))
                        << c.what << ", " << (design ? "a design" : "no design") << ", "
                        << study::variant_name(v) << ", " << (by_reference ? "reference" : "angle")
                        << ", " << study::lockstep_target_name(target);
                    study::use_lockstep_target(0);
                }
            }
        }
    }
}

// The estimate of a search's work holds every run it judges, the lanes' batches and the
// one-at-a-time search alike; where the walk reaches a limit (kept to it, or lost all the way
// down) the bound is the walk itself and at most the bisection and the run past the edge more.
TEST(Margin, TheRunsBoundHoldsEveryRunASearchJudges) {
    struct Case {
        const char* what;
        Variant controller;
        double reference;
        double angle;
        bool by_reference;
        bool down_when_lost;
        bool walk_to_a_limit;
    };
    const Case cases[] = {
        {"an edge above", Variant::wrap_floor, 0.9, 0.0, true, true, false},
        {"an edge below", Variant::wrap_floor, 1.5, 0.0, true, true, false},
        {"lost, not searched down", Variant::wrap_floor, 1.5, 0.0, true, false, false},
        {"an angle's edge", Variant::saturate_nearest, 0.9, 0.1, false, true, false},
        {"kept up to the limit", Variant::ideal, -10.0, 0.0, true, true, true},
        {"kept up to the limit, from beyond it", Variant::ideal, -25.0, 0.0, true, true, true},
        {"lost down to the limit", Variant::wrap_floor, 0.9, 3.9, true, true, true},
    };
    for (const Case& c : cases) {
        Scenario s;
        s.steps = 300;
        s.controller = c.controller;
        s.reference = c.reference;
        s.initial[0] = c.angle;
        const study::MarginResult lanes = study::search_margin(s, c.by_reference, c.down_when_lost);
        const study::MarginResult scalar =
            study::search_margin_scalar(s, c.by_reference, c.down_when_lost);
        const std::int64_t lanes_bound =
            study::search_runs_bound(s, c.by_reference, c.down_when_lost);
        const std::int64_t scalar_bound =
            study::search_runs_bound(s, c.by_reference, c.down_when_lost, 1);
        EXPECT_GT(lanes.runs, 0) << c.what;
        EXPECT_LE(lanes.runs, lanes_bound) << c.what;
        EXPECT_LE(scalar.runs, scalar_bound) << c.what;
        if (c.walk_to_a_limit) {
            EXPECT_TRUE(scalar.beyond || scalar.lost_at_start) << c.what;
            // The bound's bisection (7 halvings of 0.01, one at a time) and run past the edge,
            // neither of which such a search makes.
            EXPECT_EQ(scalar_bound - scalar.runs, 8) << c.what;
        }
    }
    // margin's own: ten searches and, with the sweep, 301 references of every controller.
    study::MarginOptions o;
    std::int64_t searches = 0;
    for (const Variant v : study::kVariants) {
        o.base.controller = v;
        searches +=
            study::search_runs_bound(o.base, true) + study::search_runs_bound(o.base, false);
    }
    o.base.controller = Variant::wrap_floor;
    EXPECT_EQ(study::margin_runs_bound(o), searches);
    o.sweep = stdout;
    EXPECT_EQ(study::margin_runs_bound(o), searches + std::int64_t{301} * 5);
}

// The searches and the sweep run in parallel: the same figures and the same file, whatever the
// number of threads.
// The estimate counts the sweep's runs and rate only when the sweep is written.
TEST(Margin, TheEstimateHasASweepOnlyWhenOneIsWritten) {
    study::MarginOptions o;
    o.base.steps = 100;
    const study::MarginWork without = study::margin_work(o);
    EXPECT_EQ(without.sweep_step_seconds, 0.0);
    EXPECT_GT(without.search_step_seconds, 0.0);
    std::FILE* sweep = std::tmpfile();
    ASSERT_NE(sweep, nullptr);
    o.sweep = sweep;
    const study::MarginWork with = study::margin_work(o);
    std::fclose(sweep);
    EXPECT_GT(with.sweep_step_seconds, 0.0);
    EXPECT_GT(with.runs, without.runs);
}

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

// The widest a history line and a count row can print: 969 and 419 bytes in 10,000,000 steps
// (see the run guard's case in pend_study_test), 964 in 71 (the time "0.710000"); no line of a
// run of the largest finite values is wider.
TEST(RunSummary, LongestLinesBoundWhatARunWrites) {
    EXPECT_EQ(study::longest_history_line(10000000), 969.0);
    EXPECT_EQ(study::longest_count_row(10000000), 419.0);
    EXPECT_EQ(study::longest_history_line(71), 964.0);
    for (const Variant v : {Variant::wrap_floor, Variant::ideal}) {
        Scenario s;
        s.controller = v;
        s.initial.fill(-1.7976931348623157e308);
        char* history = nullptr;
        char* counts = nullptr;
        std::size_t history_size = 0;
        std::size_t counts_size = 0;
        std::FILE* h = open_memstream(&history, &history_size);
        std::FILE* c = open_memstream(&counts, &counts_size);
        static_cast<void>(study::run_scenario(s, h, c));
        std::fclose(h);
        std::fclose(c);
        const auto widest = [](const std::string& text, std::size_t skip) {
            std::size_t most = 0;
            std::size_t from = 0;
            for (std::size_t line = 0, end; (end = text.find('\n', from)) != std::string::npos;
                 from = end + 1, ++line) {
                if (line >= skip) {
                    most = std::max(most, end + 1 - from);
                }
            }
            return static_cast<double>(most);
        };
        const double history_widest = widest(std::string(history, history_size), 0);
        EXPECT_GT(history_widest, 600.0);  // such values do print wide
        EXPECT_LE(history_widest, study::longest_history_line(s.steps));
        EXPECT_LE(widest(std::string(counts, counts_size), 1), study::longest_count_row(s.steps));
        std::free(history);
        std::free(counts);
    }
}

}  // namespace

namespace {

// The program's loop at another sample time: not of its form, run on the loop of any shape.
std::shared_ptr<const study::Design> slow_program() {
    study::Design d = study::program_design();
    d.sample_time = 0.011;
    return std::make_shared<const study::Design>(d);
}

}  // namespace

// The state searched and its limit: the program's angle keeps 4 (on the program and on designs
// of its form); another state 4 x the range of the sensor reading it most, or 4 when none does.
TEST(Margin, EachStateHasItsLimit) {
    Scenario program;
    Scenario form;
    form.design = std::make_shared<const study::Design>(study::program_design());
    Scenario slow;
    slow.design = slow_program();
    struct Case {
        const Scenario* scenario;
        std::size_t state;
        bool program_angle;
        double limit;
        int sensor;
    };
    for (const Case& c : {Case{&program, 0, true, 4.0, -1}, Case{&form, 0, true, 4.0, -1},
                          Case{&program, 1, false, 8.0, 1}, Case{&slow, 0, false, 16.0, 0},
                          Case{&slow, 1, false, 8.0, 1}, Case{&slow, 2, false, 4.0, -1},
                          Case{&program, 3, false, 4.0, -1}}) {
        const study::MarginQuantity q = study::state_quantity(*c.scenario, c.state);
        EXPECT_EQ(study::is_program_angle(*c.scenario, c.state), c.program_angle) << c.state;
        EXPECT_FALSE(q.by_reference);
        EXPECT_EQ(q.state, c.state);
        EXPECT_EQ(q.limit, c.limit) << c.state;
        EXPECT_EQ(q.sensor, c.sensor) << c.state;
    }
}

// A design not of the program's form: its state's answer is kept, the value 1e-4 above it lost,
// and the channel named as the run's count log names it.
TEST(Margin, AStateOfADesignIsKeptAtItsAnswer) {
    Scenario s;
    s.design = slow_program();
    s.steps = 200;
    const study::MarginQuantity q = study::state_quantity(s, 1);
    const study::MarginResult r = study::search_margin(s, q);
    ASSERT_FALSE(r.beyond || r.lost_at_start);
    Scenario kept = s;
    kept.initial[1] = r.value;
    Scenario lost = s;
    lost.initial[1] = r.lost;
    EXPECT_TRUE(study::judge(kept).kept);
    EXPECT_FALSE(study::judge(lost).kept);
    const study::RunSummary past = study::run_scenario(lost, nullptr);
    ASSERT_GE(r.first_wrap, 0);
    EXPECT_EQ(r.first_wrap, past.counts.first_beyond());
    EXPECT_EQ(r.first_wrap_name, past.counts.channel_name(past.counts.first_beyond_index()));
    EXPECT_EQ(r.lost_step, past.verdict.step);
    // The same search one at a time.
    const study::MarginResult scalar = study::search_margin_scalar(s, q);
    EXPECT_EQ(scalar.value, r.value);
    EXPECT_EQ(scalar.first_wrap_name, r.first_wrap_name);
}
