#include "controller.h"

#include <cstddef>
#include <cstdint>

namespace {

// Coefficients in Q15: an entry e of A or B stands for the real gain
// (e / 32768) * (kStateScale / 32768); an entry of C or D for (e / 32768) * (kOutputScale / 32768).
// Row i of A starts at entry 4i, row i of B at entry 3i.
// clang-format off
constexpr std::array<q15, 16> kA = {
     1417,      0,   2257,      0,
        0,   4811,      0,   1327,
    -5025,      0,   7140,      0,
        0,  -2447,      0,   8464,
};
constexpr std::array<q15, 12> kB = {
     9284,      0,  -4783,
       -6,   6365,   1962,
     4291,      0, -16311,
      -38,   3634,  12988,
};
constexpr std::array<q15, 4> kC = {
     1367,   1564,   7940,   9145,
};
constexpr std::array<q15, 3> kD = {
     7233,   3566,  -1951,
};
// clang-format on

// Q15 scale factors that restore the coefficients' true size, one per equation.
constexpr std::int32_t kStateScale = 122955;
constexpr std::int32_t kOutputScale = 153480;

// One row of a state-space equation.
// Scaling and overflow: each 16 x 16 product is exact in 32 bits (|p| <= 2^30); the sum of
// the seven products wraps modulo 2^32; >> 15 floors; the scale product wraps modulo 2^32;
// the final >> 15 floors and narrowing to int16 wraps. Nothing saturates.
template <std::size_t N, std::size_t M>
constexpr q15 row(const std::array<q15, N>& a, std::size_t a_row, const std::array<q15, M>& b,
                  std::size_t b_row, const std::array<q15, Controller::kStates>& x,
                  const std::array<q15, Controller::kInputs>& u, std::int32_t scale) {
    std::int32_t acc = 0;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < Controller::kStates; ++j) {
        acc = wrap_add(acc, mul_q15(a[a_row + j], x[j]));
    }
#pragma GCC unroll 3
    for (std::size_t k = 0; k < Controller::kInputs; ++k) {
        acc = wrap_add(acc, mul_q15(b[b_row + k], u[k]));
    }
    return wrap_to_count(shift_q15(wrap_mul(shift_q15(acc), scale)));
}

}  // namespace

void Controller::update(const std::array<q15, kInputs>& u) {
    std::array<q15, kStates> next{};
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kStates; ++i) {
        next[i] = row(kA, kStates * i, kB, kInputs * i, state_, u, kStateScale);
    }
    output_[0] = row(kC, 0, kD, 0, state_, u, kOutputScale);
    state_ = next;
}
