// The cart-pole plant of a design: its keys' checks, its place in the loop of any shape, its
// linearization against its small-angle runs, and its verdicts in the lanes.
#include "cart_pole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "any_loop.h"
#include "design_file.h"
#include "judge.h"
#include "lockstep.h"
#include "trig.h"

namespace {

using study::Design;

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kExample = std::string(DESIGNS_DIR) + "/cart_pole.toml";

// The example design with its [plant] table's lines changed: `line` replaces the one starting
// with `key` (or is added when no line does).
std::string with_plant_line(const std::string& key, const std::string& line) {
    std::string text = file_text(kExample);
    const std::size_t plant = text.find("[plant]\n");
    const std::size_t end = text.find("\n[", plant + 1);
    const std::size_t at = text.find("\n" + key + " ", plant);
    if (at != std::string::npos && at < end) {
        const std::size_t stop = text.find('\n', at + 1);
        return text.replace(at + 1, stop - at - 1, line);
    }
    return text.insert(plant + 8, line + "\n");
}

std::string refusal(const std::string& text) {
    try {
        static_cast<void>(study::parse_design(text, "cp.toml"));
    } catch (const study::DesignError& e) {
        return e.what();
    }
    return "";
}

TEST(CartPoleFile, EachKeyIsCheckedWithItsFileLineAndReason) {
    struct Case {
        const char* key;
        const char* line;
        const char* message;  // after "cp.toml:LINE: "
    };
    const Case cases[] = {
        {"model", "model = \"pendulum\"", "plant.model: not one of \"cart-pole\""},
        {"cart_mass", "cart_mass = 0.0", "plant.cart_mass: not positive"},
        {"pole_mass", "pole_mass = -0.1", "plant.pole_mass: not positive"},
        {"pole_length", "pole_length = \"long\"", "plant.pole_length: not a number"},
        {"gravity", "gravity = 0", "plant.gravity: not positive"},
        {"pole_inertia", "pole_inertia = -1e-6", "plant.pole_inertia: negative"},
        {"cart_friction", "cart_friction = -0.01", "plant.cart_friction: negative"},
        {"pivot_friction", "pivot_friction = nan", "plant.pivot_friction: not finite"},
        {"substeps", "substeps = 0", "plant.substeps: 0 is outside 1..1000"},
        {"substeps", "substeps = 1001", "plant.substeps: 1001 is outside 1..1000"},
        {"outputs", "outputs = [\"angle\", \"torque\"]",
         "plant.outputs[1]: \"torque\" is not one of angle, position, angle_rate, velocity, "
         "drive"},
        {"outputs", "outputs = []", "plant.outputs: expected 1 to 8 names, found 0"},
        {"outputs", "outputs = [\"angle\", \"angle\"]",
         "plant.outputs[1]: \"angle\" is used twice"},
        {"A", "A = [[1.0]]", "plant.A: unknown key"},
        {"initial", "initial = [0.1]", "plant.initial: expected 4 values"},
    };
    for (const Case& c : cases) {
        const std::string text = with_plant_line(c.key, c.line);
        const std::string why = refusal(text);
        // The line of the key's own line in the text.
        const std::size_t at = text.find(std::string("\n") + c.line);
        const auto line = 2 + std::count(text.begin(), text.begin() + static_cast<long>(at), '\n');
        const std::string where = "cp.toml:" + std::to_string(line) + ": ";
        EXPECT_NE(why.find(c.message), std::string::npos) << c.line << ": " << why;
        EXPECT_EQ(why.rfind(where, 0), 0U)
            << c.line << ": " << why << " (expected " << where << ")";
    }
    // A missing mass is named at its table.
    std::string text = file_text(kExample);
    text.erase(text.find("cart_mass"),
               text.find('\n', text.find("cart_mass")) - text.find("cart_mass") + 1);
    EXPECT_NE(refusal(text).find("plant.cart_mass: missing"), std::string::npos) << refusal(text);
}

TEST(CartPoleFile, ReadsAsACartPoleWithItsLinearizationsModes) {
    const Design d = study::read_design(kExample);
    ASSERT_TRUE(d.cart_pole);
    EXPECT_FALSE(study::has_program_shape(d));
    EXPECT_EQ(d.cart_pole->substeps, 10);
    EXPECT_EQ(d.plant.states, 4U);
    EXPECT_EQ(d.plant.outputs, 2U);
    // Outputs angle and position: C picks the states, D nothing.
    EXPECT_EQ(d.plant.c[0], 1.0);
    EXPECT_EQ(d.plant.c[4 + 1], 1.0);
    EXPECT_EQ(d.plant.d[0], 0.0);
    // One unstable mode, the falling pole's: e^(s T) with s = sqrt(m g l (M + m) / det) nearly.
    ASSERT_EQ(d.modes.size(), 1U);
    const study::CartPole& p = *d.cart_pole;
    const double ml = p.pole_mass * p.pole_length;
    const double det =
        (p.cart_mass + p.pole_mass) * (p.pole_inertia + ml * p.pole_length) - ml * ml;
    const double s = std::sqrt((p.cart_mass + p.pole_mass) * ml * p.gravity / det);
    EXPECT_NEAR(d.modes[0].magnitude, std::exp(s * d.sample_time), 2e-3);
    // Written and read back: the linear plant of the same tables, keys and judge.
    const Design linear = study::parse_design(
        study::design_text(d, "linear", study::PlantForm::linearized), "linear.toml");
    EXPECT_FALSE(linear.cart_pole);
    EXPECT_EQ(linear.plant, d.plant);
    EXPECT_EQ(linear.controller, d.controller);
    EXPECT_EQ(linear.output_names, d.output_names);
    EXPECT_EQ(linear.bound, d.bound);
    ASSERT_EQ(linear.judged.size(), d.judged.size());
    EXPECT_EQ(linear.modes.size(), 1U);
}

TEST(CartPolePlant, StepsTheModelAndOutputsTheStatesAndDrivePicked) {
    const Design d = study::parse_design(R"(
[plant]
model = "cart-pole"
cart_mass = 0.5
pole_mass = 0.2
pole_length = 0.3
outputs = ["velocity", "drive", "angle"]
[sensors]
range = [1.0, 1.0, 1.0]
[actuator]
range = 10.0
[controller]
A_real = [[0.0]]
B_real = [[0.0, 0.0, 0.0]]
C_real = [[0.0]]
D_real = [[0.0, 0.0, 0.0]]
)",
                                         "cp.toml");
    ASSERT_TRUE(d.cart_pole);
    study::CartPoleState x{0.2, -0.1, 0.5, 0.3};
    study::AnyPlant plant(d, x);
    const std::array<double, study::kMaxDrives> u{1.5};
    plant.update(u);
    const study::CartPoleState next = study::cart_pole_step(*d.cart_pole, x, 1.5, d.sample_time);
    EXPECT_EQ(plant.state(), next);
    // The outputs of the state before the step and the drive during it.
    EXPECT_EQ(plant.outputs()[0], 0.3);
    EXPECT_EQ(plant.outputs()[1], 1.5);
    EXPECT_EQ(plant.outputs()[2], 0.2);
    // The pole at rest upright with no force stays there (sin 0 = 0 exactly).
    study::AnyPlant up(d, {});
    up.update({});
    EXPECT_EQ(up.state(), study::CartPoleState{});
}

// The largest |y_nonlinear - y_linear| over the run, relative to the largest |y|, of the ideal
// controller on the nonlinear design's gains (the linear file has only their counts) from the
// initial angle at reference 0.
double small_angle_gap(const Design& nonlinear, const Design& linear, double angle, int steps) {
    using Loop = study::AnyLoop<study::AnyIdealController, loop::RealValues>;
    const std::array<double, study::kMaxPlantStates> x0{angle};
    Loop a(nonlinear, 0.0, x0, study::AnyIdealController(study::source_gains(nonlinear)));
    Loop b(linear, 0.0, x0, study::AnyIdealController(study::source_gains(nonlinear)));
    double gap = 0.0;
    double peak = 0.0;
    for (int k = 0; k < steps; ++k) {
        const auto ra = a.step();
        const auto rb = b.step();
        for (std::size_t c = 0; c < ra.y.size(); ++c) {
            gap = std::max(gap, std::fabs(ra.y[c] - rb.y[c]));
            peak = std::max(peak, std::fabs(rb.y[c]));
        }
    }
    return gap / peak;
}

// The nonlinear plant and its linearization from 0.01 rad under the example's controller: the
// terms the linearization drops are sin(theta) - theta ~ theta^3 / 6, 1 - cos(theta) ~
// theta^2 / 2 and m l theta'^2 sin(theta), each of order theta^2 = 1e-4 relative to the terms it
// keeps at 0.01 rad (the gap measured grows as theta^2: 1.8e-4 at 0.01 rad, 0.16 at 0.3 rad), and
// Runge-Kutta's error at 10 substeps (about (8 rad/s x 1 ms)^5 / 120 a substep) is far smaller
// still: the runs must agree within 1e-3 of the response's peak (ten times theta^2). At 0.3 rad
// the same measure is far larger (the check tells the two apart).
TEST(CartPoleLinearization, SmallAngleRunsAgreeWithTheLinearizedPlant) {
    const Design nonlinear = study::read_design(kExample);
    const Design linear = study::parse_design(
        study::design_text(nonlinear, "linearized", study::PlantForm::linearized), "linear.toml");
    const double small = small_angle_gap(nonlinear, linear, 0.01, 500);
    const double large = small_angle_gap(nonlinear, linear, 0.3, 500);
    std::printf("relative gap at 0.01 rad: %.3g; at 0.3 rad: %.3g\n", small, large);

    EXPECT_LT(small, 1e-3);
    EXPECT_GT(large, 30.0 * small);
}

// The lanes step the cart-pole (lockstep_test holds them to the scalar loop bit for bit on every
// target), with the judge's verdicts.
TEST(CartPoleLanes, TheLanesStepItWithTheSameVerdicts) {
    auto d = std::make_shared<const Design>(study::read_design(kExample));
    std::vector<study::Scenario> batch;
    for (const double r : {0.0, 0.2, 0.9, -4.0}) {
        study::Scenario s;
        s.design = d;
        s.reference = r;
        s.steps = 300;
        batch.push_back(s);
        EXPECT_TRUE(study::lanes_step(s));
    }
    const auto ends = study::judge_batch(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const study::Verdict v = study::judge(batch[i]);
        EXPECT_EQ(ends[i].verdict.kept, v.kept);
        EXPECT_EQ(ends[i].verdict.by, v.by);
        EXPECT_EQ(ends[i].verdict.step, v.step);
    }
}

TEST(Trig, BeyondTheLimitAndNotFiniteGiveNaN) {
    for (const double x : {study::kTrigLimit * 2.0, -1e300, HUGE_VAL, -HUGE_VAL, std::nan("")}) {
        EXPECT_TRUE(std::isnan(study::sine(x)) && std::isnan(study::cosine(x))) << x;
    }
    EXPECT_FALSE(std::isnan(study::sine(study::kTrigLimit)));
    // Exact where the value is: sin 0 and cos 0.
    EXPECT_EQ(study::sine(0.0), 0.0);
    EXPECT_EQ(study::cosine(0.0), 1.0);
}

}  // namespace
