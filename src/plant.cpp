#include "plant.h"

#include <cstddef>

#include "float_rules.h"

namespace {

// Row-major binary64 tables, each entry the double nearest the decimal written; row i of A
// starts at entry 4i, row o of C at entry 4o.
// clang-format off
constexpr std::array<double, 16> kA = {
     1.004530917,      0.0,  0.0100150985,     0.0,
    -0.0001130852937,  1.0, -3.768372393e-07,  0.01,
     0.9068671693,     0.0,  1.004530917,      0.0,
    -0.02263412261,    0.0, -0.0001130852937,  1.0,
};
constexpr std::array<double, 4> kB = {
    -0.002313229468,
     0.0003081305201,
    -0.2320207355,
     0.03083046783,
};
constexpr std::array<double, 12> kC = {
     1.0,              0.0,  0.0,              0.0,
     0.0,              1.0,  0.0,              0.0,
     0.0,              0.0,  0.0,              0.0,
};
constexpr std::array<double, 3> kD = {
    -0.0003848408621,
     5.1337681e-05,
     1.0,
};
// clang-format on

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
