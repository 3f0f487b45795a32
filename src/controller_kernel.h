// The controller's arithmetic, once: the state-space step on Q15 counts, parameterised by what
// each narrowing does on overflow and how each shift by 15 rounds. Controller runs it with the
// program's choices (wrap, floor); the study runs the alternatives on the same code and tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "controller_tables.h"
#include "fixed_point.h"

enum class Overflow { wrap, saturate };
enum class Rounding { floor, nearest };

namespace controller_kernel {

inline constexpr std::size_t kStates = 4;
inline constexpr std::size_t kInputs = 3;

// Largest |row sum| the tables allow: the sum of a row's |entries| times 2^15. Below 2^31 no
// row sum can overflow int32, so the overflow mode has nothing to do there and the sums are
// plain wrapping adds in every mode.
template <std::size_t N>
constexpr std::int64_t largest_row_sum(const std::array<q15, N>& a, std::size_t a_row,
                                       std::size_t a_len, const auto& b, std::size_t b_row,
                                       std::size_t b_len) {
    std::int64_t s = 0;
    for (std::size_t j = 0; j < a_len; ++j) {
        s += a[a_row + j] < 0 ? -a[a_row + j] : a[a_row + j];
    }
    for (std::size_t k = 0; k < b_len; ++k) {
        s += b[b_row + k] < 0 ? -b[b_row + k] : b[b_row + k];
    }
    return s * 32768;
}

constexpr bool row_sums_fit_int32() {
    namespace t = controller_tables;
    for (std::size_t i = 0; i < kStates; ++i) {
        if (largest_row_sum(t::kA, kStates * i, kStates, t::kB, kInputs * i, kInputs) > INT32_MAX) {
            return false;
        }
    }
    return largest_row_sum(t::kC, 0, kStates, t::kD, 0, kInputs) <= INT32_MAX;
}
static_assert(row_sums_fit_int32(), "a row sum could overflow int32: sums would need a mode");

// The two narrowing steps and the shift of one mode.
template <Overflow O, Rounding R>
struct Arithmetic {
    static constexpr std::int32_t shift(std::int32_t a) {
        if constexpr (R == Rounding::floor) {
            return shift_q15(a);
        } else {
            return round_shift_q15(a);
        }
    }
    static constexpr std::int32_t scale(std::int32_t a, std::int32_t s) {
        if constexpr (O == Overflow::wrap) {
            return wrap_mul(a, s);
        } else {
            return saturate_mul(a, s);
        }
    }
    static constexpr q15 narrow(std::int32_t a) {
        if constexpr (O == Overflow::wrap) {
            return wrap_to_count(a);
        } else {
            return saturate_to_count(a);
        }
    }
};

// One row of a state-space equation.
// Scaling and overflow: each 16 x 16 product is exact in 32 bits (|p| <= 2^30); the sum of the
// seven products wraps modulo 2^32 (and by the static_assert above never leaves int32); the
// shift by 15 floors or rounds; the scale product wraps or clamps to int32; the final shift
// floors or rounds, and narrowing to int16 wraps or clamps.
template <class Arith, std::size_t N, std::size_t M>
constexpr q15 row(const std::array<q15, N>& a, std::size_t a_row, const std::array<q15, M>& b,
                  std::size_t b_row, const std::array<q15, kStates>& x,
                  const std::array<q15, kInputs>& u, std::int32_t scale) {
    std::int32_t acc = 0;
#pragma GCC unroll 4
    for (std::size_t j = 0; j < kStates; ++j) {
        acc = wrap_add(acc, mul_q15(a[a_row + j], x[j]));
    }
#pragma GCC unroll 3
    for (std::size_t k = 0; k < kInputs; ++k) {
        acc = wrap_add(acc, mul_q15(b[b_row + k], u[k]));
    }
    return Arith::narrow(Arith::shift(Arith::scale(Arith::shift(acc), scale)));
}

// One sample: the output and the next state both from the state x as it was; then x advances.
// Always inlined: at -Os (the Cortex-M0 build) GCC would otherwise call it from Controller::update,
// a call and a second prologue per update (23 cycles of 222).
template <class Arith>
[[gnu::always_inline]] constexpr void step(std::array<q15, kStates>& x, q15& y,
                                           const std::array<q15, kInputs>& u) {
    namespace t = controller_tables;
    std::array<q15, kStates> next{};
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kStates; ++i) {
        next[i] = row<Arith>(t::kA, kStates * i, t::kB, kInputs * i, x, u, t::kStateScale);
    }
    y = row<Arith>(t::kC, 0, t::kD, 0, x, u, t::kOutputScale);
    x = next;
}

}  // namespace controller_kernel

// The controller with a chosen arithmetic: the interface of Controller, on the same kernel.
template <Overflow O, Rounding R>
class VariantController {
public:
    static constexpr std::size_t kStates = controller_kernel::kStates;
    static constexpr std::size_t kInputs = controller_kernel::kInputs;

    explicit VariantController(const std::array<q15, kStates>& initial) : state_(initial) {}

    void update(const std::array<q15, kInputs>& u) {
        controller_kernel::step<controller_kernel::Arithmetic<O, R>>(state_, output_[0], u);
    }
    [[nodiscard]] const q15* outputs() const { return output_.data(); }
    [[nodiscard]] const std::array<q15, kStates>& state() const { return state_; }

private:
    std::array<q15, kStates> state_;
    std::array<q15, 1> output_{};
};
