// Binary64 state-space model of an inverted pendulum on a cart, sampled every 0.01.
#pragma once

#include <array>
#include <cstddef>

class Plant {
public:
    static constexpr std::size_t kStates = 4;
    static constexpr std::size_t kInputs = 1;
    static constexpr std::size_t kOutputs = 3;

    // The states of plant_state below: pendulum angle, cart position, angle rate, cart velocity.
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

// The plant's channels by name: the one table of their indices and of the names every table,
// data file, JSON key and option gives them.
namespace plant_state {
inline constexpr std::size_t angle = 0;
inline constexpr std::size_t position = 1;
inline constexpr std::size_t angle_rate = 2;
inline constexpr std::size_t velocity = 3;
inline constexpr std::array<const char*, Plant::kStates> kNames = {"angle", "position",
                                                                   "angle_rate", "velocity"};
}  // namespace plant_state
namespace plant_output {
inline constexpr std::size_t angle = 0;
inline constexpr std::size_t position = 1;
inline constexpr std::size_t drive = 2;
inline constexpr std::array<const char*, Plant::kOutputs> kNames = {"angle", "position", "drive"};
}  // namespace plant_output
