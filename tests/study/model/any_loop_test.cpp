#include "any_loop.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "design_loop.h"
#include "judge.h"

namespace {

using study::AnyController;
using study::AnyIdealController;
using study::AnyLoop;
using study::Design;

std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

// Runs `steps` steps of both loops from the same start and compares every field bit for bit.
template <class A, class T>
void expect_same_run(A any, T table, int steps, const char* what) {
    for (int k = 0; k < steps; ++k) {
        const auto a = any.step();
        const auto t = table.step();
        ASSERT_EQ(a.y.size(), t.y.size());
        for (std::size_t c = 0; c < t.y.size(); ++c) {
            ASSERT_EQ(bits(a.y[c]), bits(t.y[c])) << what << " step " << k << " output " << c;
            ASSERT_EQ(bits(a.q[c]), bits(t.q[c])) << what << " step " << k << " sensor " << c;
            ASSERT_EQ(a.s[c], t.s[c]) << what << " step " << k << " count " << c;
        }
        for (std::size_t i = 0; i < t.x.size(); ++i) {
            ASSERT_EQ(bits(a.x[i]), bits(t.x[i])) << what << " step " << k << " state " << i;
        }
        for (std::size_t i = 0; i < t.state.size(); ++i) {
            ASSERT_EQ(a.state[i], t.state[i]) << what << " step " << k << " controller " << i;
        }
        ASSERT_EQ(a.command, t.command) << what << " step " << k;
        ASSERT_EQ(bits(a.drive), bits(t.drive)) << what << " step " << k;
        ASSERT_EQ(bits(a.t), bits(t.t)) << what << " step " << k;
    }
}

template <Overflow O, Rounding R, class Sense>
void expect_program_loop(const Design& d, double reference,
                         const std::array<double, study::kMaxPlantStates>& x, const char* what) {
    const std::array<double, Plant::kStates> x4 = {x[0], x[1], x[2], x[3]};
    expect_same_run(
        AnyLoop<AnyController<O, R>, Sense>(d, reference, x, AnyController<O, R>(d.controller)),
        study::table_loop<O, R>(d, reference, x4), 3000, what);
}

// On a design of the program's form the loop of any shape computes what the program's loop on
// run-time tables computes (itself pinned to the program's bits), step for step and in every
// arithmetic: the sums, shifts and narrowing of every row, and the plant's rows, in one order.
// A start away from rest and a high reference take the counts through wrap and clamp.
TEST(AnyLoop, OnTheProgramsFormIsTheProgramsLoop) {
    const Design& d = study::program_design();
    const std::array<double, study::kMaxPlantStates> rest{};
    const std::array<double, study::kMaxPlantStates> away{0.3, -0.2, 1.5, 0.4};
    using W = loop::WrappedCounts;
    using C = loop::ClampedCounts;
    for (const double r : {0.9, 2.5}) {
        for (const auto& x : {rest, away}) {
            expect_program_loop<Overflow::wrap, Rounding::floor, W>(d, r, x, "wrap/floor");
            expect_program_loop<Overflow::wrap, Rounding::nearest, W>(d, r, x, "wrap/nearest");
            expect_program_loop<Overflow::saturate, Rounding::floor, C>(d, r, x, "saturate/floor");
            expect_program_loop<Overflow::saturate, Rounding::nearest, C>(d, r, x,
                                                                          "saturate/nearest");
            const std::array<double, Plant::kStates> x4 = {x[0], x[1], x[2], x[3]};
            expect_same_run(AnyLoop<AnyIdealController, loop::RealValues>(
                                d, r, x, AnyIdealController(study::real_gains(d.controller))),
                            study::table_ideal_loop(d, study::real_gains(d.controller), r, x4),
                            3000, "ideal");
        }
    }
}

// A loop of one state, one drive, one sensor and no controller state, worked by hand: the plant
// x' = 0.5 x + u, y = x; the sensor's range 2 (q = 16384 y) and the error form with weight 1;
// the command D = -16384 counts at output scale 32768 (u = -0.5 e in full scale, the drive's
// range 1): each step the drive is v / 32768 with v = ((-16384 s) >> 15 x 32768) >> 15.
TEST(AnyLoop, AStaticGainOnOneStateWorkedByHand) {
    Design d = study::program_design();
    d.plant = {};
    d.plant.states = d.plant.inputs = d.plant.outputs = 1;
    d.plant.a[0] = 0.5;
    d.plant.b[0] = 1.0;
    d.plant.c[0] = 1.0;
    d.controller = {};
    d.controller.states = 0;
    d.controller.inputs = 1;
    d.controller.outputs = 1;
    d.controller.d[0] = -16384;
    set_state_scale(d.controller, 1);
    set_output_scale(d.controller, 32768);
    d.sensor_range[0] = 2.0;
    d.sensor_reference[0] = 1.0;
    d.drive_range[0] = 1.0;
    d.reference_gain[0] = 0.0;
    d.sample_time = 0.5;
    std::array<double, study::kMaxPlantStates> x{};
    x[0] = 1.0;
    AnyLoop<AnyController<Overflow::wrap, Rounding::floor>, loop::WrappedCounts> l(
        d, 1.0, x, AnyController<Overflow::wrap, Rounding::floor>(d.controller));
    // Step 0 senses the outputs before any update: y = 0, e = -1, q = -16384, v = 8192.
    auto r = l.step();
    EXPECT_EQ(r.s[0], -16384);
    EXPECT_EQ(r.command, 8192);
    EXPECT_EQ(r.drive, 0.25);
    EXPECT_EQ(r.x[0], 0.5 * 1.0 + 0.25);
    EXPECT_EQ(r.y[0], 1.0);  // C x of the state before the step
    EXPECT_EQ(r.t, 0.0);
    // Step 1: y = 1, e = 0, v = 0; x = 0.5 x 0.75.
    r = l.step();
    EXPECT_EQ(r.s[0], 0);
    EXPECT_EQ(r.drive, 0.0);
    EXPECT_EQ(r.x[0], 0.375);
    EXPECT_EQ(r.y[0], 0.75);
    EXPECT_EQ(r.t, 0.5);
    // Step 2: y = 0.75, e = -0.25, q = -4096, v = 2048, u = 0.0625; x = 0.1875 + 0.0625.
    r = l.step();
    EXPECT_EQ(r.s[0], -4096);
    EXPECT_EQ(r.command, 2048);
    EXPECT_EQ(r.x[0], 0.25);
    EXPECT_EQ(r.commands.size(), 1U);
    EXPECT_EQ(r.state.size(), 0U);
}

// The judge of a design of another shape: each output's bound, each target's band at the end,
// and an unstable mode past what the drives can bring back, each named as it happens.
TEST(AnyLoop, TheJudgeOfAnyShape) {
    Design d = study::program_design();
    d.plant = {};
    d.plant.states = d.plant.inputs = 1;
    d.plant.outputs = 2;
    d.plant.a[0] = 1.5;  // unstable: |lambda| = 1.5
    d.plant.b[0] = 1.0;
    d.plant.c[0] = 1.0;
    d.plant.c[1] = 2.0;
    d.controller = {};
    d.controller.states = 0;
    d.controller.inputs = 2;
    d.controller.outputs = 1;
    set_state_scale(d.controller, 1);
    set_output_scale(d.controller, 1);
    d.sensor_range = {10.0, 10.0};
    d.drive_range[0] = 1.0;
    d.reference_gain[0] = 0.0;
    d.state_names = {"x"};
    d.input_names = {"u"};
    d.output_names = {"y", "twice"};
    d.judged = {{0, false, 0.0, 0.1}};
    d.bound = {HUGE_VAL, HUGE_VAL};
    const auto verdict = [](const Design& design, double x0, study::Variant v, int steps) {
        study::Scenario s;
        s.design = std::make_shared<const Design>(design);
        s.initial[0] = x0;
        s.controller = v;
        s.steps = steps;
        return study::judge(s);
    };
    // No drive (the controller's tables are zero): x grows by 1.5 a step from 0.1, and y of
    // step k is x before it, 0.1 x 1.5^k: at the last step of three (the tail) 0.225, past 0.1.
    EXPECT_EQ(verdict(d, 0.1, study::Variant::ideal, 3).by, study::LostBy::not_at_target);
    EXPECT_TRUE(verdict(d, 0.1, study::Variant::ideal, 1).kept);  // 0.1: on the band's edge
    // Kept at rest.
    EXPECT_TRUE(verdict(d, 0.0, study::Variant::wrap_floor, 50).kept);
    // Bounded: twice x passes 4 when x passes 2: 0.1 x 1.5^k > 2 from k = 8 (y is C x of
    // the state before the step, so the record of step 8 shows 1.5^8 x 0.1 = 2.56).
    Design bounded = d;
    bounded.bound[1] = 4.0;
    const study::Verdict b = verdict(bounded, 0.1, study::Variant::ideal, 50);
    EXPECT_EQ(b.by, study::LostBy::beyond_bound);
    EXPECT_EQ(b.step, 8);
    // Beyond recovery: w = 1, |w b| = 1, U = 1: the limit 2 x 1 / 0.5 = 4, passed when
    // 0.1 x 1.5^(k+1) > 4, at step 9 (x after the step 0.1 x 1.5^10 = 5.77). Only a fixed-point
    // controller's drive is bounded.
    Design modal = d;
    modal.modes = {{1.5, 1.5, 0.0, {1.0}, {0.0}, {1.0}}};
    const study::Verdict m = verdict(modal, 0.1, study::Variant::wrap_floor, 50);
    EXPECT_EQ(m.by, study::LostBy::beyond_recovery);
    EXPECT_EQ(m.step, 9);
    EXPECT_NE(verdict(modal, 0.1, study::Variant::ideal, 50).by, study::LostBy::beyond_recovery);
}

}  // namespace

namespace {

// The program's design with effects: ADCs of `bits`, a delay of `delay` samples and a step of
// `step` on the drive from 0.2 s.
Design with_effects(int bits, double delay, double step) {
    Design d = study::program_design();
    d.effects.adc_bits = {bits, bits, bits, 16, 16, 16, 16, 16};
    d.effects.delay = delay;
    d.effects.disturbance = study::DisturbanceKind::step;
    d.effects.disturbance_size[0] = step;
    d.effects.disturbance_at = 0.2;
    return d;
}

}  // namespace

// A late actuator and a disturbance as the plant takes them: replaying the loop's commanded
// drives, each `delay` samples late (zero before the first) plus the step from its time on,
// through a plant of the same tables gives the loop's plant state and outputs bit for bit; and
// each count the controller took is its sensor's count with the ADC's low bits cleared.
TEST(AnyLoopEffects, TheLateDisturbedDriveAndTheAdcCountsAreAsDefined) {
    struct Case {
        int bits;
        double delay;
    };
    for (const Case c : {Case{16, 0.0}, Case{12, 1.0}, Case{10, 3.0}}) {
        const Design d = with_effects(c.bits, c.delay, 0.4);
        const std::array<double, study::kMaxPlantStates> x{0.05, 0.0, 0.0, 0.0};
        AnyLoop<AnyController<Overflow::wrap, Rounding::floor>, loop::WrappedCounts> l(
            d, 0.5, x, AnyController<Overflow::wrap, Rounding::floor>(d.controller));
        study::AnyPlant replay(d.plant, x);
        std::vector<double> commanded;
        const auto late = static_cast<std::size_t>(c.delay);
        const std::int32_t mask = -(std::int32_t{1} << (16 - c.bits));
        for (int k = 0; k < 400; ++k) {
            const auto r = l.step();
            for (std::size_t s = 0; s < r.s.size(); ++s) {
                const std::int32_t count = loop::to_count(r.q[s]);
                ASSERT_EQ(std::int32_t{r.s[s]}, count & mask) << "step " << k << " sensor " << s;
                if (c.bits < 16) {
                    ASSERT_EQ(std::int32_t{r.s[s]} % (1 << (16 - c.bits)), 0);
                }
            }
            commanded.push_back(r.drives[0]);
            const auto j = static_cast<std::size_t>(k);
            std::array<double, study::kMaxDrives> u{};
            u[0] = j >= late ? commanded[j - late] : 0.0;
            if (r.t >= 0.2) {
                u[0] = u[0] + 0.4;
            }
            replay.update(u);
            for (std::size_t i = 0; i < 4; ++i) {
                ASSERT_EQ(bits(r.x[i]), bits(replay.state()[i])) << "step " << k << " state " << i;
            }
            for (std::size_t o = 0; o < 3; ++o) {
                ASSERT_EQ(bits(r.y[o]), bits(replay.outputs()[o])) << "step " << k << " out " << o;
            }
        }
    }
}
