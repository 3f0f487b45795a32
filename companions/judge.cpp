/*
 * Puts a run's verdict into words and sets the bounds a run is judged by. The constructor takes
 * its limit from recovery_limit and, for a scenario with its own design, the weights of that
 * plant's unstable mode. verdict() settles the result, adding the out-of-band check to a run not
 * already lost.
 */
#include "judge.h"

#include "float_rules.h"

namespace study {

const char* lost_by_name(LostBy by) {
    switch (by) {
        case LostBy::not_finite:
            return "an output not finite";
        case LostBy::beyond_recovery:
            return "pendulum beyond recovery";
        case LostBy::not_at_reference:
            return "not balanced at the reference at the end";
        case LostBy::none:
            break;
    }
    return "kept";
}

void print_verdict(std::FILE* out, const Verdict& v) {
    if (v.kept) {
        std::fprintf(out, "kept");
    } else if (v.step >= 0) {
        std::fprintf(out, "lost at step %d (time %.2f): %s", v.step, loop::time_of(v.step),
                     lost_by_name(v.by));
    } else {
        std::fprintf(out, "lost: %s", lost_by_name(v.by));
    }
}

double recovery_limit(const Scenario& scenario) {
    // An infinite limit turns the recovery test off, as no finite magnitude exceeds it.
    if (scenario.controller == Variant::ideal) {
        return HUGE_VAL;
    }
    if (scenario.design) {
        const Design& d = *scenario.design;
        const UnstableMode mode = unstable_mode(d.plant);
        if (!mode.present) {
            return HUGE_VAL;
        }
        const double largest_drive =
            d.drive_range + std::fabs(scenario.reference * d.reference_gain);
        return 2.0 * mode.growth_per_drive * largest_drive;
    }
    // The reference's share counts by magnitude, so its sign doesn't matter: with range 1000 and
    // gain -223.6, a reference of 0.5 gives 1000 + 111.8 = 1111.8.
    const double largest_drive =
        loop::kDriveRange + std::fabs(scenario.reference * loop::kReferenceGain);
    return 2.0 * kUnstableGrowthPerDrive * largest_drive;
}

Judge::Judge(const Scenario& scenario)
    : reference_(scenario.reference),
      recovery_limit_(recovery_limit(scenario)),
      tail_start_(tail_start(scenario.steps)) {
    if (scenario.design) {
        const UnstableMode mode = unstable_mode(scenario.design->plant);
        angle_weight_ = mode.angle_weight;
        rate_weight_ = mode.rate_weight;
    }
}

Verdict Judge::verdict() const {
    // A loss already recorded keeps its own cause and step; the -1 here makes print_verdict leave
    // the step out.
    if (verdict_.kept && out_of_band_) {
        return {false, LostBy::not_at_reference, -1};
    }
    return verdict_;
}

}  // namespace study
