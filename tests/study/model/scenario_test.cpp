#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "judge.h"

namespace {

using study::Scenario;
using study::Variant;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ClampedCount, TruncatesTowardZeroAndClampsToInt16) {
    struct Case {
        double q;
        q15 count;
    };
    const Case cases[] = {
        {0.0, 0},           {-0.0, 0},        {1.9, 1},           {-1.9, -1},
        {32766.99, 32766},  {32767.0, 32767}, {32767.9, 32767},   {32768.0, 32767},
        {1e300, 32767},     {kInf, 32767},    {-32767.9, -32767}, {-32768.0, -32768},
        {-32768.9, -32768}, {-1e300, -32768}, {-kInf, -32768},    {kNaN, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loop::to_clamped_count(c.q), c.count) << c.q;
    }
}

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
    static_cast<void>(study::simulate(scenario, false, [&](const auto& r) {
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
        study::with_loop(s, [&](auto& l) {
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

// Verdicts at cases that matter: the program's loop over a long run is kept; a reference that
// wraps the angle count loses the wrapping controller (it diverges and is stopped early); a
// state that overflows binary64 is lost as not finite, with no undefined behaviour on the way
// (the sanitizer builds run this).
TEST(Judge, KeptLostAndNotFinite) {
    struct Case {
        double reference;
        std::array<double, Plant::kStates> initial;
        Variant variant;
        bool kept;
        study::LostBy by;
    };
    const Case cases[] = {
        {0.9, {0, 0, 0, 0}, Variant::wrap_floor, true, study::LostBy::none},
        {0.9, {0, 0, 0, 0}, Variant::ideal, true, study::LostBy::none},
        {1.5, {0, 0, 0, 0}, Variant::wrap_floor, false, study::LostBy::beyond_recovery},
        {1.5, {0, 0, 0, 0}, Variant::saturate_nearest, false, study::LostBy::beyond_recovery},
        {1.5, {0, 0, 0, 0}, Variant::ideal, true, study::LostBy::none},
        // The cart runs off to infinity: the position sensor sees inf first (count 0 or clamped).
        {0.9, {0, 1.79e308, 0, 1e308}, Variant::wrap_floor, false, study::LostBy::not_finite},
        {0.9, {0, 1.79e308, 0, 1e308}, Variant::saturate_floor, false, study::LostBy::not_finite},
        // A huge angle is past recovery at once.
        {0.9, {1e308, 0, 1e308, 0}, Variant::wrap_floor, false, study::LostBy::beyond_recovery},
        {0.9, {1e308, 1e308, 1e308, 1e308}, Variant::ideal, false, study::LostBy::not_finite},
        {0.9, {kNaN, 0, 0, 0}, Variant::wrap_nearest, false, study::LostBy::not_finite},
        // Kept but not yet at the reference when the run ends.
        {5.0, {0, 0, 0, 0}, Variant::ideal, false, study::LostBy::not_at_reference},
    };
    for (const Case& c : cases) {
        Scenario s;
        s.controller = c.variant;
        s.reference = c.reference;
        s.initial = c.initial;
        s.steps = c.by == study::LostBy::not_at_reference ? 100 : 2000;
        const study::Verdict v = study::judge(s);
        EXPECT_EQ(v.kept, c.kept) << study::variant_name(c.variant) << " " << c.reference;
        EXPECT_EQ(v.by, c.by) << study::variant_name(c.variant) << " " << c.reference;
        EXPECT_EQ(v.step >= 0,
                  c.by == study::LostBy::not_finite || c.by == study::LostBy::beyond_recovery);
    }
}

// Past the recovery limit the fixed-point loop never comes back: run on without the early stop,
// its angle only grows.
TEST(Judge, BeyondRecoveryIsFinal) {
    Scenario s;
    s.reference = 1.5;
    s.steps = 400;
    const study::Verdict stopped = study::judge(s);
    ASSERT_EQ(stopped.by, study::LostBy::beyond_recovery);
    double angle_at_stop = 0.0;
    double last_angle = 0.0;
    static_cast<void>(study::simulate(s, false, [&](const auto& r) {
        if (r.k == stopped.step) {
            angle_at_stop = std::fabs(r.x[0]);
        }
        last_angle = std::fabs(r.x[0]);
    }));
    EXPECT_GT(last_angle, 1e6 * angle_at_stop);
}

// Watched past its loss, a run that blows up records the first step its outputs were not
// finite; a run that stays finite, or is stopped early, records none.
TEST(Judge, RecordsWhenTheOutputsWentNotFinite) {
    Scenario s;
    s.reference = 1.2;
    s.steps = 100000;
    std::int32_t first = -1;
    const study::Verdict v = study::simulate(s, false, [&](const auto& r) {
        const bool finite = std::isfinite(r.y[0]) && std::isfinite(r.y[1]) && std::isfinite(r.y[2]);
        if (!finite && first < 0) {
            first = r.k;
        }
    });
    EXPECT_EQ(v.by, study::LostBy::beyond_recovery);
    ASSERT_GT(first, v.step);
    EXPECT_EQ(v.not_finite_from, first);
    EXPECT_EQ(study::judge(s).not_finite_from, -1);  // stopped at the loss
    s.reference = 0.9;
    EXPECT_EQ(study::simulate(s, false, [](const auto&) {}).not_finite_from, -1);
}

}  // namespace
