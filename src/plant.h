// Binary64 state-space model of an inverted pendulum on a cart, sampled every 0.01.
#pragma once

#include <array>
#include <cstddef>

class Plant {
public:
    static constexpr std::size_t kStates = 4;
    static constexpr std::size_t kInputs = 1;
    static constexpr std::size_t kOutputs = 3;

    // State 0: pendulum angle, 1: cart position, 2: angle rate, 3: cart velocity.
    explicit Plant(const std::array<double, kStates>& initial) : state_(initial) {}

    // Advances one sample with drive u[0]. The outputs describe the state before the update
    // together with the drive applied during the sample.
    void update(const std::array<double, kInputs>& u);

    // The live output array: angle, position, drive. All 0.0 before the first update.
    [[nodiscard]] const double* outputs() const { return output_.data(); }

    [[nodiscard]] const std::array<double, kStates>& state() const { return state_; }

private:
    std::array<double, kStates> state_;
    std::array<double, kOutputs> output_{};
};
