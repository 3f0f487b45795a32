// A scenario of the closed loop: the reference, the plant's initial state, the number of steps and
// the controller, with the one place that turns the controller choice into a loop.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "closed_loop.h"
#include "controller_kernel.h"
#include "design_loop.h"
#include "ideal_loop.h"
#include "plant.h"

namespace study {

class JsonWriter;

// The controller choice: a fixed-point controller with its overflow (which also decides how the
// sensor counts are made: wrapped as the program does, or clamped) and its rounding, or the
// ideal binary64 one. wrap/floor is the program's.
enum class Variant { wrap_floor, wrap_nearest, saturate_floor, saturate_nearest, ideal };
inline constexpr std::array<Variant, 5> kVariants = {Variant::wrap_floor, Variant::wrap_nearest,
                                                     Variant::saturate_floor,
                                                     Variant::saturate_nearest, Variant::ideal};

// "wrap/floor", ..., "ideal".
[[nodiscard]] const char* variant_name(Variant variant);
// What the controller does at a count beyond int16: "wraps", "clamps", or for the ideal
// controller (which has no int16) "beyond".
[[nodiscard]] const char* overflow_word(Variant variant);
// Its rounding (floor for the ideal controller, which never shifts).
[[nodiscard]] Rounding rounding_of(Variant variant);

struct Scenario {
    double reference = loop::kReference;
    // Angle, position, angle rate, cart velocity: the plant's state order.
    std::array<double, Plant::kStates> initial{};
    std::int32_t steps = loop::kSteps;
    Variant controller = Variant::wrap_floor;
    // The loop's design; null for the program's own, run on the compile-time kernel.
    std::shared_ptr<const Design> design;
};

// The scenario's controller tables: its design's, or the program's.
[[nodiscard]] const ControllerTables& tables_of(const Scenario& scenario);

// "reference R, initial angle A, position P, angle rate W, velocity V, N steps" and a newline.
void print_scenario(std::FILE* out, const Scenario& scenario);
// The two lines every study table carries under its heading: the units the figures are read in
// (the model's files state none: radians and metres are the natural reading of such a model)
// and where the linear model stops describing a real pendulum.
void print_units(std::FILE* out);

// "scenario": {"reference", "initial": {"angle", "position", "angle_rate", "velocity"},
// "steps"}, a key and its object in the object being written.
void scenario_json(JsonWriter& w, const Scenario& scenario);

// The loop of each choice: the fixed-point ones on the program's kernel, wrapping or clamping
// their sensor counts with their overflow; the ideal one on the sensors' q as they are.
template <Overflow O, Rounding R>
using FixedLoop =
    loop::Loop<VariantController<O, R>,
               std::conditional_t<O == Overflow::wrap, loop::WrappedCounts, loop::ClampedCounts>>;

// with_loop for a scenario with a design: the table controller of the chosen arithmetic (or the
// ideal one on the design's gains), with the design's conversions and plant.
template <class F>
decltype(auto) with_design_loop(const Scenario& scenario, F&& f) {
    const Design& d = *scenario.design;
    const double r = scenario.reference;
    const auto& x = scenario.initial;
    switch (scenario.controller) {
        case Variant::wrap_floor: {
            auto l = table_loop<Overflow::wrap, Rounding::floor>(d, r, x);
            return f(l);
        }
        case Variant::wrap_nearest: {
            auto l = table_loop<Overflow::wrap, Rounding::nearest>(d, r, x);
            return f(l);
        }
        case Variant::saturate_floor: {
            auto l = table_loop<Overflow::saturate, Rounding::floor>(d, r, x);
            return f(l);
        }
        case Variant::saturate_nearest: {
            auto l = table_loop<Overflow::saturate, Rounding::nearest>(d, r, x);
            return f(l);
        }
        case Variant::ideal:
            break;
    }
    auto l = table_ideal_loop(d, real_gains(d.controller), r, x);
    return f(l);
}

// Calls f with a fresh loop of the scenario's controller, reference and initial state: the
// choice is made once per run, so the steps themselves have no branch on it and no indirect
// call. A scenario with a design runs the design's loop.
template <class F>
decltype(auto) with_loop(const Scenario& scenario, F&& f) {
    if (scenario.design) {
        return with_design_loop(scenario, f);
    }
    const double r = scenario.reference;
    const auto& x = scenario.initial;
    switch (scenario.controller) {
        case Variant::wrap_floor: {
            FixedLoop<Overflow::wrap, Rounding::floor> l(r, x);
            return f(l);
        }
        case Variant::wrap_nearest: {
            FixedLoop<Overflow::wrap, Rounding::nearest> l(r, x);
            return f(l);
        }
        case Variant::saturate_floor: {
            FixedLoop<Overflow::saturate, Rounding::floor> l(r, x);
            return f(l);
        }
        case Variant::saturate_nearest: {
            FixedLoop<Overflow::saturate, Rounding::nearest> l(r, x);
            return f(l);
        }
        case Variant::ideal:
            break;
    }
    IdealLoop l(r, x);
    return f(l);
}

}  // namespace study
