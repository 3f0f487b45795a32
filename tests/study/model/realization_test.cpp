// The realizations and the loop's predicted rounding noise against closed forms worked by hand:
// the Stein equation of a scalar, a one-state controller (every basis the same noise gain, each
// l2-scaled to K = 1), an integrator (no Gramian: only the given basis), a static gain, and a
// one-state plant whose only rounding is the command's.
#include "realization.h"

#include <gtest/gtest.h>

#include <cmath>

#include "design.h"

namespace {

study::Matrix scalar(double v) {
    study::Matrix m(1, 1);
    m.at(0, 0) = v;
    return m;
}

study::RealGains one_state(double a, double b, double c, double d) {
    study::RealGains g;
    g.states = 1;
    g.inputs = 1;
    g.outputs = 1;
    g.a[0] = a;
    g.b[0] = b;
    g.c[0] = c;
    g.d[0] = d;
    return g;
}

TEST(Stein, ScalarIsTheGeometricSum) {
    // P = 0.25 P + 3: P = 4.
    const auto p = study::stein(scalar(0.5), scalar(3.0));
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->at(0, 0), 4.0, 1e-15);
    // A negative pole sums the same squares.
    EXPECT_NEAR(study::stein(scalar(-0.8), scalar(0.36))->at(0, 0), 1.0, 1e-15);
}

TEST(Stein, NoSumWithoutStability) {
    EXPECT_FALSE(study::stein(scalar(1.0), scalar(1.0)));  // grows linearly: never settles
    EXPECT_FALSE(study::stein(scalar(-1.5), scalar(1.0)));
}

TEST(Realizations, OneStateHasOneNoiseGainInEveryBasis) {
    // K = 0.25 / 0.64, W = 4 / 0.64: K W = 1 / 0.4096, the one Hankel value's square.
    const auto set = study::realizations(one_state(0.6, 0.5, 2.0, 0.1));
    ASSERT_EQ(set.bases.size(), 5U);
    ASSERT_EQ(set.hankel.size(), 1U);
    EXPECT_NEAR(set.hankel[0], 1.0 / 0.64, 1e-14);
    ASSERT_EQ(set.poles.size(), 1U);
    EXPECT_DOUBLE_EQ(set.poles[0].re, 0.6);
    for (const study::Realization& r : set.bases) {
        SCOPED_TRACE(study::basis_name(r.basis));
        ASSERT_TRUE(r.made) << r.why;
        EXPECT_NEAR(r.noise_gain, 1.0 / 0.4096, 1e-13);
        EXPECT_NEAR(r.gains.a[0], 0.6, 1e-15);
        EXPECT_NEAR(r.gains.c[0] * r.gains.b[0], 1.0, 1e-14);  // the transfer function's
        EXPECT_EQ(r.gains.d[0], 0.1);
        if (r.basis != study::Basis::given) {
            // l2-scaled: b'^2 / (1 - a^2) = 1.
            EXPECT_NEAR(std::fabs(r.gains.b[0]), 0.8, 1e-15);
        }
    }
    EXPECT_EQ(set.bases[0].gains, one_state(0.6, 0.5, 2.0, 0.1));
}

TEST(Realizations, AnIntegratorHasOnlyItsGivenBasis) {
    const auto set = study::realizations(one_state(1.0, 0.5, 2.0, 0.1));
    EXPECT_TRUE(set.bases[0].made);
    EXPECT_TRUE(std::isnan(set.bases[0].noise_gain));
    EXPECT_TRUE(set.hankel.empty());
    EXPECT_FALSE(set.why.empty());
    for (std::size_t i = 1; i < set.bases.size(); ++i) {
        EXPECT_FALSE(set.bases[i].made);
        EXPECT_EQ(set.bases[i].why, set.why);
    }
}

TEST(Realizations, AStaticGainIsItsOwnRealizationEverywhere) {
    study::RealGains g = one_state(0.0, 0.0, 0.0, -0.5);
    g.states = 0;
    g.a[0] = g.b[0] = g.c[0] = 0.0;
    for (const study::Realization& r : study::realizations(g).bases) {
        EXPECT_TRUE(r.made);
        EXPECT_EQ(r.gains, g);
        EXPECT_EQ(r.noise_gain, 0.0);
    }
}

// x' = 0.5 x + drive, y = x, one sensor and a drive of range 1, and a static controller of zero
// gains: its command rounds, (1 + 1^2) / 12 count^2 with output scale 32768, and nothing else
// reaches y. So var y = (2 / 12) / 32768^2 / (1 - 0.25).
TEST(LoopNoise, TheCommandsRoundingThroughAScalarPlant) {
    study::Design d = study::program_design();
    d.plant = study::PlantTables{};
    d.plant.states = d.plant.inputs = d.plant.outputs = 1;
    d.plant.a[0] = 0.5;
    d.plant.b[0] = 1.0;
    d.plant.c[0] = 1.0;
    d.plant.d[0] = 0.0;
    d.controller = study::ControllerTables{};
    d.controller.states = 0;
    d.controller.inputs = 1;
    d.controller.outputs = 1;
    d.controller.output_scale[0] = 32768;
    d.sensor_range[0] = 1.0;
    d.drive_range[0] = 1.0;
    const double rest[] = {0.0};
    const study::LoopNoise n = study::loop_noise(d, rest);
    ASSERT_TRUE(n.stable);
    ASSERT_EQ(n.predicted_std.size(), 1U);
    const double want = std::sqrt((2.0 / 12.0) / 0.75) / 32768.0;
    EXPECT_NEAR(n.predicted_std[0], want, 1e-12 * want);
    EXPECT_EQ(n.state_gain[0], 0.0);  // no controller state
    // An unstable plant the zero controller leaves alone has no steady state.
    d.plant.a[0] = 1.5;
    EXPECT_FALSE(study::loop_noise(d, rest).stable);
}

}  // namespace
