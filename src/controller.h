// Four-state fixed-point state-space controller on 16-bit counts.
#pragma once

#include <array>
#include <cstddef>

#include "fixed_point.h"

class Controller {
public:
    static constexpr std::size_t kStates = 4;
    static constexpr std::size_t kInputs = 3;
    static constexpr std::size_t kOutputs = 1;

    explicit Controller(const std::array<q15, kStates>& initial) : state_(initial) {}

    // Advances one sample: the output and the next state both come from the state as it was.
    void update(const std::array<q15, kInputs>& u);

    // The live output array; it shows the result of every later update.
    [[nodiscard]] const q15* outputs() const { return output_.data(); }

    [[nodiscard]] const std::array<q15, kStates>& state() const { return state_; }

private:
    std::array<q15, kStates> state_;
    std::array<q15, kOutputs> output_{};
};
