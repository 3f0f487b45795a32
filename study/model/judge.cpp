#include "judge.h"

#include "float_rules.h"
#include "json.h"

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

const char* lost_by_key(LostBy by) {
    switch (by) {
        case LostBy::not_finite:
            return "not_finite";
        case LostBy::beyond_recovery:
            return "beyond_recovery";
        case LostBy::not_at_reference:
            return "not_at_reference";
        case LostBy::none:
            break;
    }
    return "none";
}

void verdict_json(JsonWriter& w, const Verdict& v) {
    w.begin_object();
    w.key("kept").boolean(v.kept);
    w.key("lost_by");
    v.kept ? w.null() : w.string(lost_by_key(v.by));
    w.key("step");
    v.step >= 0 ? w.integer(v.step) : w.null();
    w.key("time");
    v.step >= 0 ? w.number(loop::time_of(v.step)) : w.null();
    w.key("not_finite_from");
    v.not_finite_from >= 0 ? w.integer(v.not_finite_from) : w.null();
    w.end_object();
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
    if (v.not_finite_from >= 0 && v.by != LostBy::not_finite) {
        std::fprintf(out, "; outputs not finite from step %d (time %.2f)", v.not_finite_from,
                     loop::time_of(v.not_finite_from));
    }
}

double recovery_limit(const Scenario& scenario) {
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
    const double largest_drive =
        loop::kDriveRange + std::fabs(scenario.reference * loop::kReferenceGain);
    return 2.0 * kProgramUnstableMode.growth_per_drive * largest_drive;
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
    Verdict v = verdict_;
    if (v.kept && out_of_band_) {
        v = {false, LostBy::not_at_reference, -1};
    }
    v.not_finite_from = not_finite_from_;
    return v;
}

}  // namespace study
