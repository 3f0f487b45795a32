// Kept or lost: the judge that watches a run's records, and the run of a scenario under it.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "design.h"
#include "scenario.h"
#include "scenario_loop.h"

namespace study {

class JsonWriter;

// A run is lost when
//  - an output is not finite (the step it first happens), or
//  - with a fixed-point controller, the pendulum's unstable mode has grown past what the largest
//    drive can ever bring back (the step it first happens; it then grows without end), or
//  - at the end, over the last tenth of the run, the angle or the cart is outside its band:
//    |angle| > kKeptAngle or |position - reference| > kKeptPosition.
// Otherwise it is kept: balanced and at the reference.
inline constexpr double kKeptAngle = 0.05;
inline constexpr double kKeptPosition = 0.05;

// A design's loop may also be lost by an output beyond its bound, and a design not of the
// program's shape is judged at the end by its own targets (not_at_target).
enum class LostBy {
    none,
    not_finite,
    beyond_recovery,
    not_at_reference,
    beyond_bound,
    not_at_target
};

struct Verdict {
    bool kept = true;
    LostBy by = LostBy::none;
    std::int32_t step = -1;  // the step it was lost at; -1 when kept or judged at the end
    // The first step observed with an output not finite (a run watched past its loss may get
    // there later), -1 when none; such a run is lost and has no limit cycle.
    std::int32_t not_finite_from = -1;
    double sample_time = loop::kStepSize;  // seconds per step, for the times it names
    bool pendulum = true;  // the program's shape: its loss is named for the pendulum
};

// "kept", "an output not finite", "pendulum beyond recovery", "not balanced at the reference at
// the end", "an output beyond its bound", "not at its target at the end".
// A loop not of the program's shape says "an unstable mode beyond recovery" instead.
[[nodiscard]] const char* lost_by_name(LostBy by, bool pendulum = true);
// For JSON: "none", "not_finite", "beyond_recovery", "not_at_reference", "beyond_bound",
// "not_at_target".
[[nodiscard]] const char* lost_by_key(LostBy by);
// The verdict as a JSON object: {"kept", "lost_by" (null when kept), "step", "time" (null
// unless lost at a step), "not_finite_from" (null when none)}.
void verdict_json(JsonWriter& w, const Verdict& verdict);
// "kept", "lost at step K (time T): why" or "lost: why", then "; outputs not finite from step K
// (time T)" when they went so after it was lost another way.
void print_verdict(std::FILE* out, const Verdict& verdict);

// The first step of the last tenth of a run (at least its last step).
[[nodiscard]] constexpr std::int32_t tail_start(std::int32_t steps) {
    return steps - (steps >= 10 ? steps / 10 : 1);
}

// The bound on |z|, the plant's unstable mode (design.h), past which a run is beyond recovery:
// once |z| exceeds growth_per_drive x U for the largest |drive| U (the command's full scale
// plus the reference term), no drive can stop it growing; the bound is twice that, for a safe
// margin. None for the ideal controller, whose drive is unbounded. A design's loop has its own
// drive range, reference gain and plant (none either when its plant has no such mode).
[[nodiscard]] double recovery_limit(const Scenario& scenario);

// A judged output's target at a reference: its value, or for "reference" the reference times the
// sensor's weight (the reference itself where the weight is 0).
[[nodiscard]] double judged_target(const Design& design, const JudgedOutput& judged,
                                   double reference);

// The judged outputs in the plant's output order (a file's judge table may list them in another).
[[nodiscard]] std::vector<JudgedOutput> judged_in_output_order(const Design& design);

// The decimals a time of whole steps needs: 2 for the program's 0.01 s, more for shorter steps
// (at most 6).
[[nodiscard]] int time_digits(double sample_time);

// The square of the bound on |z| of a design's unstable mode (design.h) for a run at `reference`:
// 2 sum_j |w . b_j| U_j / (|lambda| - 1), U_j the drive's range plus |reference x its reference
// gain|.
[[nodiscard]] double mode_limit_squared(const Design& design, const PlantMode& mode,
                                        double reference);
// Watches a run record by record and gives the verdict.
class Judge {
public:
    explicit Judge(const Scenario& scenario);

    // Observes the record of step r.k. Returns false once the run is lost and further steps
    // cannot change that (the caller may stop).
    template <class Record>
    bool observe(const Record& r) {
        for (const double y : r.y) {
            if (!std::isfinite(y)) {
                not_finite_from_ = not_finite_from_ < 0 ? r.k : not_finite_from_;
                return lose(LostBy::not_finite, r.k);
            }
        }
        if (bounded_) {
            for (std::size_t c = 0; c < r.y.size(); ++c) {
                if (std::fabs(r.y[c]) > bound_[c]) {
                    return lose(LostBy::beyond_bound, r.k);
                }
            }
        }
        if (watch_mode_) {
            const double z = angle_weight_ * r.x[plant_state::angle] +
                             rate_weight_ * r.x[plant_state::angle_rate];
            if (std::fabs(z) > recovery_limit_) {
                return lose(LostBy::beyond_recovery, r.k);
            }
        }
        for (const Mode& m : modes_) {
            double re = 0.0;
            double im = 0.0;
            for (std::size_t i = 0; i < r.x.size(); ++i) {
                re = re + m.w_re[i] * r.x[i];
                im = im + m.w_im[i] * r.x[i];
            }
            // |z| > limit, squared: both sides are non-negative.
            if (re * re + im * im > m.limit_squared) {
                return lose(LostBy::beyond_recovery, r.k);
            }
        }
        if (r.k >= tail_start_) {
            for (std::size_t i = 0; i < judged_count_; ++i) {
                const Judged& j = judged_[i];
                if (std::fabs(r.y[j.output] - j.target) > j.tolerance) {
                    out_of_band_ = true;
                }
            }
        }
        return true;
    }

    [[nodiscard]] Verdict verdict() const;

private:
    bool lose(LostBy by, std::int32_t k) {
        if (verdict_.kept) {
            verdict_ = {false, by, k};
        }
        return false;
    }

    // An output the tail is judged on and its band: |y - target| <= tolerance.
    struct Judged {
        std::size_t output;
        double target;
        double tolerance;
    };

    // A design's unstable mode z = w . x and the square of the bound on |z| past which no drive
    // within the actuator's ranges brings it back (mode_limit_squared).
    struct Mode {
        std::array<double, kMaxPlantStates> w_re{};
        std::array<double, kMaxPlantStates> w_im{};
        double limit_squared = 0.0;
    };

    double reference_;
    std::vector<Mode> modes_;
    std::array<Judged, kMaxSensors> judged_{};
    std::size_t judged_count_ = 0;
    std::array<double, kMaxSensors> bound_{};
    bool bounded_ = false;
    LostBy off_target_ = LostBy::not_at_reference;
    bool pendulum_ = true;
    double sample_time_ = loop::kStepSize;
    // The program's plant's unstable mode (or a design's of the same shape); watched only where
    // the recovery limit is finite.
    bool watch_mode_ = true;
    double angle_weight_ = kProgramUnstableMode.angle_weight;
    double rate_weight_ = kProgramUnstableMode.rate_weight;
    double recovery_limit_;
    std::int32_t tail_start_;
    bool out_of_band_ = false;
    std::int32_t not_finite_from_ = -1;
    Verdict verdict_;
};

// Runs the scenario's steps under a judge, calling watch(record) after each step. With
// stop_early the run ends once it is clearly lost.
// kAnyShape false for a watcher of records in the program's shape (with_loop).
template <bool kAnyShape = true, class Watch>
Verdict simulate(const Scenario& scenario, bool stop_early, Watch&& watch) {
    return with_loop<kAnyShape>(scenario, [&](auto& l) {
        Judge judge(scenario);
        for (std::int32_t k = 0; k < scenario.steps; ++k) {
            const auto r = l.step();
            watch(r);
            if (!judge.observe(r) && stop_early) {
                break;
            }
        }
        return judge.verdict();
    });
}

// Kept or lost, stopping as soon as it is clearly lost.
[[nodiscard]] inline Verdict judge(const Scenario& scenario) {
    return simulate(scenario, true, [](const auto&) {});
}

// The share of n trials kept, k of them, with its 95% Wilson score interval (z = 1.959964):
// (p + z^2 / 2n) / (1 + z^2 / n) -+ z sqrt(p (1 - p) / n + z^2 / 4n^2) / (1 + z^2 / n).
struct KeptShare {
    std::int64_t kept = 0;
    std::int64_t trials = 0;
    double share = 0.0;
    double low = 0.0;
    double high = 0.0;
};
[[nodiscard]] KeptShare kept_share(std::int64_t kept, std::int64_t trials);

}  // namespace study
