// Binary64 state-space model of an inverted pendulum on a cart, sampled every 0.01: one linear
// plant over its table source, the program's tables as compile-time constants (Plant) or a
// design's at run time (the study's LinearPlant<PlantTables>), and the one row kernel every
// plant of the project steps with.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "plant_tables.h"

namespace plant_kernel {

// Row i of a linear step on state x (n values) and drives u (m values), in binary64:
// s = a[i][j] * x[j] + s for j = 0..n-1, then s = b[i][j] * u[j] + s for j = 0..m-1, with a
// row-major (rows of n) and b row-major (rows of m). Every product and sum is rounded on its own
// and in this order (the build turns contraction off), so the result is the same bit pattern on
// every conforming compiler and CPU, and every plant that steps with it gives the same bits on
// the same tables.
template <class A, class X, class B, class U>
[[nodiscard]] constexpr double row(const A& a, const B& b, std::size_t n, std::size_t m,
                                   std::size_t i, const X& x, const U& u) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        s = a[n * i + j] * x[j] + s;
    }
    for (std::size_t j = 0; j < m; ++j) {
        s = b[m * i + j] * u[j] + s;
    }
    return s;
}

}  // namespace plant_kernel

// The program's tables (plant_tables.h) as a table source: A, B, C and D, row-major.
struct ProgramPlantTables {
    static constexpr const auto& a = plant_tables::kA;
    static constexpr const auto& b = plant_tables::kB;
    static constexpr const auto& c = plant_tables::kC;
    static constexpr const auto& d = plant_tables::kD;
};

// The plant of the program's shape, four states, one drive and three outputs, on the tables of
// Tables (a source with row-major a, b, c and d, each row as long as the shape says).
template <class Tables>
class LinearPlant {
public:
    static constexpr std::size_t kStates = 4;
    static constexpr std::size_t kInputs = 1;
    static constexpr std::size_t kOutputs = 3;

    // The states of plant_state below: pendulum angle, cart position, angle rate, cart velocity.
    // A compile-time source needs no tables given.
    explicit LinearPlant(
        const std::array<double, kStates>& initial) requires std::is_empty_v<Tables>
        : state_(initial) {}
    LinearPlant(const Tables& tables, const std::array<double, kStates>& initial)
        : tables_(tables), state_(initial) {}

    // Advances one sample with drive u[0]. The outputs describe the state before the update
    // together with the drive applied during the sample.
    void update(const std::array<double, kInputs>& u);

    // The live output array: angle, position, drive. All 0.0 before the first update.
    [[nodiscard]] const double* outputs() const { return output_.data(); }

    [[nodiscard]] const std::array<double, kStates>& state() const { return state_; }

private:
    [[no_unique_address]] Tables tables_{};
    std::array<double, kStates> state_;
    std::array<double, kOutputs> output_{};
};

// Each row is the kernel's: on the same tables every source gives the same bits.
template <class Tables>
void LinearPlant<Tables>::update(const std::array<double, kInputs>& u) {
    std::array<double, kStates> next{};
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kStates; ++i) {
        next[i] = plant_kernel::row(tables_.a, tables_.b, kStates, kInputs, i, state_, u);
    }
#pragma GCC unroll 3
    for (std::size_t o = 0; o < kOutputs; ++o) {
        output_[o] = plant_kernel::row(tables_.c, tables_.d, kStates, kInputs, o, state_, u);
    }
    state_ = next;
}

// The program's plant: its update compiled once, in plant.cpp (not inline, so every caller
// calls that one).
using Plant = LinearPlant<ProgramPlantTables>;
extern template class LinearPlant<ProgramPlantTables>;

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
