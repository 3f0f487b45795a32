// A scenario of the closed loop: the reference, the plant's initial state, the number of steps and
// the controller (fixed-point with a choice of overflow and rounding, or the ideal binary64 one),
// run with the program's conversions, and the judgement whether the loop was kept or lost.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "closed_loop.h"
#include "controller_kernel.h"
#include "ideal_loop.h"
#include "plant.h"

namespace study {

enum class ControllerKind { fixed, ideal };

struct Scenario {
    double reference = loop::kReference;
    // Angle, position, angle rate, cart velocity: the plant's state order.
    std::array<double, Plant::kStates> initial{};
    std::int32_t steps = loop::kSteps;
    ControllerKind controller = ControllerKind::fixed;
    Overflow overflow = Overflow::wrap;
    Rounding rounding = Rounding::floor;
};

// The five controllers the study compares: four fixed-point arithmetics and the ideal one.
enum class Variant { wrap_floor, wrap_nearest, saturate_floor, saturate_nearest, ideal };
inline constexpr std::array<Variant, 5> kVariants = {Variant::wrap_floor, Variant::wrap_nearest,
                                                     Variant::saturate_floor,
                                                     Variant::saturate_nearest, Variant::ideal};

[[nodiscard]] Variant variant_of(const Scenario& scenario);
[[nodiscard]] Scenario with_variant(Scenario scenario, Variant variant);
// "wrap/floor", ..., "ideal".
[[nodiscard]] const char* variant_name(Variant variant);

// The sensor count of the saturating arithmetic: q truncated toward zero and clamped to int16;
// NaN gives 0. Tested before the cast, so no unrepresentable double is ever converted.
[[nodiscard]] constexpr q15 saturate_count(double q) {
    if (q != q) {
        return 0;
    }
    if (q >= 32767.0) {
        return INT16_MAX;
    }
    if (q <= -32768.0) {
        return INT16_MIN;
    }
    return static_cast<q15>(q);  // in (-32768, 32767): truncates toward zero and fits
}

// How each controller takes the sensors' q: as counts converted the program's way or clamped, or
// (the ideal one) as they are. Bounded says whether its command, and so the drive, is bounded.
template <class C>
struct Sensing;

template <Rounding R>
struct Sensing<VariantController<Overflow::wrap, R>> {
    using Input = q15;
    static constexpr bool kBounded = true;
    static Input input(double q) { return loop::to_count(q); }
};

template <Rounding R>
struct Sensing<VariantController<Overflow::saturate, R>> {
    using Input = q15;
    static constexpr bool kBounded = true;
    static Input input(double q) { return saturate_count(q); }
};

template <>
struct Sensing<IdealController> {
    using Input = double;
    static constexpr bool kBounded = false;
    static Input input(double q) { return q; }
};

// The loop of one scenario with controller C from rest and the plant from the scenario's state:
// the same steps and conversions as ClosedLoop, with the scenario's reference in the drive.
template <class C>
class ScenarioLoop {
public:
    using Controller = C;

    explicit ScenarioLoop(const Scenario& scenario)
        : controller_(std::array<typename Sensing<C>::Input, C::kStates>{}),
          plant_(scenario.initial),
          reference_(scenario.reference) {}

    // Sensor, controller, actuator, plant: one sample.
    void step() {
        std::array<typename Sensing<C>::Input, C::kInputs> s{};
        const double* y = plant_.outputs();
        for (std::size_t c = 0; c < s.size(); ++c) {
            q_[c] = loop::sensor_scale(y[c], loop::kSensorRange[c]);
            s[c] = Sensing<C>::input(q_[c]);
        }
        controller_.update(s);
        plant_.update({loop::to_drive(static_cast<double>(controller_.outputs()[0]), reference_)});
    }

    // The outputs after the latest step: angle, position, drive.
    [[nodiscard]] const double* outputs() const { return plant_.outputs(); }
    // The latest step's scaled sensor values q, before any conversion to counts.
    [[nodiscard]] const std::array<double, Plant::kOutputs>& sensed() const { return q_; }
    // The latest step's command (a count, real for the ideal controller).
    [[nodiscard]] double command() const { return static_cast<double>(controller_.outputs()[0]); }
    [[nodiscard]] const C& controller() const { return controller_; }
    [[nodiscard]] const Plant& plant() const { return plant_; }

private:
    C controller_;
    Plant plant_;
    double reference_;
    std::array<double, Plant::kOutputs> q_{};
};

// Calls f with a fresh ScenarioLoop of the scenario's controller: the choice is made once per
// run, so the steps themselves have no branch on the mode and no indirect call.
template <class F>
decltype(auto) with_loop(const Scenario& scenario, F&& f) {
    switch (variant_of(scenario)) {
        case Variant::wrap_floor: {
            ScenarioLoop<VariantController<Overflow::wrap, Rounding::floor>> l(scenario);
            return f(l);
        }
        case Variant::wrap_nearest: {
            ScenarioLoop<VariantController<Overflow::wrap, Rounding::nearest>> l(scenario);
            return f(l);
        }
        case Variant::saturate_floor: {
            ScenarioLoop<VariantController<Overflow::saturate, Rounding::floor>> l(scenario);
            return f(l);
        }
        case Variant::saturate_nearest: {
            ScenarioLoop<VariantController<Overflow::saturate, Rounding::nearest>> l(scenario);
            return f(l);
        }
        case Variant::ideal:
            break;
    }
    ScenarioLoop<IdealController> l(scenario);
    return f(l);
}

// Kept or lost. A run is lost when
//  - an output is not finite (the step it first happens), or
//  - with a fixed-point controller, the pendulum's unstable mode has grown past what the largest
//    drive can ever bring back (the step it first happens; it then grows without end), or
//  - at the end, over the last tenth of the run, the angle or the cart is outside its band:
//    |angle| > kKeptAngle or |position - reference| > kKeptPosition.
// Otherwise it is kept: balanced and at the reference.
inline constexpr double kKeptAngle = 0.05;
inline constexpr double kKeptPosition = 0.05;

enum class LostBy { none, not_finite, beyond_recovery, not_at_reference };

struct Verdict {
    bool kept = true;
    LostBy by = LostBy::none;
    std::int32_t step = -1;  // the step it was lost at; -1 when kept or judged at the end
};

[[nodiscard]] const char* lost_by_name(LostBy by);

// The unstable mode of the plant's angle subsystem (angle and angle rate, decoupled from the
// cart): z = w . (angle, rate) with w the left eigenvector of its eigenvalue 1.09983. One sample
// takes z to 1.09983 z + b u with |b| = 0.025422; once |z| exceeds |b| U / 0.09983 for the largest
// |drive| U, no drive can stop it growing. The limit here is twice that, for a safe margin.
inline constexpr double kUnstableAngleWeight = 0.9522957362605379;
inline constexpr double kUnstableRateWeight = 0.10007546402590398;
inline constexpr double kUnstableGrowthPerDrive = 0.25465152460377355;  // |b| / (lambda - 1)

// Watches a run step by step and gives the verdict.
class Judge {
public:
    Judge(const Scenario& scenario, bool bounded_drive);

    // Observes the plant after step k. Returns false once the run is lost and further steps
    // cannot change that (the caller may stop).
    bool observe(std::int32_t k, const Plant& plant) {
        const double* y = plant.outputs();
        if (!(std::isfinite(y[0]) && std::isfinite(y[1]) && std::isfinite(y[2]))) {
            return lose(LostBy::not_finite, k);
        }
        const std::array<double, Plant::kStates>& x = plant.state();
        const double z = kUnstableAngleWeight * x[0] + kUnstableRateWeight * x[2];
        if (std::fabs(z) > recovery_limit_) {
            return lose(LostBy::beyond_recovery, k);
        }
        if (k >= tail_start_ &&
            (std::fabs(y[0]) > kKeptAngle || std::fabs(y[1] - reference_) > kKeptPosition)) {
            out_of_band_ = true;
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

    double reference_;
    double recovery_limit_;
    std::int32_t tail_start_;
    bool out_of_band_ = false;
    Verdict verdict_;
};

// The first step of the last tenth of a run (at least its last step).
[[nodiscard]] constexpr std::int32_t tail_start(std::int32_t steps) {
    return steps - (steps >= 10 ? steps / 10 : 1);
}

// Runs the scenario's steps and judges it, calling watch(k, loop) after each step k. With
// stop_early the run ends once it is clearly lost.
template <class Watch>
Verdict simulate(const Scenario& scenario, bool stop_early, Watch&& watch) {
    return with_loop(scenario, [&](auto& l) {
        using C = typename std::remove_reference_t<decltype(l)>::Controller;
        Judge j(scenario, Sensing<C>::kBounded);
        for (std::int32_t k = 0; k < scenario.steps; ++k) {
            l.step();
            watch(k, l);
            if (!j.observe(k, l.plant()) && stop_early) {
                break;
            }
        }
        return j.verdict();
    });
}

// Kept or lost, stopping as soon as it is clearly lost.
[[nodiscard]] inline Verdict judge(const Scenario& scenario) {
    return simulate(scenario, true, [](std::int32_t, const auto&) {});
}

}  // namespace study
