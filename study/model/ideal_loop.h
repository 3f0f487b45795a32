// The same loop with the controller computed in binary64: every gain at its real value, a real
// state, and nothing truncated, wrapped or rounded to counts. Comparing it with the fixed-point
// loop shows what the 16-bit arithmetic costs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "closed_loop.h"
#include "plant.h"

namespace study {

// The real gain an entry stands for: (entry / 32768) x (scale / 32768). Exact in binary64:
// |entry| <= 2^15 and scale < 2^18, so their product needs at most 33 of the 53 bits.
[[nodiscard]] constexpr double real_gain(q15 entry, std::int32_t scale) {
    return (entry / 32768.0) * (scale / 32768.0);
}

// Controller's state-space model on real values, in counts: inputs are the sensors' scaled q,
// the output is a real command count.
class IdealController {
public:
    static constexpr std::size_t kStates = Controller::kStates;
    static constexpr std::size_t kInputs = Controller::kInputs;

    explicit IdealController(const std::array<double, kStates>& initial) : state_(initial) {}

    // The output and the next state, both from the state before the update.
    void update(const std::array<double, kInputs>& u);

    [[nodiscard]] const double* outputs() const { return output_.data(); }
    [[nodiscard]] const std::array<double, kStates>& state() const { return state_; }

private:
    std::array<double, kStates> state_;
    std::array<double, 1> output_{};
};

// The ideal loop: the program's Plant and conversion scaling, with the ideal controller fed the
// unrounded q and its real command scaled to the drive.
using IdealLoop = loop::Loop<IdealController, loop::RealValues>;

[[nodiscard]] inline std::array<IdealLoop::Record, loop::kSteps> run_ideal() {
    return loop::run_steps(IdealLoop(loop::kReference, std::array<double, Plant::kStates>{}));
}

}  // namespace study
