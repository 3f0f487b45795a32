// The controller's arithmetic, once: the state-space step on Q15 counts, of the sizes its tables
// give (the program's, or a design's of any shape), parameterised by what each narrowing does on
// overflow and how each shift by 15 rounds. Controller runs it with the program's choices (wrap,
// floor); the study runs the alternatives on the same code and tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

// Found on the include path, not beside this file, so that a build can put a design's tables
// ahead of src/ (the firmware's CONTROLLER_TABLES_DIR).
#include <controller_tables.h>

#include "fixed_point.h"

enum class Overflow { wrap, saturate };
enum class Rounding { floor, nearest };

namespace controller_kernel {

// The sizes the tables give: k states, p inputs (the sensors), m outputs (the commands).
inline constexpr std::size_t kStates = controller_tables::kStates;
inline constexpr std::size_t kInputs = controller_tables::kInputs;
inline constexpr std::size_t kOutputs = controller_tables::kOutputs;
// A pass names one sum per row (run_pass below): up to 16 states and 4 outputs.
inline constexpr std::size_t kMaxStates = 16;
inline constexpr std::size_t kMaxOutputs = 4;
static_assert(kStates <= kMaxStates && kInputs >= 1 && kOutputs >= 1 && kOutputs <= kMaxOutputs,
              "the kernel takes up to 16 states, at least one input and 1 to 4 outputs");
static_assert(controller_tables::kA.size() == kStates * kStates &&
                  controller_tables::kB.size() == kStates * kInputs &&
                  controller_tables::kC.size() == kOutputs * kStates &&
                  controller_tables::kD.size() == kOutputs * kInputs,
              "the tables must have the sizes they declare");

// Largest |row sum| the tables allow: the sum of a row's |entries| times 2^15. Below 2^31 no
// row sum, nor any partial sum of a row in any order, can overflow int32, so the overflow mode
// has nothing to do there and the sums are exact int32 adds in every mode.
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
    for (std::size_t o = 0; o < kOutputs; ++o) {
        if (largest_row_sum(t::kC, kStates * o, kStates, t::kD, kInputs * o, kInputs) > INT32_MAX) {
            return false;
        }
    }
    return true;
}
static_assert(row_sums_fit_int32(), "a row sum could overflow int32: sums would need a mode");

}  // namespace controller_kernel

// The tables give one scale per equation (kStateScale, kOutputScale: the program's) or one per
// row (kStateScales for the k state rows, kOutputScales for the m command rows). Whichever they
// do not give is found here instead, as a value of type NotGiven: the lookup below starts in
// controller_tables, whose own names hide these, and reaches these only when it has none (a
// using-directive's names are found as if declared in the global namespace).
namespace controller_kernel_not_given {
struct NotGiven {};
inline constexpr NotGiven kStateScale{};
inline constexpr NotGiven kOutputScale{};
inline constexpr NotGiven kStateScales{};
inline constexpr NotGiven kOutputScales{};
}  // namespace controller_kernel_not_given

namespace controller_tables::given_scales {
using namespace ::controller_kernel_not_given;
inline constexpr const auto& kState = kStateScale;
inline constexpr const auto& kOutput = kOutputScale;
inline constexpr const auto& kStateRows = kStateScales;
inline constexpr const auto& kOutputRows = kOutputScales;
}  // namespace controller_tables::given_scales

namespace controller_kernel {

// Row i's scale of an equation, chosen at compile time by what the tables give: the one scale
// (no per-row code at all), or row i's entry (a constant too: an index past the rows does not
// compile). Tables that give both, or neither, match neither overload and do not compile.
using controller_kernel_not_given::NotGiven;
constexpr std::int32_t row_scale(std::int32_t one, NotGiven /*rows*/, std::size_t /*row*/) {
    return one;
}
template <std::size_t N>
constexpr std::int32_t row_scale(NotGiven /*one*/, const std::array<std::int32_t, N>& rows,
                                 std::size_t row) {
    return rows[row];
}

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

// The kernel's shape. Each 16 x 16 product is exact in 32 bits (|p| <= 2^30). The static_assert
// above bounds every row's sum of |products| below 2^31, so no partial sum of a row, in any
// order, leaves int32: the sums are exact int32 adds (nothing for a wrap to do; adds through
// uint32 would give the same bits, but GCC reorders unsigned sums freely and would undo the
// column order below), and the order of a row's adds cannot change a bit. The shape is chosen for
// the Cortex-M0, which multiplies only in its eight low registers:
//  - the state equation splits into blocks (states whose rows read one another); a block's rows
//    read only their own block's states, so each block is a pass of its own that stores its
//    next states at its end, while the other blocks' states are still as they were;
//  - a pass goes column by column: each count is loaded once and multiplied into every row of
//    the pass that uses it (the output rows take each column in one pass only), so few counts
//    are live at once; zero coefficients are zero terms, folded away at compile time;
//  - each add is written out as `sum += term` on a named local or parameter of the pass
//    (run_pass below, which hands the output rows' sums to the next pass by value), never in a
//    helper that takes the sum by reference or returns it, nor on a struct or array member:
//    GCC's expansion substitutes a single-use temporary into the expression that uses it, which
//    would rebuild each row as one expression computed at the row's end (every count loaded
//    first and kept live, registers spilled: 222 cycles instead of 168), but it keeps in place an
//    assignment to a named local that reads the same local. A sum reached through a reference or
//    kept in an aggregate becomes an unnamed temporary once optimised and loses that protection.

inline constexpr std::size_t kColumns = kStates + kInputs;  // the states, then the inputs
inline constexpr std::size_t kOutputRow = kStates;          // rows: the states, then the outputs
inline constexpr std::size_t kRows = kStates + kOutputs;
// One pass per state (an index that names no block has no terms), and one for a controller
// without states, whose outputs read the inputs alone.
inline constexpr std::size_t kPasses = kStates > 0 ? kStates : 1;

// Coefficient of row i and column j.
constexpr std::int32_t coefficient(std::size_t i, std::size_t j) {
    namespace t = controller_tables;
    if (i < kStates) {
        return j < kStates ? t::kA[kStates * i + j] : t::kB[kInputs * i + (j - kStates)];
    }
    const std::size_t o = i - kOutputRow;
    return j < kStates ? t::kC[kStates * o + j] : t::kD[kInputs * o + (j - kStates)];
}

// The block of each state, named by its smallest state: states i and j share a block when
// either one's row reads the other, and blocks are closed under that.
constexpr std::array<std::size_t, kStates> state_blocks() {
    std::array<std::size_t, kStates> block{};
    for (std::size_t i = 0; i < kStates; ++i) {
        block[i] = i;
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < kStates; ++i) {
            for (std::size_t j = 0; j < kStates; ++j) {
                if ((coefficient(i, j) != 0 || coefficient(j, i) != 0) && block[j] < block[i]) {
                    block[i] = block[j];
                    changed = true;
                }
            }
        }
    }
    return block;
}
inline constexpr std::array<std::size_t, kStates> kBlock = state_blocks();

constexpr bool block_uses(std::size_t b, std::size_t column) {
    for (std::size_t i = 0; i < kStates; ++i) {
        if (kBlock[i] == b && coefficient(i, column) != 0) {
            return true;
        }
    }
    return false;
}

// The pass that adds the output rows' terms of a column: a state's own block; for an input, the
// first block that loads it anyway, else the last block (pass 0 without states).
constexpr std::size_t output_pass(std::size_t column) {
    if (column < kStates) {
        return kBlock[column];
    }
    std::size_t last = 0;
    for (std::size_t b = 0; b < kStates; ++b) {
        if (kBlock[b] == b) {
            if (block_uses(b, column)) {
                return b;
            }
            last = b;
        }
    }
    return last;
}

// Whether pass b adds row r's term of column j.
constexpr bool in_pass(std::size_t b, std::size_t r, std::size_t j) {
    return coefficient(r, j) != 0 && (r >= kOutputRow ? output_pass(j) == b : kBlock[r] == b);
}

// Every nonzero coefficient in exactly one pass: the passes compute the whole equations.
constexpr bool passes_cover_every_term() {
    for (std::size_t r = 0; r < kRows; ++r) {
        for (std::size_t j = 0; j < kColumns; ++j) {
            std::size_t passes = 0;
            for (std::size_t b = 0; b < kPasses; ++b) {
                passes += in_pass(b, r, j) ? 1U : 0U;
            }
            if (passes != (coefficient(r, j) != 0 ? 1U : 0U)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(passes_cover_every_term(), "the passes must add every nonzero term exactly once");

// The end of a row: the shift by 15 floors or rounds, the scale product wraps or clamps to
// int32, the final shift floors or rounds, and narrowing to int16 wraps or clamps.
template <class Arith>
[[gnu::always_inline]] constexpr q15 finish(std::int32_t acc, std::int32_t scale) {
    return Arith::narrow(Arith::shift(Arith::scale(Arith::shift(acc), scale)));
}

// The count of column J: a state, then an input.
template <std::size_t J>
[[gnu::always_inline]] constexpr std::int32_t count(const std::array<q15, kStates>& x,
                                                    const std::array<q15, kInputs>& u) {
    if constexpr (J < kStates) {
        return x[J];
    } else {
        return u[J - kStates];
    }
}

// Pass B's term of row R and column J: the product, or a constant zero (no code) where the
// coefficient is zero, another pass adds the term, or R is no row of the tables. The rows of
// one column read the same count, and GCC loads it once.
template <std::size_t B, std::size_t R, std::size_t J>
[[gnu::always_inline]] constexpr std::int32_t term(const std::array<q15, kStates>& x,
                                                   const std::array<q15, kInputs>& u) {
    if constexpr (R < kRows && in_pass(B, R, J)) {
        return coefficient(R, J) * count<J>(x, u);
    } else {
        return 0;
    }
}
// The term of state I's row (none past the states) and of output O's (none past the outputs).
template <std::size_t B, std::size_t I, std::size_t J>
[[gnu::always_inline]] constexpr std::int32_t state_term(const std::array<q15, kStates>& x,
                                                         const std::array<q15, kInputs>& u) {
    if constexpr (I < kStates) {
        return term<B, I, J>(x, u);
    } else {
        return 0;
    }
}
template <std::size_t B, std::size_t O, std::size_t J>
[[gnu::always_inline]] constexpr std::int32_t output_term(const std::array<q15, kStates>& x,
                                                          const std::array<q15, kInputs>& u) {
    if constexpr (O < kOutputs) {
        return term<B, kOutputRow + O, J>(x, u);
    } else {
        return 0;
    }
}

// Stores state I's next value if it is a state of block B.
template <class Arith, std::size_t B, std::size_t I>
[[gnu::always_inline]] constexpr void store_state(std::array<q15, kStates>& x, std::int32_t sum) {
    if constexpr (I < kStates) {
        if constexpr (kBlock[I] == B) {
            constexpr std::int32_t scale =
                row_scale(controller_tables::given_scales::kState,
                          controller_tables::given_scales::kStateRows, I);
            x[I] = finish<Arith>(sum, scale);
        }
    }
}
// Stores output O if the tables have it.
template <class Arith, std::size_t O>
[[gnu::always_inline]] constexpr void store_output(std::array<q15, kOutputs>& y, std::int32_t sum) {
    if constexpr (O < kOutputs) {
        constexpr std::int32_t scale = row_scale(controller_tables::given_scales::kOutput,
                                                 controller_tables::given_scales::kOutputRows, O);
        y[O] = finish<Arith>(sum, scale);
    }
}

// Pass B: adds its terms column by column to a named sum per state row (s0..s15) and to the
// output rows' sums y0..y3 (parameters: they carry the earlier passes' terms), stores its
// block's next states, and hands the output sums on to the next pass; the last pass stores the
// outputs. An index B that names no block (its state belongs to a block of a smaller index) has
// no terms and stores nothing. Sums past the tables' rows add only constant zeros: no code.
template <class Arith, std::size_t B, std::size_t... J>
[[gnu::always_inline]] constexpr void run_pass(std::array<q15, kStates>& x,
                                               std::array<q15, kOutputs>& y,
                                               const std::array<q15, kInputs>& u, std::int32_t y0,
                                               std::int32_t y1, std::int32_t y2, std::int32_t y3,
                                               std::index_sequence<J...> columns) {
    static_assert(kMaxStates == 16 && kMaxOutputs == 4, "one named sum per row");
    std::int32_t s0 = 0;
    std::int32_t s1 = 0;
    std::int32_t s2 = 0;
    std::int32_t s3 = 0;
    std::int32_t s4 = 0;
    std::int32_t s5 = 0;
    std::int32_t s6 = 0;
    std::int32_t s7 = 0;
    std::int32_t s8 = 0;
    std::int32_t s9 = 0;
    std::int32_t s10 = 0;
    std::int32_t s11 = 0;
    std::int32_t s12 = 0;
    std::int32_t s13 = 0;
    std::int32_t s14 = 0;
    std::int32_t s15 = 0;
    // For each column J in turn, its term of every row (the adds stay here: see above).
    ((s0 += state_term<B, 0, J>(x, u), s1 += state_term<B, 1, J>(x, u),
      s2 += state_term<B, 2, J>(x, u), s3 += state_term<B, 3, J>(x, u),
      s4 += state_term<B, 4, J>(x, u), s5 += state_term<B, 5, J>(x, u),
      s6 += state_term<B, 6, J>(x, u), s7 += state_term<B, 7, J>(x, u),
      s8 += state_term<B, 8, J>(x, u), s9 += state_term<B, 9, J>(x, u),
      s10 += state_term<B, 10, J>(x, u), s11 += state_term<B, 11, J>(x, u),
      s12 += state_term<B, 12, J>(x, u), s13 += state_term<B, 13, J>(x, u),
      s14 += state_term<B, 14, J>(x, u), s15 += state_term<B, 15, J>(x, u),
      y0 += output_term<B, 0, J>(x, u), y1 += output_term<B, 1, J>(x, u),
      y2 += output_term<B, 2, J>(x, u), y3 += output_term<B, 3, J>(x, u)),
     ...);
    store_state<Arith, B, 0>(x, s0);
    store_state<Arith, B, 1>(x, s1);
    store_state<Arith, B, 2>(x, s2);
    store_state<Arith, B, 3>(x, s3);
    store_state<Arith, B, 4>(x, s4);
    store_state<Arith, B, 5>(x, s5);
    store_state<Arith, B, 6>(x, s6);
    store_state<Arith, B, 7>(x, s7);
    store_state<Arith, B, 8>(x, s8);
    store_state<Arith, B, 9>(x, s9);
    store_state<Arith, B, 10>(x, s10);
    store_state<Arith, B, 11>(x, s11);
    store_state<Arith, B, 12>(x, s12);
    store_state<Arith, B, 13>(x, s13);
    store_state<Arith, B, 14>(x, s14);
    store_state<Arith, B, 15>(x, s15);
    if constexpr (B + 1 < kPasses) {
        run_pass<Arith, B + 1>(x, y, u, y0, y1, y2, y3, columns);
    } else {
        store_output<Arith, 0>(y, y0);
        store_output<Arith, 1>(y, y1);
        store_output<Arith, 2>(y, y2);
        store_output<Arith, 3>(y, y3);
    }
}

// One sample: the outputs and the next state all from the state x as it was; then x advances.
// The passes run in order from pass 0, then the outputs are stored. Always inlined: at -Os (the
// Cortex-M0 build) GCC would otherwise call it from Controller::update.
template <class Arith>
[[gnu::always_inline]] constexpr void step(std::array<q15, kStates>& x,
                                           std::array<q15, kOutputs>& y,
                                           const std::array<q15, kInputs>& u) {
    run_pass<Arith, 0>(x, y, u, 0, 0, 0, 0, std::make_index_sequence<kColumns>{});
}

}  // namespace controller_kernel

// The controller with a chosen arithmetic: the interface of Controller, on the same kernel.
template <Overflow O, Rounding R>
class VariantController {
public:
    static constexpr std::size_t kStates = controller_kernel::kStates;
    static constexpr std::size_t kInputs = controller_kernel::kInputs;
    static constexpr Overflow kOverflow = O;
    static constexpr Rounding kRounding = R;

    static constexpr std::size_t kOutputs = controller_kernel::kOutputs;

    explicit VariantController(const std::array<q15, kStates>& initial) : state_(initial) {}

    void update(const std::array<q15, kInputs>& u) {
        controller_kernel::step<controller_kernel::Arithmetic<O, R>>(state_, output_, u);
    }
    [[nodiscard]] const q15* outputs() const { return output_.data(); }
    [[nodiscard]] const std::array<q15, kStates>& state() const { return state_; }

private:
    std::array<q15, kStates> state_;
    std::array<q15, kOutputs> output_{};
};
