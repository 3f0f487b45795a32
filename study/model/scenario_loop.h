// The one place that turns a scenario's controller choice into a loop: the program's kernel in
// each arithmetic, the ideal loop, or a design's loop.
#pragma once

#include <stdexcept>
#include <type_traits>

#include "any_loop.h"
#include "closed_loop.h"
#include "controller_kernel.h"
#include "design_loop.h"
#include "ideal_loop.h"
#include "scenario.h"

namespace study {

// The loop of each choice: the fixed-point ones on the program's kernel, wrapping or clamping
// their sensor counts with their overflow; the ideal one on the sensors' q as they are.
template <Overflow O, Rounding R>
using FixedLoop =
    loop::Loop<VariantController<O, R>,
               std::conditional_t<O == Overflow::wrap, loop::WrappedCounts, loop::ClampedCounts>>;

// with_loop for a scenario with a design: the table controller of the chosen arithmetic (or the
// ideal one on the design's gains), with the design's conversions and plant.
// with_loop for a design not of the program's form: the same choices on the design's sizes.
template <class F>
decltype(auto) with_any_loop(const Scenario& scenario, F&& f) {
    const Design& d = *scenario.design;
    const double r = scenario.reference;
    const auto& x = scenario.initial;
    using W = loop::WrappedCounts;
    using S = loop::ClampedCounts;
    switch (scenario.controller) {
        case Variant::wrap_floor: {
            AnyLoop<AnyController<Overflow::wrap, Rounding::floor>, W> l(
                d, r, x, AnyController<Overflow::wrap, Rounding::floor>(d.controller),
                scenario.seed, scenario.trial);
            return f(l);
        }
        case Variant::wrap_nearest: {
            AnyLoop<AnyController<Overflow::wrap, Rounding::nearest>, W> l(
                d, r, x, AnyController<Overflow::wrap, Rounding::nearest>(d.controller),
                scenario.seed, scenario.trial);
            return f(l);
        }
        case Variant::saturate_floor: {
            AnyLoop<AnyController<Overflow::saturate, Rounding::floor>, S> l(
                d, r, x, AnyController<Overflow::saturate, Rounding::floor>(d.controller),
                scenario.seed, scenario.trial);
            return f(l);
        }
        case Variant::saturate_nearest: {
            AnyLoop<AnyController<Overflow::saturate, Rounding::nearest>, S> l(
                d, r, x, AnyController<Overflow::saturate, Rounding::nearest>(d.controller),
                scenario.seed, scenario.trial);
            return f(l);
        }
        case Variant::ideal:
            break;
    }
    AnyLoop<AnyIdealController, loop::RealValues> l(d, r, x, AnyIdealController(source_gains(d)),
                                                    scenario.seed, scenario.trial);
    return f(l);
}

// kAnyShape false: for callers that read records in the program's shape alone, which take
// designs of the program's form only (std::invalid_argument for another).
template <bool kAnyShape, class F>
decltype(auto) with_design_loop(const Scenario& scenario, F&& f) {
    const Design& d = *scenario.design;
    if constexpr (kAnyShape) {
        if (!has_program_form(d)) {
            return with_any_loop(scenario, f);
        }
    } else if (!has_program_form(d)) {
        throw std::invalid_argument("a design not of the program's form, on a loop of its form");
    }
    const double r = scenario.reference;
    const auto x = program_initial(scenario);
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
    auto l = table_ideal_loop(d, source_gains(d), r, x);
    return f(l);
}

// Calls f with a fresh loop of the scenario's controller, reference and initial state: the
// choice is made once per run, so the steps themselves have no branch on it and no indirect
// call. A scenario with a design runs the design's loop.
template <bool kAnyShape = true, class F>
decltype(auto) with_loop(const Scenario& scenario, F&& f) {
    if (scenario.design) {
        return with_design_loop<kAnyShape>(scenario, f);
    }
    const double r = scenario.reference;
    const auto x = program_initial(scenario);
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
