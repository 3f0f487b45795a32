// The same loop with the controller computed in binary64: every gain at its real value, a real
// state, and nothing truncated, wrapped or rounded to counts. Comparing it with the fixed-point
// loop shows what the 16-bit arithmetic costs. One ideal controller over its gain source (the
// program's gains as compile-time constants, or a design's at run time) and the one row kernel
// every ideal controller of the study sums with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "closed_loop.h"
#include "controller_tables.h"
#include "plant.h"

namespace study {

// The real gain an entry stands for: (entry / 32768) x (scale / 32768). Exact in binary64:
// |entry| <= 2^15 and scale < 2^18, so their product needs at most 33 of the 53 bits.
[[nodiscard]] constexpr double real_gain(q15 entry, std::int32_t scale) {
    return (entry / 32768.0) * (scale / 32768.0);
}

namespace ideal_kernel {

// Row i of the controller's step on real gains, in binary64: s = s + a[i][j] * x[j] over the k
// states, then s = s + b[i][c] * q[c] over the p inputs, a row-major (rows of k) and b row-major
// (rows of p). The sums run in the fixed-point controller's order, each rounded on its own.
template <class A, class B, class X, class Q>
[[nodiscard]] constexpr double row(const A& a, const B& b, std::size_t k, std::size_t p,
                                   std::size_t i, const X& x, const Q& q) {
    double s = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
        s = s + a[k * i + j] * x[j];
    }
    for (std::size_t c = 0; c < p; ++c) {
        s = s + b[p * i + c] * q[c];
    }
    return s;
}

}  // namespace ideal_kernel

// Each entry of a table at its real gain on one scale.
template <std::size_t N>
[[nodiscard]] constexpr std::array<double, N> real_gains_of(const std::array<q15, N>& entries,
                                                            std::int32_t scale) {
    std::array<double, N> gains{};
    for (std::size_t i = 0; i < N; ++i) {
        gains[i] = real_gain(entries[i], scale);
    }
    return gains;
}

// The program's tables (controller_tables.h) at their real gains, as a gain source: a, b, c and
// d row-major, the state rows on the state scale and the output row on the output scale.
struct ProgramRealGains {
    static constexpr auto a = real_gains_of(controller_tables::kA, controller_tables::kStateScale);
    static constexpr auto b = real_gains_of(controller_tables::kB, controller_tables::kStateScale);
    static constexpr auto c = real_gains_of(controller_tables::kC, controller_tables::kOutputScale);
    static constexpr auto d = real_gains_of(controller_tables::kD, controller_tables::kOutputScale);
};

// Controller's state-space model on real values of the program's shape (four states, three
// inputs, one command), in counts: inputs are the sensors' scaled q, the output is a real
// command count. Gains is a source with row-major a, b, c and d, each row as long as the shape.
template <class Gains>
class LinearIdealController {
public:
    static constexpr std::size_t kStates = Controller::kStates;
    static constexpr std::size_t kInputs = Controller::kInputs;

    // A compile-time source needs no gains given.
    explicit LinearIdealController(
        const std::array<double, kStates>& initial) requires std::is_empty_v<Gains>
        : state_(initial) {}
    LinearIdealController(const Gains& gains, const std::array<double, kStates>& initial)
        : gains_(gains), state_(initial) {}

    // The output and the next state, both from the state before the update.
    void update(const std::array<double, kInputs>& u);

    [[nodiscard]] const double* outputs() const { return output_.data(); }
    [[nodiscard]] const std::array<double, kStates>& state() const { return state_; }

private:
    [[no_unique_address]] Gains gains_{};
    std::array<double, kStates> state_;
    std::array<double, 1> output_{};
};

template <class Gains>
void LinearIdealController<Gains>::update(const std::array<double, kInputs>& u) {
    std::array<double, kStates> next{};
    for (std::size_t i = 0; i < kStates; ++i) {
        next[i] = ideal_kernel::row(gains_.a, gains_.b, kStates, kInputs, i, state_, u);
    }
    output_[0] = ideal_kernel::row(gains_.c, gains_.d, kStates, kInputs, 0, state_, u);
    state_ = next;
}

// The program's ideal controller: its update compiled once, in ideal_loop.cpp.
using IdealController = LinearIdealController<ProgramRealGains>;
extern template class LinearIdealController<ProgramRealGains>;

// The ideal loop: the program's Plant and conversion scaling, with the ideal controller fed the
// unrounded q and its real command scaled to the drive.
using IdealLoop = loop::Loop<IdealController, loop::RealValues>;

[[nodiscard]] inline std::array<IdealLoop::Record, loop::kSteps> run_ideal() {
    return loop::run_steps(IdealLoop(loop::kReference, std::array<double, Plant::kStates>{}));
}

}  // namespace study
