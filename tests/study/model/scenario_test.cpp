// The loop a scenario runs (scenario_loop.h): the program's values give the program's run bit for
// bit, and each controller choice runs its own controller and sensing.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "judge.h"
#include "scenario_loop.h"

namespace {

using study::Scenario;
using study::Variant;

template <class Records>
std::vector<std::uint64_t> bits_of(const Records& records) {
    std::vector<std::uint64_t> bits;
    for (const auto& s : records) {
        bits.push_back(std::bit_cast<std::uint64_t>(s.t));
        for (const double y : s.y) {
            bits.push_back(std::bit_cast<std::uint64_t>(y));
        }
    }
    return bits;
}

// The time and outputs of every step of a scenario's run, as the study's watchers see them.
struct Line {
    double t;
    std::array<double, Plant::kOutputs> y;
};
std::vector<Line> run_of(const Scenario& scenario) {
    std::vector<Line> lines;
    static_cast<void>(study::simulate<false>(scenario, false, [&](const auto& r) {
        EXPECT_EQ(r.k, static_cast<std::int32_t>(lines.size()));
        lines.push_back({r.t, r.y});
    }));
    return lines;
}

// With the program's values the scenario is the program's loop, bit for bit, and the ideal one
// is the ideal loop.
TEST(ScenarioLoop, TheProgramsValuesGiveTheProgramsRunBitForBit) {
    const Scenario program;
    EXPECT_EQ(bits_of(run_of(program)), bits_of(loop::run()));
    Scenario ideal;
    ideal.controller = Variant::ideal;
    EXPECT_EQ(bits_of(run_of(ideal)), bits_of(study::run_ideal()));
    // A different reference changes the run from its first drive on.
    Scenario other;
    other.reference = 0.5;
    EXPECT_NE(run_of(other)[0].y[2], loop::run()[0].y[2]);
}

// Each choice runs its own controller and its own sensing: the arithmetic named, counts
// wrapped for wrap and clamped for saturate, the ideal controller on the sensors' q.
TEST(WithLoop, EachChoiceRunsItsOwnControllerAndSensing) {
    struct Case {
        Variant variant;
        const char* name;
        Overflow overflow;
        Rounding rounding;
    };
    const Case cases[] = {
        {Variant::wrap_floor, "wrap/floor", Overflow::wrap, Rounding::floor},
        {Variant::wrap_nearest, "wrap/nearest", Overflow::wrap, Rounding::nearest},
        {Variant::saturate_floor, "saturate/floor", Overflow::saturate, Rounding::floor},
        {Variant::saturate_nearest, "saturate/nearest", Overflow::saturate, Rounding::nearest},
    };
    for (const Case& c : cases) {
        Scenario s;
        s.controller = c.variant;
        EXPECT_STREQ(study::variant_name(c.variant), c.name);
        EXPECT_EQ(study::rounding_of(c.variant), c.rounding) << c.name;
        study::with_loop<false>(s, [&](auto& l) {
            using L = std::remove_reference_t<decltype(l)>;
            using C = typename L::Controller;
            if constexpr (std::is_same_v<C, study::IdealController> ||
                          std::is_same_v<C, TableIdealController>) {
                ADD_FAILURE() << c.name << " runs the ideal controller";
            } else {
                EXPECT_EQ(C::kOverflow, c.overflow) << c.name;
                EXPECT_EQ(C::kRounding, c.rounding) << c.name;
                constexpr bool wrapped = std::is_same_v<L, loop::Loop<C, loop::WrappedCounts>>;
                constexpr bool clamped = std::is_same_v<L, loop::Loop<C, loop::ClampedCounts>>;
                EXPECT_EQ(wrapped, c.overflow == Overflow::wrap) << c.name;
                EXPECT_EQ(clamped, c.overflow == Overflow::saturate) << c.name;
            }
        });
    }
    Scenario ideal;
    ideal.controller = Variant::ideal;
    EXPECT_STREQ(study::variant_name(Variant::ideal), "ideal");
    study::with_loop(ideal, [](auto& l) {
        EXPECT_TRUE((std::is_same_v<std::remove_reference_t<decltype(l)>, study::IdealLoop>));
    });
}

}  // namespace
