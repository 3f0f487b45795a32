// The controller on run-time tables: a design's Q15 tables and scales on the kernel's arithmetic
// (the shifts, scale products and narrowing of Arithmetic<O, R>), with every row sum taken modulo
// 2^32 through std::uint32_t, since a design's rows, unlike the program's, may reach the wrap. On
// the program's tables it computes Controller's bits. The compile-time kernel stays the
// program's and the firmware's; the study runs every design on this one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "controller_kernel.h"
#include "design.h"
#include "ideal_loop.h"

namespace table_kernel {

inline constexpr std::size_t kRows = study::kStateRows + 1;  // the four states, then the output
inline constexpr std::size_t kWidth = 8;                     // the states, the inputs and a zero

// Every row padded to eight entries: the states' columns, the inputs' and a zero.
struct alignas(16) Rows {
    std::array<std::array<std::int16_t, kWidth>, kRows> entry{};
};
[[nodiscard]] Rows rows_of(const study::ControllerTables& tables);

// The five row sums modulo 2^32 of the counts v (the states, the inputs and a zero): portable
// code, and the same with SSE2's multiply-add of 16-bit pairs where the target has it. Each
// product is exact (|e x v| <= 2^30) and every sum wraps, so both give the same bits.
[[nodiscard]] std::array<std::uint32_t, kRows> row_sums_portable(
    const Rows& rows, const std::array<std::int16_t, kWidth>& v);
[[nodiscard]] std::array<std::uint32_t, kRows> row_sums(const Rows& rows,
                                                        const std::array<std::int16_t, kWidth>& v);

}  // namespace table_kernel

template <Overflow O, Rounding R>
class TableController {
public:
    static constexpr std::size_t kStates = Controller::kStates;
    static constexpr std::size_t kInputs = Controller::kInputs;
    static constexpr Overflow kOverflow = O;
    static constexpr Rounding kRounding = R;

    TableController(const study::ControllerTables& tables, const std::array<q15, kStates>& initial)
        : rows_(table_kernel::rows_of(tables)),
          output_scale_(tables.output_scale[0]),
          state_(initial) {
        std::copy_n(tables.state_scale.begin(), kStates, state_scale_.begin());
    }

    // The output and the next state, both from the state as it was.
    void update(const std::array<q15, kInputs>& u);
    [[nodiscard]] const q15* outputs() const { return output_.data(); }
    [[nodiscard]] const std::array<q15, kStates>& state() const { return state_; }

private:
    table_kernel::Rows rows_;
    std::array<std::int32_t, kStates> state_scale_{};  // each state row's
    std::int32_t output_scale_;
    std::array<q15, kStates> state_;
    std::array<q15, 1> output_{};
};

extern template class TableController<Overflow::wrap, Rounding::floor>;
extern template class TableController<Overflow::wrap, Rounding::nearest>;
extern template class TableController<Overflow::saturate, Rounding::floor>;
extern template class TableController<Overflow::saturate, Rounding::nearest>;

// The controller in binary64 on a design's real gains: IdealController's rows on run-time gains,
// so on the gains of the program's tables it gives IdealController's bits.
using TableIdealController = study::LinearIdealController<study::RealGains>;
