#include "scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "design_loop.h"
#include "long_run.h"
#include "numbers.h"

namespace {

using study::Design;
using study::Peaks;
using study::Scenario;

TEST(Scale, SweepReferencesRunOnTheGridToTheEnd) {
    using V = std::vector<double>;
    EXPECT_EQ(study::sweep_references(0.9, 0.9), (V{0.9}));
    EXPECT_EQ(study::sweep_references(0.9, 0.95), (V{0.9, 0.91, 0.92, 0.93, 0.94, 0.95}));
    EXPECT_EQ(study::sweep_references(0.905, 0.93), (V{0.905, 0.91, 0.92, 0.93}));
    EXPECT_EQ(study::sweep_references(-0.02, 0.005), (V{-0.02, -0.01, 0.0, 0.005}));
    // The whole range: -10, the 1999 grid values between, 10.
    EXPECT_EQ(study::sweep_references(-10.0, 10.0).size(), 2001U);
    // Beyond the references scale sizes for, no sweep: its grid would be past any count.
    for (const auto& [from, up_to] :
         {std::pair(1e17, 1e17), std::pair(-1e17, 0.9), std::pair(0.9, 1e308),
          std::pair(0.9, 10.01), std::pair(0.9, std::nan(""))}) {
        EXPECT_THROW(static_cast<void>(study::sweep_references(from, up_to)), std::domain_error)
            << from << " " << up_to;
    }
}

// The peaks of the program's own 71 steps are the count table's (README, pend_study run).
TEST(Scale, RunPeaksAreTheCountLogs) {
    const Peaks p = study::run_peaks(Scenario{});
    EXPECT_EQ(p.count[0], 24177);
    EXPECT_EQ(p.count[1], 14690);
    EXPECT_EQ(p.count[2], 6594);
    EXPECT_EQ(p.count[3], 24993);
    EXPECT_EQ(p.count[6], 15846);
    EXPECT_EQ(p.count[7], 10351);
    // The program's 71 steps end before the cart reaches the reference: lost at the end, as
    // run's verdict says (a run lost at no step, but lost).
    EXPECT_TRUE(p.lost);
    EXPECT_EQ(study::judge(Scenario{}).step, -1);
    // Past the margin the wrapping loop diverges: the sweep says so.
    Scenario s;
    s.steps = 2000;
    EXPECT_TRUE(study::sweep_peaks(s, 1.3).lost);
    EXPECT_FALSE(study::sweep_peaks(s, 1.1).lost);
}

// The l1 bound worked by hand: A = diag(1/2, ...), each state fed by one sensor with gain 1 (the
// geometric sum 2), the command reading state 0 and sensor 2 (|C| 2 x 3 + |D| 1).
TEST(Scale, WorstCaseBoundIsTheImpulseResponsesL1Norm) {
    study::RealGains g;
    for (std::size_t i = 0; i < 4; ++i) {
        g.a[5 * i] = 0.5;
    }
    g.b[0] = 1.0;   // state 0 from the angle
    g.b[4] = -1.0;  // state 1 from the position
    g.b[8] = 0.25;  // state 2 from the drive
    g.c[0] = 3.0;
    g.d[2] = -1.0;
    const auto bounds = study::worst_case_bounds(g);
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(bounds[c], 32768.0);
    }
    EXPECT_NEAR(bounds[3], 32768.0 * 2.0, 1e-9);
    EXPECT_NEAR(bounds[4], 32768.0 * 2.0, 1e-9);
    EXPECT_NEAR(bounds[5], 32768.0 * 0.5, 1e-9);
    EXPECT_EQ(bounds[6], 0.0);
    EXPECT_NEAR(bounds[7], 32768.0 * (1.0 + 6.0), 1e-9);
    // A state that never decays has no bound.
    g.a[0] = 1.0;
    EXPECT_TRUE(std::isinf(study::worst_case_bounds(g)[3]));
    // The program's run stays within its bounds.
    const auto program =
        study::worst_case_bounds(study::real_gains(study::program_controller_tables()));
    const Peaks p = study::run_peaks(Scenario{});
    for (std::size_t c = 0; c < study::kCountChannels; ++c) {
        EXPECT_LE(p.count[c], program[c]) << c;
    }
}

// The transformation keeps the transfer function: the ideal loop on the transformed real gains
// and the new ranges runs the same plant as the original, to rounding.
TEST(Scale, TheStateScalingKeepsTheTransferFunction) {
    const Design d = study::program_design();
    const std::array<double, 4> t = {0.4, 1.7, 0.25, 3.0};
    const std::array<double, 3> l = {2.5, 0.7, 1.3};
    Design scaled = d;
    for (std::size_t c = 0; c < 3; ++c) {
        scaled.sensor_range[c] *= l[c];
    }
    const auto original =
        loop::run_steps(study::table_ideal_loop(d, study::real_gains(d.controller), 0.9, {}));
    const auto transformed = loop::run_steps(study::table_ideal_loop(
        scaled, study::transformed_gains(study::real_gains(d.controller), t, l), 0.9, {}));
    for (std::size_t k = 0; k < original.size(); ++k) {
        for (std::size_t o = 0; o < 3; ++o) {
            EXPECT_NEAR(transformed[k].y[o], original[k].y[o],
                        1e-9 * (1.0 + std::fabs(original[k].y[o])))
                << k;
        }
        EXPECT_NEAR(transformed[k].state[0], t[0] * original[k].state[0], 1e-6) << k;
    }
}

// The default proposal for the program: every count of the proposal within the headroom over
// the references it names, which reach past 2; the reference kept past 2.3 with a position band
// at most twice the program's. An explicit --up-to and headroom are honoured.
TEST(Scale, TheProposalLeavesEveryCountItsHeadroom) {
    study::ScaleOptions o;
    o.base.steps = study::kScaleMarginSteps;
    const study::Proposal p = study::propose(o);
    ASSERT_TRUE(p.fits);
    EXPECT_GT(p.up_to, 2.0);
    const double target = 32768.0 * std::exp2(-0.5);
    for (std::size_t c = 0; c < study::kCountChannels; ++c) {
        EXPECT_LE(p.peaks.count[c], target) << c;
        EXPECT_GT(p.peaks.count[c], 0.99 * target) << c;  // and uses the range it has
    }
    EXPECT_EQ(study::row_that_may_overflow(p.design.controller), -1);
    // The peaks it reports are its own: measured again here.
    Scenario s = o.base;
    s.design = std::make_shared<const Design>(p.design);
    EXPECT_EQ(study::sweep_peaks(s, p.up_to).count, p.peaks.count);
    const study::Figures before = study::figures_of(o.base);
    const study::Figures after = study::figures_of(s);
    EXPECT_GT(after.reference.value, 2.3);
    EXPECT_LT(before.reference.value, 1.2);
    EXPECT_TRUE(after.kept);
    EXPECT_LE(after.position.max - after.position.min,
              2.0 * (before.position.max - before.position.min));

    study::ScaleOptions explicit_options = o;
    explicit_options.up_to = 1.5;
    explicit_options.headroom = 1.0;
    const study::Proposal q = study::propose(explicit_options);
    EXPECT_EQ(q.up_to, 1.5);
    for (std::size_t c = 0; c < study::kCountChannels; ++c) {
        // The command is the drive's own count: no scaling moves it.
        if (c + 1 < study::kCountChannels) {
            EXPECT_LE(q.peaks.count[c], 16384.0) << c;
            EXPECT_GT(q.peaks.count[c], 0.99 * 16384.0) << c;
        }
    }
}

// References the fixed-point loop loses whatever the scaling (3 and up) get no proposal: every
// scaling tried is lost somewhere, and propose says so rather than give tables of zeros.
TEST(Scale, NoProposalWhenEveryScalingLosesTheLoop) {
    study::ScaleOptions o;
    o.base.steps = study::kScaleMarginSteps;
    for (const double from : {3.0, 10.0}) {
        o.base.reference = from;
        const study::Proposal p = study::propose(o);
        EXPECT_FALSE(p.fits) << from;
        EXPECT_EQ(p.why,
                  "none of the 12 scalings tried keeps the loop for 2000 steps at every "
                  "reference from " +
                      study::shortest(from) + " to " + study::shortest(from))
            << from;
    }
    o.base.reference = 0.9;
    o.base.steps = 300;
    o.up_to = 3.0;
    EXPECT_FALSE(study::propose(o).fits);
    // Runs too short to settle are lost at their end: nothing to size a proposal on.
    o.up_to.reset();
    o.base.steps = 100;
    EXPECT_FALSE(study::propose(o).fits);
}

// With no headroom the counts may reach full scale: the proposal is one whose runs are all kept
// (a run lost only at its end counts as lost), so its own figures keep the loop.
TEST(Scale, NoHeadroomStillGivesAKeptProposal) {
    study::ScaleOptions o;
    o.base.steps = study::kScaleMarginSteps;
    o.headroom = 0.0;
    const study::Proposal p = study::propose(o);
    ASSERT_TRUE(p.fits) << p.why;
    EXPECT_FALSE(p.peaks.lost);
    for (const double count : p.peaks.count) {
        EXPECT_LE(count, 32768.0);
    }
    Scenario s = o.base;
    s.design = std::make_shared<const Design>(p.design);
    const study::Figures after = study::figures_of(s);
    EXPECT_TRUE(after.kept);
    EXPECT_FALSE(after.reference.lost_at_start);
    EXPECT_EQ(study::no_use(o.base, after), "");
}

// A proposal that loses the loop at the scenario's reference in the figures' own runs is of no
// use, and the reason names the runs that lost it.
TEST(Scale, AProposalLostAtTheReferenceIsOfNoUse) {
    Scenario s;
    s.reference = 1.25;
    study::Figures f;
    f.kept = true;
    EXPECT_EQ(study::no_use(s, f), "");
    f.kept = false;
    EXPECT_EQ(study::no_use(s, f),
              "the scaled design loses the loop at reference 1.25 (in settle's 10000 steps)");
    f.reference.lost_at_start = true;
    EXPECT_EQ(study::no_use(s, f),
              "the scaled design loses the loop at reference 1.25 (in margin's 2000 steps)");
    f.kept = true;
    EXPECT_NE(study::no_use(s, f), "");
}

// The work counted before it is done: with --up-to, the ideal sweep and the 12 passes' sweeps of
// the references (6 from 0.9 to 0.95), then the tables' run and sweep: 13 x 6 + 1 + 6 = 85 runs.
// Without, the ideal loop's search to 10 (911 references), four proposals (the first and three
// steps back) up to 10, and the tables: 911 + 4 x 13 x 911 + 1 + 911. The figures add the four
// searches (their bounds, in margin's 2000 steps) and four runs of settle's 10000.
TEST(Scale, WorkIsCountedFromTheSweepsItRuns) {
    study::ScaleOptions o;
    o.base.steps = 300;
    o.up_to = 0.95;
    Scenario m = o.base;
    m.steps = 2000;
    const double figures =
        2.0 * (2000.0 * static_cast<double>(study::search_runs_bound(m, true, false) +
                                            study::search_runs_bound(m, false, false)) +
               2.0 * 10000.0);
    study::ScaleWork w = study::scale_work(o);
    EXPECT_EQ(w.runs, 85);
    EXPECT_EQ(w.steps, 85.0 * 300.0 + figures);
    EXPECT_GT(w.step_seconds, 0.0);
    EXPECT_EQ(w.seconds, w.steps * w.step_seconds);
    o.up_to.reset();
    w = study::scale_work(o);
    EXPECT_EQ(w.runs, 911 + 4 * 13 * 911 + 1 + 911);
    EXPECT_EQ(w.steps, static_cast<double>(w.runs) * 300.0 + figures);
}

// The largest reference whose ideal command keeps the headroom, and one step further loses it.
TEST(Scale, LargestReferenceIsWhereTheCommandMeetsTheHeadroom) {
    Scenario s;
    s.steps = study::kScaleMarginSteps;
    const double r = study::largest_reference(s, 0.5);
    Scenario ideal = s;
    ideal.controller = study::Variant::ideal;
    ideal.reference = r;
    const double target = 32768.0 * std::exp2(-0.5);
    EXPECT_LE(study::run_peaks(ideal).count[7], target);
    ideal.reference = r + 0.01;
    EXPECT_GT(study::run_peaks(ideal).count[7], target);
}

// The data file holds NaN where the table shows "unbounded" or "-" (gnuplot's undefined, never
// inf or nan, which it reads otherwise), and counts and headroom as they are elsewhere.
TEST(Scale, DataFileMarksUnboundedCountsNaN) {
    study::Proposal p;
    Peaks scenario;
    Peaks sweep;
    std::array<double, study::kCountChannels> bounds{};
    for (std::size_t c = 0; c < study::kCountChannels; ++c) {
        scenario.count[c] = 16384.0;
        sweep.count[c] = 65536.0;
        bounds[c] = 32768.0;
        p.peaks.count[c] = 8192.0;
    }
    bounds[7] = HUGE_VAL;    // a controller whose A's powers do not die out
    p.peaks.count[3] = 0.0;  // a count never off zero
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    study::write_scale_data(f, p, scenario, sweep, bounds);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(f);
    EXPECT_EQ(text,
              "index channel scenario_count scenario_headroom sweep_count sweep_headroom "
              "bound_count bound_headroom proposal_count proposal_headroom\n"
              "0 sensor_angle 16384 1 65536 -1 32768 0 8192 2\n"
              "1 sensor_position 16384 1 65536 -1 32768 0 8192 2\n"
              "2 sensor_drive 16384 1 65536 -1 32768 0 8192 2\n"
              "3 state_0 16384 1 65536 -1 32768 0 0 NaN\n"
              "4 state_1 16384 1 65536 -1 32768 0 8192 2\n"
              "5 state_2 16384 1 65536 -1 32768 0 8192 2\n"
              "6 state_3 16384 1 65536 -1 32768 0 8192 2\n"
              "7 command 16384 1 65536 -1 NaN NaN 8192 2\n");
}

}  // namespace
