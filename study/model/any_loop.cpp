/*
 * Steps a plant and its controller, fixed-point or real-valued, with sizes read from tables at run
 * time. Each update builds the next state aside, computes the outputs from the old state and the
 * given inputs, and stores the new state last. Assigning state_ any earlier would mix two steps in
 * one result.
 */
#include "any_loop.h"

#include "float_rules.h"
#include "ideal_loop.h"
#include "noise.h"

namespace study {

void AnyPlant::update(const std::array<double, kMaxDrives>& u) {
    const PlantTables& t = *tables_;
    const std::size_t n = t.states;
    const std::size_t m = t.inputs;
    std::array<double, kMaxPlantStates> next{};
    // Only the state comes from cart_pole_step, which is given the first drive alone; the outputs
    // below still use the c and d tables.
    if (cart_pole_ != nullptr) {
        next = cart_pole_step(*cart_pole_, state_, u[0], sample_time_);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            next[i] = plant_kernel::row(t.a, t.b, n, m, i, state_, u);
        }
    }
    for (std::size_t o = 0; o < t.outputs; ++o) {
        output_[o] = plant_kernel::row(t.c, t.d, n, m, o, state_, u);
    }
    state_ = next;
}

// Steps the plant when the drive changes within the step: `before` acts in the first part and `u`
// in the rest. Both branches read effects_, so it must be set.
void AnyPlant::update(const std::array<double, kMaxDrives>& before,
                      const std::array<double, kMaxDrives>& u) {
    const PlantTables& t = *tables_;
    const std::size_t n = t.states;
    const std::size_t m = t.inputs;
    std::array<double, kMaxPlantStates> next{};
    if (cart_pole_ != nullptr) {
        next = cart_pole_step(*cart_pole_, state_, before[0], effects_->first_substeps, u[0],
                              sample_time_);
    } else {
        const PlantTables& first = effects_->first_part;
        const PlantTables& rest = effects_->rest_part;
        // The state at the change of drive. The second part starts from it, not from state_.
        std::array<double, kMaxPlantStates> middle{};
        for (std::size_t i = 0; i < n; ++i) {
            middle[i] = plant_kernel::row(first.a, first.b, n, m, i, state_, before);
        }
        for (std::size_t i = 0; i < n; ++i) {
            next[i] = plant_kernel::row(rest.a, rest.b, n, m, i, middle, u);
        }
    }
    for (std::size_t o = 0; o < t.outputs; ++o) {
        // The outputs belong to the start of the step, so they use the old state and `before`, not
        // `u`.
        output_[o] = plant_kernel::row(t.c, t.d, n, m, o, state_, before);
    }
    state_ = next;
}

template <Overflow O, Rounding R>
void AnyController<O, R>::update(const Bounded<q15, kMaxSensors>& counts) {
    using Arith = controller_kernel::Arithmetic<O, R>;
    const ControllerTables& t = *tables_;
    // The row sum's low 32 bits: the kernel's sum modulo 2^32 (both conversions are modular).
    const auto low = [](std::int64_t sum) {
        // A sum of 2^32 + 5 becomes 5, and 2^31 becomes -2^31.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
    };
    const std::size_t k = t.states;
    const std::size_t p = t.inputs;
    std::array<q15, kMaxControllerStates> next{};
    for (std::size_t i = 0; i < k; ++i) {
        next[i] = controller_kernel::finish<Arith>(low(row_sum(t.a, t.b, k, p, i, state_, counts)),
                                                   t.state_scale[i]);
    }
    for (std::size_t j = 0; j < t.outputs; ++j) {
        output_[j] = controller_kernel::finish<Arith>(
            low(row_sum(t.c, t.d, k, p, j, state_, counts)), t.output_scale[j]);
    }
    state_ = next;
}

// The template's body is in this source file, so each overflow and rounding pair used elsewhere
// needs its instantiation here to link.
template class AnyController<Overflow::wrap, Rounding::floor>;
template class AnyController<Overflow::wrap, Rounding::nearest>;
template class AnyController<Overflow::saturate, Rounding::floor>;
template class AnyController<Overflow::saturate, Rounding::nearest>;

void AnyIdealController::update(const Bounded<double, kMaxSensors>& q) {
    const RealGains& g = gains_;
    std::array<double, kMaxControllerStates> next{};
    for (std::size_t i = 0; i < g.states; ++i) {
        next[i] = ideal_kernel::row(g.a, g.b, g.states, g.inputs, i, state_, q);
    }
    for (std::size_t j = 0; j < g.outputs; ++j) {
        output_[j] = ideal_kernel::row(g.c, g.d, g.states, g.inputs, j, state_, q);
    }
    state_ = next;
}

// Sizes 4, 1, 3 and 4 give "4 states, 1 drive, 3 outputs, 4 controller states". Only drives and
// outputs have a singular form.
std::string shape_text(const Shape& s) {
    return std::to_string(s.states) + " states, " + std::to_string(s.drives) +
           (s.drives == 1 ? " drive, " : " drives, ") + std::to_string(s.sensors) +
           (s.sensors == 1 ? " output, " : " outputs, ") + std::to_string(s.controller_states) +
           " controller states";
}

}  // namespace study
