#include "scenario.h"

#include "float_rules.h"

namespace study {

Variant variant_of(const Scenario& scenario) {
    if (scenario.controller == ControllerKind::ideal) {
        return Variant::ideal;
    }
    const bool nearest = scenario.rounding == Rounding::nearest;
    if (scenario.overflow == Overflow::wrap) {
        return nearest ? Variant::wrap_nearest : Variant::wrap_floor;
    }
    return nearest ? Variant::saturate_nearest : Variant::saturate_floor;
}

Scenario with_variant(Scenario scenario, Variant variant) {
    scenario.controller = variant == Variant::ideal ? ControllerKind::ideal : ControllerKind::fixed;
    scenario.overflow = variant == Variant::saturate_floor || variant == Variant::saturate_nearest
                            ? Overflow::saturate
                            : Overflow::wrap;
    scenario.rounding = variant == Variant::wrap_nearest || variant == Variant::saturate_nearest
                            ? Rounding::nearest
                            : Rounding::floor;
    return scenario;
}

const char* variant_name(Variant variant) {
    switch (variant) {
        case Variant::wrap_floor:
            return "wrap/floor";
        case Variant::wrap_nearest:
            return "wrap/nearest";
        case Variant::saturate_floor:
            return "saturate/floor";
        case Variant::saturate_nearest:
            return "saturate/nearest";
        case Variant::ideal:
            break;
    }
    return "ideal";
}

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

Judge::Judge(const Scenario& scenario, bool bounded_drive)
    : reference_(scenario.reference),
      // The largest |drive|: the command's full scale plus the reference term.
      recovery_limit_(bounded_drive ? 2.0 * kUnstableGrowthPerDrive *
                                          (loop::kDriveRange +
                                           std::fabs(scenario.reference * loop::kReferenceGain))
                                    : HUGE_VAL),
      tail_start_(tail_start(scenario.steps)) {}

Verdict Judge::verdict() const {
    if (verdict_.kept && out_of_band_) {
        return {false, LostBy::not_at_reference, -1};
    }
    return verdict_;
}

}  // namespace study
