// The same controller with 32-bit counts (Q31: the sensors, the states and the command) and
// 64-bit row sums, for the question what the 16-bit counts cost: the coefficients and scales are
// the design's own, so every gain is the same and only the counts' resolution differs. A count
// of 2^31 is full scale, as 2^15 is for a Q15 count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "any_loop.h"
#include "closed_loop.h"
#include "design.h"
#include "shape.h"

namespace study {

using q31 = std::int32_t;

// The arithmetic of one mode on 64-bit sums: each shift by 15 floors or rounds (exact in 64
// bits: |sum| < 24 x 2^46), the scale product wraps modulo 2^64 or clamps to int64, the narrowing
// to 32 bits wraps or clamps.
template <Overflow O, Rounding R>
struct WideArithmetic {
    static constexpr std::int64_t shift(std::int64_t a) {
        return R == Rounding::floor ? a >> 15 : (a + (std::int64_t{1} << 14)) >> 15;
    }
    static constexpr std::int64_t scale(std::int64_t a, std::int64_t s) {
        if constexpr (O == Overflow::wrap) {
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) *
                                             static_cast<std::uint64_t>(s));
        } else {
            std::int64_t p = 0;
            if (__builtin_mul_overflow(a, s, &p)) {
                return (a < 0) != (s < 0) ? INT64_MIN : INT64_MAX;
            }
            return p;
        }
    }
    // The final shift of a clamped INT64_MAX may not add 2^14 in 64 bits: it is done in two steps
    // that cannot overflow and give the same floor((a + 2^14) / 2^15).
    static constexpr std::int64_t final_shift(std::int64_t a) {
        if constexpr (R == Rounding::floor) {
            return a >> 15;
        } else {
            return (a >> 15) + ((a >> 14) & 1);
        }
    }
    static constexpr q31 narrow(std::int64_t a) {
        if constexpr (O == Overflow::wrap) {
            return static_cast<q31>(a);  // the low 32 bits (modular in C++20)
        } else {
            return static_cast<q31>(a > INT32_MAX ? INT32_MAX : (a < INT32_MIN ? INT32_MIN : a));
        }
    }
};

// The controller on a design's tables, of any shape, with Q31 counts: k state rows and m output
// rows over the k state counts and the p sensor counts, each the run-time controllers' exact row
// sum (row_sum), then the wide arithmetic's shifts, scale product and narrowing.
template <Overflow O, Rounding R>
class WideTableController {
public:
    using Value = q31;
    // 65536 Q31 counts make one Q15 count: the loop divides a command by it before the drive.
    static constexpr double kCountsPerQ15 = 65536.0;

    WideTableController(const ControllerTables& tables,
                        const std::array<q31, kMaxControllerStates>& initial)
        : tables_(tables), state_(initial) {}

    void update(const Bounded<q31, kMaxSensors>& u) {
        using A = WideArithmetic<O, R>;
        const std::size_t k = tables_.states;
        const auto row = [&](std::size_t i, std::int64_t s) {
            return A::narrow(A::final_shift(A::scale(A::shift(row_sum(tables_, i, state_, u)), s)));
        };
        std::array<q31, kMaxControllerStates> next{};
        for (std::size_t i = 0; i < k; ++i) {
            next[i] = row(i, tables_.state_scale[i]);
        }
        for (std::size_t j = 0; j < tables_.outputs; ++j) {
            output_[j] = row(k + j, tables_.output_scale[j]);
        }
        state_ = next;
    }
    [[nodiscard]] const std::array<q31, kMaxDrives>& outputs() const { return output_; }
    [[nodiscard]] const std::array<q31, kMaxControllerStates>& state() const { return state_; }

private:
    ControllerTables tables_;
    std::array<q31, kMaxControllerStates> state_;
    std::array<q31, kMaxDrives> output_{};
};

// Q31 sensor counts: the sensor's q (Q15 counts, as a double) times 2^16, truncated; wrapped to
// 32 bits, or clamped.
struct WrappedCounts31 {
    using Value = q31;
    static Value input(double q) { return static_cast<q31>(loop::truncate_to_int64(q * 65536.0)); }
};
struct ClampedCounts31 {
    using Value = q31;
    static Value input(double q) {
        const double x = q * 65536.0;
        if (x != x) {
            return 0;
        }
        if (x >= 2147483647.0) {
            return INT32_MAX;
        }
        if (x <= -2147483648.0) {
            return INT32_MIN;
        }
        return static_cast<q31>(x);  // in (-2^31, 2^31 - 1): truncates toward zero and fits
    }
};

// The Q31 loop of a design of any shape: the design's conversions and plant (AnyLoop), the
// command divided by 2^16 (exactly) to the Q15 count the drive converts. d outlives the loop.
template <Overflow O, Rounding R>
using WideLoop = AnyLoop<WideTableController<O, R>,
                         std::conditional_t<O == Overflow::wrap, WrappedCounts31, ClampedCounts31>>;

template <Overflow O, Rounding R>
[[nodiscard]] WideLoop<O, R> wide_loop(const Design& d, double reference,
                                       const std::array<double, kMaxPlantStates>& initial) {
    return {d, reference, initial, WideTableController<O, R>(d.controller, {})};
}

}  // namespace study
