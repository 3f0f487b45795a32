// The judge: kept, or lost by an output not finite, by the unstable mode past recovery, or by the
// end away from the reference; the loss past recovery final; the step the outputs went not
// finite recorded when the run is watched past its loss.
#include "judge.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using study::Scenario;
using study::Variant;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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
        std::copy(c.initial.begin(), c.initial.end(), s.initial.begin());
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
