/*
 * Turns a scenario into the limits a run is judged by, and the outcome of a run into text or JSON.
 * The Judge constructor works out targets, bounds and mode limits once, so that observe() has only
 * to compare each record with stored numbers. verdict() then combines what observation left
 * behind, a loss at a step taking precedence over a tail outside its band. The printing functions
 * need no scenario, because a Verdict carries its own sample time and shape.
 */
#include "judge.h"

#include <algorithm>
#include <cmath>

#include "float_rules.h"
#include "json.h"

namespace study {

const char* lost_by_name(LostBy by, bool pendulum) {
    switch (by) {
        case LostBy::not_finite:
            return "an output not finite";
        case LostBy::beyond_recovery:
            return pendulum ? "pendulum beyond recovery" : "an unstable mode beyond recovery";
        case LostBy::not_at_reference:
            return "not balanced at the reference at the end";
        case LostBy::beyond_bound:
            return "an output beyond its bound";
        case LostBy::not_at_target:
            return "not at its target at the end";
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
        case LostBy::beyond_bound:
            return "beyond_bound";
        case LostBy::not_at_target:
            return "not_at_target";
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
    // Step 0 is a real step, so the test is >= 0; a loss found only at the end has step -1 and
    // gives null for both step and time.
    v.step >= 0 ? w.integer(v.step) : w.null();
    w.key("time");
    v.step >= 0 ? w.number(static_cast<double>(v.step) * v.sample_time) : w.null();
    w.key("not_finite_from");
    v.not_finite_from >= 0 ? w.integer(v.not_finite_from) : w.null();
    w.end_object();
}

int time_digits(double sample_time) {
    int digits = 2;
    // t is the sample time in units of the last decimal kept, multiplied by ten until it is whole:
    // 0.125 gives 12.5, then 125, so 3 digits. The cap ends the loop for a time that never becomes
    // whole.
    for (double t = sample_time * 100.0; digits < 6 && t != std::floor(t); t *= 10.0) {
        ++digits;
    }
    return digits;
}

std::vector<JudgedOutput> judged_in_output_order(const Design& d) {
    std::vector<JudgedOutput> judged = d.judged;
    // Sorts a copy, leaving the design's own order alone; being stable, it keeps entries for the
    // same output in table order.
    std::stable_sort(
        judged.begin(), judged.end(),
        [](const JudgedOutput& a, const JudgedOutput& b) { return a.output < b.output; });
    return judged;
}

double judged_target(const Design& d, const JudgedOutput& j, double reference) {
    const double weight = d.sensor_reference[j.output];
    return !j.target_is_reference ? j.target : weight == 0.0 ? reference : reference * weight;
}

void print_verdict(std::FILE* out, const Verdict& v) {
    if (v.kept) {
        std::fprintf(out, "kept");
    } else if (v.step >= 0) {
        std::fprintf(out, "lost at step %d (time %.*f): %s", v.step, time_digits(v.sample_time),
                     static_cast<double>(v.step) * v.sample_time, lost_by_name(v.by, v.pendulum));
    } else {
        std::fprintf(out, "lost: %s", lost_by_name(v.by, v.pendulum));
    }
    // A loss by not_finite has already named this step above.
    if (v.not_finite_from >= 0 && v.by != LostBy::not_finite) {
        std::fprintf(out, "; outputs not finite from step %d (time %.*f)", v.not_finite_from,
                     time_digits(v.sample_time),
                     static_cast<double>(v.not_finite_from) * v.sample_time);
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
        // The two parts may share a sign, so their magnitudes add: range 10, reference 0.5 and
        // gain -4 give 12, and with growth_per_drive 0.1 the limit is 2.4.
        const double largest_drive =
            d.drive_range[0] + std::fabs(scenario.reference * d.reference_gain[0]);
        return 2.0 * mode.growth_per_drive * largest_drive;
    }
    const double largest_drive =
        loop::kDriveRange + std::fabs(scenario.reference * loop::kReferenceGain);
    return 2.0 * kProgramUnstableMode.growth_per_drive * largest_drive;
}

double mode_limit_squared(const Design& d, const PlantMode& m, double reference) {
    double drive = 0.0;
    for (std::size_t j = 0; j < m.drive_gain.size(); ++j) {
        drive = drive +
                m.drive_gain[j] * (d.drive_range[j] + std::fabs(reference * d.reference_gain[j]));
    }
    // |z| outgrows the drives once (magnitude - 1) |z| exceeds their summed effect, so magnitude
    // must be above 1. A sum of 0.3 at magnitude 1.5 gives a limit of 1.2, returned as 1.44 so
    // that observe() needs no square root.
    const double limit = 2.0 * drive / (m.magnitude - 1.0);
    return limit * limit;
}

Judge::Judge(const Scenario& scenario)
    : reference_(scenario.reference),
      recovery_limit_(recovery_limit(scenario)),
      tail_start_(tail_start(scenario.steps)) {
    const Design& d = design_of(scenario);
    for (const JudgedOutput& j : d.judged) {
        // The index is not checked against judged_'s fixed size, so a design may judge at most
        // kMaxSensors entries.
        judged_[judged_count_++] = {j.output, judged_target(d, j, reference_), j.tolerance};
    }
    for (std::size_t c = 0; c < d.plant.outputs; ++c) {
        bound_[c] = d.bound[c];
        bounded_ = bounded_ || d.bound[c] != HUGE_VAL;
    }
    off_target_ = has_program_shape(d) ? LostBy::not_at_reference : LostBy::not_at_target;
    pendulum_ = has_program_shape(d);
    sample_time_ = d.sample_time;
    if (scenario.design) {
        const UnstableMode mode = unstable_mode(d.plant);
        angle_weight_ = mode.angle_weight;
        rate_weight_ = mode.rate_weight;
    }
    // An infinite limit can never be exceeded, so observe() skips the sum altogether.
    watch_mode_ = recovery_limit_ != HUGE_VAL;
    if (scenario.controller != Variant::ideal) {
        for (const PlantMode& m : d.modes) {
            // The arrays start at zero, so places beyond this plant's states add nothing to w . x
            // for finite states.
            Mode mode;
            std::copy(m.w_re.begin(), m.w_re.end(), mode.w_re.begin());
            std::copy(m.w_im.begin(), m.w_im.end(), mode.w_im.begin());
            mode.limit_squared = mode_limit_squared(d, m, reference_);
            modes_.push_back(mode);
        }
    }
    verdict_.sample_time = sample_time_;
    verdict_.pendulum = pendulum_;
}

Verdict Judge::verdict() const {
    Verdict v = verdict_;
    if (v.kept && out_of_band_) {
        v = {false, off_target_, -1};
    }
    // Assigning {false, ...}, here or in lose(), puts the remaining fields back to their defaults,
    // so they are filled in last.
    v.sample_time = sample_time_;
    v.pendulum = pendulum_;
    v.not_finite_from = not_finite_from_;
    return v;
}

// trials must be positive, since p divides by it. With 10 kept of 10, centre is about 0.861 and
// half about 0.139, so low is about 0.722 although the share is 1. At a share of 0 or 1 one end
// falls on that limit, and the clamps stop rounding from carrying it past.
KeptShare kept_share(std::int64_t kept, std::int64_t trials) {
    constexpr double z = 1.959963984540054;  // the normal's 97.5% point
    const auto n = static_cast<double>(trials);
    const double p = static_cast<double>(kept) / n;
    const double z2 = z * z;
    const double scale = 1.0 + z2 / n;
    const double centre = (p + z2 / (2.0 * n)) / scale;
    const double half = z * std::sqrt(p * (1.0 - p) / n + z2 / (4.0 * n * n)) / scale;
    return {kept, trials, p, std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

}  // namespace study
