/*
 * Runs one step of a fixed-point controller held as tables. The state and the inputs are packed
 * into one vector of counts, each table row is multiplied with it and summed modulo 2^32, and the
 * sums are then finished into the new state and the output. The sums come from SSE2 where it is
 * available and from plain loops elsewhere, with the same bits either way.
 */
#include "table_controller.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

#include "float_rules.h"

namespace table_kernel {

Rows rows_of(const study::ControllerTables& tables) {
    Rows rows;
    for (std::size_t i = 0; i < kRows; ++i) {
        const auto entries = study::row_entries(tables, i);
        for (std::size_t j = 0; j < entries.size(); ++j) {
            rows.entry[i][j] = entries[j];
        }
    }
    return rows;
}

std::array<std::uint32_t, kRows> row_sums_portable(const Rows& rows,
                                                   const std::array<std::int16_t, kWidth>& v) {
    std::array<std::uint32_t, kRows> sums{};
    for (std::size_t i = 0; i < kRows; ++i) {
        std::uint32_t s = 0;
        for (std::size_t j = 0; j < kWidth; ++j) {
            // Each product fits int32 (at most 2^30), while the unsigned sum may wrap without
            // undefined behaviour: four products of -32768 x -32768 add to 2^32 and leave 0.
            s += static_cast<std::uint32_t>(std::int32_t{rows.entry[i][j]} * std::int32_t{v[j]});
        }
        sums[i] = s;
    }
    return sums;
}

#if defined(__SSE2__)
// pmaddwd multiplies the eight 16-bit pairs and adds neighbours into four 32-bit lanes, wrapping
// (only two products of -32768 x -32768 reach it); the lanes' adds wrap too.
std::array<std::uint32_t, kRows> row_sums(const Rows& rows,
                                          const std::array<std::int16_t, kWidth>& v) {
    const __m128i counts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data()));
    const auto product = [&](std::size_t i) {
        // The aligned load requires every row to start on a 16-byte boundary; the counts above
        // carry no such demand.
        return _mm_madd_epi16(
            _mm_load_si128(reinterpret_cast<const __m128i*>(rows.entry[i].data())), counts);
    };
    const __m128i p0 = product(0);
    const __m128i p1 = product(1);
    const __m128i p2 = product(2);
    const __m128i p3 = product(3);
    const __m128i p4 = product(4);
    // Transposed adds: lane i of `states` is the sum of p_i's four lanes.
    const __m128i a = _mm_add_epi32(_mm_unpacklo_epi32(p0, p1), _mm_unpackhi_epi32(p0, p1));
    const __m128i b = _mm_add_epi32(_mm_unpacklo_epi32(p2, p3), _mm_unpackhi_epi32(p2, p3));
    // Lanes 0 and 1 of a hold half sums of rows 0 and 1, lanes 2 and 3 their other halves; b does
    // so for rows 2 and 3. Pairing low with high halves completes all four.
    const __m128i states = _mm_add_epi32(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
    // Row 4 has no partners to transpose with: 0x4E swaps the 64-bit halves, then 0xB1 swaps
    // neighbours, leaving the total in lane 0.
    const __m128i o = _mm_add_epi32(p4, _mm_shuffle_epi32(p4, 0x4E));
    const __m128i output = _mm_add_epi32(o, _mm_shuffle_epi32(o, 0xB1));
    std::array<std::uint32_t, kRows> sums{};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums.data()), states);
    sums[4] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(output));
    return sums;
}
#else
std::array<std::uint32_t, kRows> row_sums(const Rows& rows,
                                          const std::array<std::int16_t, kWidth>& v) {
    return row_sums_portable(rows, v);
}
#endif

}  // namespace table_kernel

template <Overflow O, Rounding R>
void TableController<O, R>::update(const std::array<q15, kInputs>& u) {
    using Arith = controller_kernel::Arithmetic<O, R>;
    // The eighth count is zero, so a row's eighth entry adds nothing.
    const std::array<std::int16_t, table_kernel::kWidth> v = {
        state_[0], state_[1], state_[2], state_[3], u[0], u[1], u[2], 0};
    // All sums are taken before any state is overwritten, so the output row also sees the state
    // from before this step.
    const auto sums = table_kernel::row_sums(rows_, v);
    for (std::size_t i = 0; i < kStates; ++i) {
        state_[i] =
            controller_kernel::finish<Arith>(static_cast<std::int32_t>(sums[i]), state_scale_[i]);
    }
    output_[0] =
        controller_kernel::finish<Arith>(static_cast<std::int32_t>(sums[kStates]), output_scale_);
}

// The body of update is in this source file, so other sources can link only against the four
// combinations instantiated here.
template class TableController<Overflow::wrap, Rounding::floor>;
template class TableController<Overflow::wrap, Rounding::nearest>;
template class TableController<Overflow::saturate, Rounding::floor>;
template class TableController<Overflow::saturate, Rounding::nearest>;
