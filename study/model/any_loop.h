// The loop of a design of any shape (shape.h): n plant states, m drives, p sensors and k
// controller states, on run-time tables. Each step does what loop::Loop's does, in its order, for
// every sensor, state and drive of the design: on a design of the program's shape it gives the
// program's bits. The program's shape runs on loop::Loop with the table controller and plant
// (design_loop.h); this loop runs every other.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "closed_loop.h"
#include "controller_kernel.h"
#include "design.h"
#include "noise.h"
#include "shape.h"

namespace study {

// One step of a design's loop as every watcher sees it, with the design's sizes. Value is q15
// for a fixed-point controller, double for the ideal one.
template <class Value>
struct AnyRecord {
    std::int32_t k = 0;
    double t = 0.0;                              // k x the design's sample time
    Bounded<double, kMaxSensors> q;              // sensed: the scaled sensor errors
    Bounded<Value, kMaxSensors> s;               // what the controller took
    Bounded<Value, kMaxControllerStates> from;   // controller state the update read
    Bounded<Value, kMaxControllerStates> state;  // and after it
    Bounded<Value, kMaxDrives> commands;         // the controller's outputs
    Bounded<double, kMaxDrives> drives;          // the drives commanded (a late actuator and a
                                                 // disturbance change what the plant takes)
    Bounded<double, kMaxSensors> y;              // plant outputs after the step
    Bounded<double, kMaxPlantStates> x;          // plant state after the step
    Value command{};                             // the first command and drive, as the
    double drive = 0.0;                          // program's record names them
};

// The plant on a design's tables of any shape: each row is the plants' one kernel
// (plant_kernel::row, Plant's operations in Plant's order). With a cart-pole
// the next state is its nonlinear step instead (the one choice each update makes); the outputs
// are C and D's rows either way, which for the cart-pole pick a state or the drive.
class AnyPlant {
public:
    AnyPlant(const PlantTables& tables, const std::array<double, kMaxPlantStates>& initial,
             const CartPole* cart_pole = nullptr, double sample_time = 0.0)
        : tables_(&tables), cart_pole_(cart_pole), sample_time_(sample_time), state_(initial) {}
    AnyPlant(const Design& d, const std::array<double, kMaxPlantStates>& initial)
        : AnyPlant(d.plant, initial, d.cart_pole ? &*d.cart_pole : nullptr, d.sample_time) {
        effects_ = &d.effects;
    }

    void update(const std::array<double, kMaxDrives>& u);
    // One sample whose drive changes part way, made of a design (its Effects' split): `before`
    // over the first part and `u` over the rest. The outputs read the state before the sample
    // and the drive at its start, `before`.
    void update(const std::array<double, kMaxDrives>& before,
                const std::array<double, kMaxDrives>& u);
    [[nodiscard]] const double* outputs() const { return output_.data(); }
    [[nodiscard]] const std::array<double, kMaxPlantStates>& state() const { return state_; }
    [[nodiscard]] const PlantTables& tables() const { return *tables_; }

private:
    const PlantTables* tables_;         // the design's, which outlives every loop made of it
    const CartPole* cart_pole_;         // the design's too; null for a linear plant
    const Effects* effects_ = nullptr;  // the design's, where made of one
    double sample_time_;
    std::array<double, kMaxPlantStates> state_;
    std::array<double, kMaxSensors> output_{};
};

// The controller on a design's counts: k state rows and m output rows, each over the k state
// counts and the p sensor counts, summed modulo 2^32 through std::uint32_t (a design's rows may
// reach the wrap), then the kernel's shift, scale product and narrowing of Arithmetic<O, R>.
// Each product is exact: |entry x count| <= 2^30.
template <Overflow O, Rounding R>
class AnyController {
public:
    using Value = q15;
    explicit AnyController(const ControllerTables& tables) : tables_(&tables) {}

    void update(const Bounded<q15, kMaxSensors>& counts);
    [[nodiscard]] const std::array<q15, kMaxControllerStates>& state() const { return state_; }
    [[nodiscard]] const std::array<q15, kMaxDrives>& outputs() const { return output_; }

private:
    const ControllerTables* tables_;
    std::array<q15, kMaxControllerStates> state_{};
    std::array<q15, kMaxDrives> output_{};
};

// The controller in binary64 on full-scale real gains of any shape: each row is the ideal
// controllers' one kernel (ideal_kernel::row, the program's ideal controller's order).
class AnyIdealController {
public:
    using Value = double;
    explicit AnyIdealController(const RealGains& gains) : gains_(gains) {}

    void update(const Bounded<double, kMaxSensors>& q);
    [[nodiscard]] const std::array<double, kMaxControllerStates>& state() const { return state_; }
    [[nodiscard]] const std::array<double, kMaxDrives>& outputs() const { return output_; }

private:
    RealGains gains_;
    std::array<double, kMaxControllerStates> state_{};
    std::array<double, kMaxDrives> output_{};
};

// The loop of controller C, sensing through Sense (wrapped or clamped counts, or real values),
// on design d, which outlives the loop.
template <class C, class Sense>
class AnyLoop {
public:
    using Controller = C;
    using Value = typename Sense::Value;
    using Record = AnyRecord<Value>;

    // seed and trial choose the noise streams of a design with seeded effects (noise.h).
    AnyLoop(const Design& d, double reference, const std::array<double, kMaxPlantStates>& initial,
            const C& controller, std::uint64_t seed = 1, std::uint64_t trial = 0)
        : design_(&d),
          shape_(d.shape()),
          controller_(controller),
          plant_(d, initial),
          reference_(reference),
          seed_(seed),
          trial_(trial) {
        for (std::size_t j = 0; j < shape_.drives; ++j) {
            reference_term_[j] = reference * d.reference_gain[j];
        }
        if (d.effects.delay_on()) {
            // The design file bounds the delay, so its whole part fits; floor is exact.
            whole_delay_ = static_cast<std::int32_t>(std::floor(d.effects.delay));
            split_ = d.effects.delay != static_cast<double>(whole_delay_);
            past_.assign(static_cast<std::size_t>(whole_delay_) + 2, {});
        }
    }

    // Senses every output (its error from reference x its weight, scaled to counts), updates
    // the controller, turns each command into its drive and updates the plant.
    Record step() {
        const Design& d = *design_;
        Record r;
        r.k = k_;
        r.t = static_cast<double>(k_) * d.sample_time;
        r.q.resize(shape_.sensors);
        r.s.resize(shape_.sensors);
        const double* y = plant_.outputs();
        const Effects& fx = d.effects;
        for (std::size_t c = 0; c < shape_.sensors; ++c) {
            const double weight = d.sensor_reference[c];
            double read = y[c];
            if (fx.sensor_noise[c] != 0.0) {
                read = read + fx.sensor_noise[c] * normal_deviate(seed_, trial_, step_index(), c);
            }
            const double e = weight == 0.0 ? read : read - reference_ * weight;
            r.q[c] = loop::sensor_scale(e, d.sensor_range[c]);
            r.s[c] = Sense::input(r.q[c]);
            if constexpr (std::is_same_v<Value, q15>) {
                if (fx.adc_bits[c] < 16) {
                    // Two's complement: clearing the low bits floors to a multiple of them.
                    const std::int32_t mask = -(std::int32_t{1} << (16 - fx.adc_bits[c]));
                    r.s[c] = static_cast<q15>(std::int32_t{r.s[c]} & mask);
                }
            }
        }
        copy(controller_.state(), shape_.controller_states, r.from);
        controller_.update(r.s);
        copy(controller_.outputs(), shape_.drives, r.commands);
        r.drives.resize(shape_.drives);
        std::array<double, kMaxDrives> u{};
        for (std::size_t j = 0; j < shape_.drives; ++j) {
            u[j] =
                loop::drive_on(command_in_q15(r.commands[j]), d.drive_range[j], reference_term_[j]);
            r.drives[j] = u[j];
        }
        apply(u, r.t);
        r.command = r.commands[0];
        r.drive = r.drives[0];
        r.y.resize(shape_.sensors);
        for (std::size_t c = 0; c < shape_.sensors; ++c) {
            r.y[c] = y[c];
        }
        copy(plant_.state(), shape_.states, r.x);
        copy(controller_.state(), shape_.controller_states, r.state);
        ++k_;
        return r;
    }

    [[nodiscard]] const C& controller() const { return controller_; }
    [[nodiscard]] const AnyPlant& plant() const { return plant_; }
    [[nodiscard]] std::int32_t next_step() const { return k_; }
    [[nodiscard]] const Design& design() const { return *design_; }

private:
    [[nodiscard]] std::uint64_t step_index() const { return static_cast<std::uint64_t>(k_); }

    // The drive commanded `delay` samples ago: zero before the first command.
    [[nodiscard]] std::array<double, kMaxDrives> commanded(std::int32_t samples_ago) const {
        if (k_ < samples_ago) {
            return {};
        }
        return past_[static_cast<std::size_t>(k_ - samples_ago) % past_.size()];
    }

    // Steps the plant with the drives u commanded at time t, as the actuator and the
    // disturbance change them.
    void apply(const std::array<double, kMaxDrives>& u, double t) {
        const Effects& fx = design_->effects;
        if (!fx.delay_on() && !fx.disturbance_on()) {
            plant_.update(u);
            return;
        }
        std::array<double, kMaxDrives> now = u;
        std::array<double, kMaxDrives> before{};
        if (fx.delay_on()) {
            past_[static_cast<std::size_t>(k_) % past_.size()] = u;
            now = commanded(whole_delay_);
            if (split_) {
                before = commanded(whole_delay_ + 1);
            }
        }
        if (disturbed(fx, t)) {
            for (std::size_t j = 0; j < shape_.drives; ++j) {
                double f = fx.disturbance_size[j];
                if (fx.disturbance == DisturbanceKind::noise) {
                    f = f * normal_deviate(seed_, trial_, step_index(), kDisturbanceStream + j);
                }
                now[j] = now[j] + f;
                before[j] = before[j] + f;
            }
        }
        if (split_) {
            plant_.update(before, now);
        } else {
            plant_.update(now);
        }
    }

    // Whether the disturbance acts at time t: a step or noise from its start, a pulse for its
    // width.
    static bool disturbed(const Effects& fx, double t) {
        switch (fx.disturbance) {
            case DisturbanceKind::none:
                return false;
            case DisturbanceKind::pulse:
                return t >= fx.disturbance_at && t < fx.disturbance_at + fx.disturbance_width;
            case DisturbanceKind::step:
            case DisturbanceKind::noise:
                break;
        }
        return t >= fx.disturbance_at;
    }

    // A command as the Q15 count the drive converts: a controller with wider counts (the Q31
    // one, wide_controller.h) names how many of its counts make one Q15 count.
    static double command_in_q15(Value v) {
        if constexpr (requires { C::kCountsPerQ15; }) {
            return static_cast<double>(v) / C::kCountsPerQ15;
        } else {
            return static_cast<double>(v);
        }
    }

    template <class T, std::size_t N, std::size_t M>
    static void copy(const std::array<T, N>& from, std::size_t n, Bounded<T, M>& to) {
        to.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            to[i] = from[i];
        }
    }

    const Design* design_;
    Shape shape_;
    C controller_;
    AnyPlant plant_;
    double reference_;
    std::array<double, kMaxDrives> reference_term_{};
    std::int32_t k_ = 0;
    std::uint64_t seed_;
    std::uint64_t trial_;
    // A late actuator: the whole samples of its delay, whether a fraction splits each sample,
    // and the drives commanded over the last whole_delay_ + 2 steps (step k's at k modulo the
    // size).
    std::int32_t whole_delay_ = 0;
    bool split_ = false;
    std::vector<std::array<double, kMaxDrives>> past_;
};

extern template class AnyController<Overflow::wrap, Rounding::floor>;
extern template class AnyController<Overflow::wrap, Rounding::nearest>;
extern template class AnyController<Overflow::saturate, Rounding::floor>;
extern template class AnyController<Overflow::saturate, Rounding::nearest>;

}  // namespace study
