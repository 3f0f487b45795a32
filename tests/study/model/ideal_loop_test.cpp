#include "ideal_loop.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <ios>

#include "controller_tables.h"
#include "run_hash.h"

namespace {

namespace tables = controller_tables;
using study::IdealController;
using study::real_gain;
using RealState = std::array<double, IdealController::kStates>;
using RealInput = std::array<double, IdealController::kInputs>;

std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

template <std::size_t N>
std::array<double, N> to_real(const std::array<q15, N>& counts) {
    std::array<double, N> real{};
    for (std::size_t i = 0; i < N; ++i) {
        real[i] = static_cast<double>(counts[i]);
    }
    return real;
}

TEST(RealGain, IsEntryTimesScaleOver2To30Exactly) {
    // The integer product is exact in int64, and so is its division by a power of two.
    for (const q15 entry : {q15{-16311}, q15{-6}, q15{0}, q15{1}, q15{9284}, q15{32767}}) {
        for (const std::int32_t scale : {tables::kStateScale, tables::kOutputScale}) {
            const double expected = static_cast<double>(std::int64_t{entry} * scale) / 0x1p30;
            EXPECT_EQ(bits(real_gain(entry, scale)), bits(expected)) << entry << " " << scale;
        }
    }
}

TEST(IdealController, UnitInputGivesTheInputGainsAndNothingRounds) {
    // From rest, input k alone makes the next state column k of B and the output D[0][k], all
    // at their real values: a fixed-point controller would floor these small sums to 0.
    for (std::size_t k = 0; k < IdealController::kInputs; ++k) {
        IdealController controller(RealState{});
        RealInput u{};
        u[k] = 1.0;
        controller.update(u);
        for (std::size_t i = 0; i < IdealController::kStates; ++i) {
            EXPECT_EQ(controller.state()[i], real_gain(tables::kB[3 * i + k], tables::kStateScale));
        }
        EXPECT_EQ(controller.outputs()[0], real_gain(tables::kD[k], tables::kOutputScale));
    }
}

TEST(IdealController, RestWithZeroInputStaysAtRest) {
    IdealController controller(RealState{});
    controller.update(RealInput{});
    EXPECT_EQ(controller.state(), RealState{});
    EXPECT_EQ(controller.outputs()[0], 0.0);
}

// The fixed-point controller loses less than one count to each floor: below one scale factor
// (3.75 or 4.68 counts) before the scale product and one after. Away from wrapping, the two
// models therefore agree to within 5 counts in the state and 6 in the output.
TEST(IdealController, AgreesWithTheFixedPointControllerToWithinItsRounding) {
    std::uint32_t seed = 12345;
    const auto next_count = [&seed]() {
        seed = seed * 1664525U + 1013904223U;
        return static_cast<q15>(static_cast<int>(seed >> 16) % 8001 - 4000);
    };
    for (int trial = 0; trial < 500; ++trial) {
        const std::array<q15, 4> x = {next_count(), next_count(), next_count(), next_count()};
        const std::array<q15, 3> u = {next_count(), next_count(), next_count()};
        Controller fixed(x);
        IdealController ideal(to_real(x));
        fixed.update(u);
        ideal.update(to_real(u));
        for (std::size_t i = 0; i < Controller::kStates; ++i) {
            EXPECT_LT(std::fabs(fixed.state()[i] - ideal.state()[i]), 5.0) << trial;
        }
        EXPECT_LT(std::fabs(fixed.outputs()[0] - ideal.outputs()[0]), 6.0) << trial;
    }
}

TEST(IdealLoop, StartsExactlyLikeTheFixedPointLoop) {
    // Both start from rest: the first drive is the reference term alone.
    const auto fixed = loop::run().front();
    const auto ideal = study::run_ideal().front();
    for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
        EXPECT_EQ(bits(fixed.y[o]), bits(ideal.y[o])) << o;
    }
    EXPECT_EQ(bits(ideal.y[2]), bits(0.9 * -223.6));
}

TEST(IdealLoop, TracksTheFixedPointLoopClosely) {
    const auto fixed = loop::run();
    const auto ideal = study::run_ideal();
    EXPECT_NE(fixed.back().y[1], ideal.back().y[1]);  // the 16-bit arithmetic does cost something
    for (std::size_t k = 0; k < fixed.size(); ++k) {
        EXPECT_NEAR(fixed[k].y[1], ideal[k].y[1], 0.01) << k;
    }
}

// FNV-1a over every bit pattern of the ideal run, as RunIsBitExact does for the fixed-point run:
// any change to the ideal arithmetic (a q truncated to counts, a command rounded to a count, a
// quotient kept in float, an operation reordered) changes it. The value, RUN_HASH_IDEAL from
// reference/pins/run_hashes.txt, comes from the independent model of the loop (reference/model,
// make pins).
TEST(IdealLoop, RunIsBitExact) {
    const std::uint64_t hash = run_hash(study::run_ideal());
    EXPECT_EQ(hash, std::uint64_t{RUN_HASH_IDEAL}) << std::hex << hash;
}

}  // namespace
