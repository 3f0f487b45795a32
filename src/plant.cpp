#include "plant.h"

#include <cstddef>

#include "float_rules.h"
#include "plant_tables.h"

namespace {

using plant_tables::kA;
using plant_tables::kB;
using plant_tables::kC;
using plant_tables::kD;

// s = m[row][j] * x[j] + s for j = 0..3, then d * u + s: every product and sum rounded on its
// own and in this order (the build turns contraction off), so the result is the same bit
// pattern on every conforming compiler and CPU.
template <std::size_t N>
constexpr double row(const std::array<double, N>& m, std::size_t offset,
                     const std::array<double, Plant::kStates>& x, double d, double u) {
    double s = 0.0;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < Plant::kStates; ++j) {
        s = m[offset + j] * x[j] + s;
    }
    return d * u + s;
}

}  // namespace

void Plant::update(const std::array<double, kInputs>& u) {
    std::array<double, kStates> next{};
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kStates; ++i) {
        next[i] = row(kA, kStates * i, state_, kB[i], u[0]);
    }
#pragma GCC unroll 3
    for (std::size_t o = 0; o < kOutputs; ++o) {
        output_[o] = row(kC, kStates * o, state_, kD[o], u[0]);
    }
    state_ = next;
}
