#include "controller.h"

#include <cstddef>
#include <cstdint>

#include "controller_tables.h"

namespace {

namespace tables = controller_tables;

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
        next[i] =
            row(tables::kA, kStates * i, tables::kB, kInputs * i, state_, u, tables::kStateScale);
    }
    output_[0] = row(tables::kC, 0, tables::kD, 0, state_, u, tables::kOutputScale);
    state_ = next;
}
