#include "plant.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>

namespace {

using State = std::array<double, Plant::kStates>;

// Exactness is judged on bit patterns: 0.0 and -0.0 differ, and so do neighbouring doubles.
std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

// Direct shares of the drive in outputs 0 and 1, as the model's D column gives them.
constexpr double kAngleShare = -0.0003848408621;
constexpr double kPositionShare = 5.1337681e-05;

TEST(Plant, OutputsAreZeroBeforeTheFirstUpdate) {
    const Plant plant(State{0.5, -1.0, 2.0, 3.0});
    for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
        EXPECT_EQ(bits(plant.outputs()[o]), bits(0.0)) << "output " << o;
    }
}

TEST(Plant, FromRestTheOutputsAreTheDirectShareOfTheDrive) {
    for (const double u : {-201.24, 1.0, 123.456, -1e-300, 7.5e12}) {
        Plant plant(State{});
        const double* y = plant.outputs();
        plant.update({u});
        EXPECT_EQ(bits(y[0]), bits(kAngleShare * u)) << u;
        EXPECT_EQ(bits(y[1]), bits(kPositionShare * u)) << u;
        EXPECT_EQ(bits(y[2]), bits(u)) << u;
    }
}

TEST(Plant, RestWithZeroDriveStaysAtRest) {
    Plant plant(State{});
    for (int n = 0; n < 3; ++n) {
        plant.update({0.0});
        EXPECT_EQ(plant.state(), State{});
        for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
            EXPECT_EQ(bits(plant.outputs()[o]), bits(0.0));
        }
    }
}

// Every sum starts at +0.0, so a state and drive of negative zeros give +0.0 everywhere, and
// the history prints "0.000000", never "-0.000000".
TEST(Plant, NegativeZerosSumToPositiveZero) {
    Plant plant({-0.0, -0.0, -0.0, -0.0});
    plant.update({-0.0});
    for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
        EXPECT_EQ(bits(plant.outputs()[o]), bits(0.0)) << "output " << o;
    }
    for (std::size_t i = 0; i < Plant::kStates; ++i) {
        EXPECT_EQ(bits(plant.state()[i]), bits(0.0)) << "state " << i;
    }
}

TEST(Plant, OutputsShowTheStateBeforeTheUpdate) {
    // Outputs 0 and 1 read states 0 and 1 directly, plus the drive's share.
    const State x = {0.25, -0.5, 3.0, -2.0};
    Plant plant(x);
    const double* y = plant.outputs();
    plant.update({10.0});
    EXPECT_EQ(bits(y[0]), bits(kAngleShare * 10.0 + 0.25));
    EXPECT_EQ(bits(y[1]), bits(kPositionShare * 10.0 + -0.5));
    EXPECT_NE(plant.state(), x);
}

TEST(Plant, OutputTwoIsTheLatestDrive) {
    Plant plant(State{0.1, -0.2, 0.3, -0.4});
    const double* y = plant.outputs();
    for (const double u : {-201.24, 0.0, 5e-324, -1e200, 42.0}) {
        plant.update({u});
        EXPECT_EQ(bits(y[2]), bits(u)) << u;
    }
}

}  // namespace
