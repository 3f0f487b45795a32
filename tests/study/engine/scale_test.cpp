#include "scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
    const Design& d = study::program_design();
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

// A loop of another shape, built here: two first-order plants (states x0, x1, the second fed by
// the first) on two drives,
// both outputs sensed (range 4), output 0 tracking the reference; the controller's one state a
// leaky integral of sensor 0 (xc' = 0.95 xc + 0.05 s0), the commands u0 = -0.5 xc - 0.5 s0 and
// u1 = -0.5 s1 (full-scale gains). Drive 0's range 10 and reference gain 1 hold y0 at r exactly
// at rest. With `with_state` false the controller is the static gain u0 = -0.5 s0, u1 = -0.5 s1.
Design two_drive_design(bool with_state) {
    Design d = study::program_design();
    study::PlantTables& p = d.plant;
    p = {};
    p.states = 2;
    p.inputs = 2;
    p.outputs = 2;
    p.a[0] = 0.9;
    p.a[2] = 0.05;  // x1 fed by x0: both outputs move
    p.a[3] = 0.8;
    p.b[0] = 0.1;
    p.b[3] = 0.2;
    p.c[0] = 1.0;
    p.c[3] = 1.0;
    d.sample_time = 0.01;
    d.sensor_range = {4.0, 4.0};
    d.sensor_reference = {1.0, 0.0};
    d.drive_range = {10.0, 10.0};
    d.reference_gain = {1.0, 0.0};
    d.initial = {};
    d.state_names = {"x0", "x1"};
    d.input_names = {"u0", "u1"};
    d.output_names = {"y0", "y1"};
    d.judged = {{0, true, 0.0, 0.05}};
    d.bound = {40.0, 40.0};
    d.modes.clear();
    study::RealGains g;
    g.states = with_state ? 1 : 0;
    g.inputs = 2;
    g.outputs = 2;
    if (with_state) {
        g.a[0] = 0.95;
        g.b[0] = 0.05;
        g.c[0] = -0.5;  // u0 from xc
        g.d = {-0.5, 0.0, 0.0, -0.5};
    } else {
        g.d = {-0.5, 0.0, 0.0, -0.5};
    }
    const study::Quantized q = study::quantize(g, 16);
    EXPECT_TRUE(q.fits);
    d.controller = q.tables;
    d.given_gains = g;
    d.word_length = 16;
    return d;
}

Scenario scenario_of(const Design& d) {
    Scenario s;
    s.steps = 300;
    s.design = std::make_shared<const Design>(d);
    s.controller = study::variant_of(d);
    return s;
}

// scale on a loop of another shape: the count log's channels by the design's names, bounds
// worked by hand (the integral's geometric sum 0.05 / 0.05 = 1 full scale; u0's |D| 0.5 and its
// |C A^n B| 0.5 x 1; u1's |D| 0.5), a proposal whose every sensor and state count lands just
// within the headroom, measured again on its own design, and a state scaling that keeps the
// transfer function from the outputs to both drives.
TEST(Scale, ALoopOfAnotherShape) {
    const Design d = two_drive_design(true);
    const Scenario s = scenario_of(d);
    const Peaks peaks = study::run_peaks(s);
    EXPECT_EQ(peaks.channels, (std::vector<std::string>{"sensor y0", "sensor y1", "state 0",
                                                        "command u0", "command u1"}));
    EXPECT_FALSE(peaks.lost);
    EXPECT_GT(peaks.count[0], 0.0);
    EXPECT_GT(peaks.count[3], 0.0);
    const std::vector<double> bounds = study::worst_case_bounds(study::source_gains(d));
    ASSERT_EQ(bounds.size(), 5U);
    EXPECT_EQ(bounds[0], 32768.0);
    EXPECT_EQ(bounds[1], 32768.0);
    EXPECT_NEAR(bounds[2], 32768.0, 1e-9);
    EXPECT_NEAR(bounds[3], 32768.0, 1e-9);
    EXPECT_NEAR(bounds[4], 16384.0, 1e-9);
    for (std::size_t c = 0; c < bounds.size(); ++c) {
        EXPECT_LE(peaks.count[c], bounds[c] + 1.0) << c;  // the run within the worst case
    }

    study::ScaleOptions o;
    o.base = s;
    o.up_to = 1.0;
    const study::Proposal p = study::propose(o);
    ASSERT_TRUE(p.fits) << p.why;
    ASSERT_EQ(p.state_factor.size(), 1U);
    ASSERT_EQ(p.range_factor.size(), 2U);
    EXPECT_EQ(p.design.shape(), d.shape());
    const double target = 32768.0 * std::exp2(-0.5);
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_LE(p.peaks.count[c], target) << c;
        EXPECT_GT(p.peaks.count[c], 0.99 * target) << c;
    }
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(p.design.sensor_range[c], d.sensor_range[c] * p.range_factor[c]) << c;
    }
    EXPECT_EQ(study::sweep_peaks(scenario_of(p.design), 1.0).count, p.peaks.count);
    EXPECT_EQ(study::row_that_may_overflow(p.design.controller), -1);

    // The ideal loop on the transformed gains and the new ranges runs the plant as before.
    const auto outputs = [](const Design& design) {
        Scenario ideal = scenario_of(design);
        ideal.controller = study::Variant::ideal;
        std::vector<double> y;
        static_cast<void>(study::simulate(
            ideal, false, [&](const auto& r) { y.insert(y.end(), r.y.begin(), r.y.end()); }));
        return y;
    };
    const std::vector<double> t = {0.3};
    const std::vector<double> l = {2.5, 0.7};
    Design scaled = d;
    scaled.given_gains = study::transformed_gains(*d.given_gains, t, l);
    scaled.sensor_range = {d.sensor_range[0] * l[0], d.sensor_range[1] * l[1]};
    const std::vector<double> original = outputs(d);
    const std::vector<double> transformed = outputs(scaled);
    ASSERT_EQ(original.size(), transformed.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
        EXPECT_NEAR(transformed[i], original[i], 1e-12 * (1.0 + std::fabs(original[i]))) << i;
    }
    // The figures name the plant's first state and the judged output.
    EXPECT_EQ(study::figures_output(s), 0U);
    const study::Figures after = study::figures_of(scenario_of(p.design));
    EXPECT_TRUE(after.kept);
    EXPECT_EQ(study::no_use(scenario_of(p.design), after), "");
}

// A static gain (no controller state): nothing to scale but the sensors; its bounds are its
// |D| rows alone, and the proposal still leaves each sensor count the headroom.
TEST(Scale, AStaticGain) {
    const Design d = two_drive_design(false);
    const Scenario s = scenario_of(d);
    const std::vector<double> bounds = study::worst_case_bounds(study::source_gains(d));
    EXPECT_EQ(bounds, (std::vector<double>{32768.0, 32768.0, 16384.0, 16384.0}));
    EXPECT_EQ(study::run_peaks(s).channels,
              (std::vector<std::string>{"sensor y0", "sensor y1", "command u0", "command u1"}));
    study::ScaleOptions o;
    o.base = s;
    o.up_to = 1.0;
    const study::Proposal p = study::propose(o);
    ASSERT_TRUE(p.fits) << p.why;
    EXPECT_TRUE(p.state_factor.empty());
    EXPECT_EQ(p.design.controller.states, 0U);
    const double target = 32768.0 * std::exp2(-0.5);
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_LE(p.peaks.count[c], target) << c;
        EXPECT_GT(p.peaks.count[c], 0.99 * target) << c;
    }
    // Both sensors used a fraction of their ranges: both ranges shrink toward their peaks.
    EXPECT_LT(p.design.sensor_range[0], d.sensor_range[0]);
    EXPECT_LT(p.design.sensor_range[1], d.sensor_range[1]);
}

// Refused: runs too short for the loop to reach its target are lost at their end whatever the
// scaling, and propose says so for this shape too; a controller whose A does not decay has no
// bound.
TEST(Scale, ALoopOfAnotherShapeLostEverywhereHasNoProposal) {
    study::ScaleOptions o;
    o.base = scenario_of(two_drive_design(true));
    o.base.steps = 5;
    o.up_to = 0.95;
    const study::Proposal p = study::propose(o);
    EXPECT_FALSE(p.fits);
    EXPECT_EQ(p.why,
              "none of the 12 scalings tried keeps the loop for 5 steps at every reference from "
              "0.9 to 0.95");
    study::RealGains g = *two_drive_design(true).given_gains;
    g.a[0] = 1.0;  // an integrator
    const std::vector<double> bounds = study::worst_case_bounds(g);
    EXPECT_EQ(bounds[0], 32768.0);
    for (std::size_t c = 2; c < bounds.size(); ++c) {
        EXPECT_TRUE(std::isinf(bounds[c])) << c;
    }
}

}  // namespace
