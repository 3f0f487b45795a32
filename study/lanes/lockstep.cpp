// The lockstep engine's step, compiled once per Highway target (foreach_target re-includes this
// file for each) and chosen at run time for the CPU (HWY_DYNAMIC_DISPATCH).
//
// Why the lanes give the scalar loop's bits:
//  - binary64 lanes: every sum, product and quotient is one IEEE 754 operation, rounded to
//    nearest on its own, in the order of Plant::update, the conversions of closed_loop.cpp, the
//    ideal controller and the judge (Mul and Add apart, never MulAdd; the build's
//    -ffp-contract=off keeps the compiler from fusing them, and a test greps the object code for
//    fused instructions). Zero coefficients stay in (0 * inf is NaN), as in the scalar code.
//  - sensor counts: a lane with |q| < 2^31 truncates in int32 lanes exactly (DemoteTo rounds
//    toward zero), and the low 16 bits of that truncation are those of the int64 one; a lane
//    beyond (or not finite) takes the scalar to_count. Clamped counts clamp q to
//    [-32768, 32767] (NaN to 0) before the truncation, which is to_clamped_count's rule.
//  - int32 lanes for the controller: each 16 x 16 product is exact, the row sums add in
//    unsigned lanes modulo 2^32 as TableController's do (a design's rows may reach the wrap; the
//    program's never do, the kernel's static_assert, so there they are its exact int32 sums),
//    the shifts are arithmetic, rounding to nearest is (a >> 15) + bit 14 of a
//    (= (a + 2^14) >> 15 without its overflow), the wrapping scale product is the low 32 bits
//    (unsigned lanes), and the clamping one is proven below for every scale from 1 to 2^31 - 1.
//  - the program's design runs on compile-time constants (zero terms folded away); a design
//    (design.h) on the same steps with its tables, ranges, gains and plant loaded from memory,
//    every term computed, so that it gives the scalar design loop's bits (design_loop.h).
//  - a design of any other shape (or of the program's, judged otherwise) runs on a second step
//    of run-time sizes: AnyLoop's operations in its order (any_loop.h), each coefficient
//    broadcast from the design's tables, and the judge's checks in their order (judge.h).
//  - a cart-pole design steps its nonlinear plant there: cart_pole.cpp's Runge-Kutta steps and
//    trig.cpp's sine and cosine, operation for operation, trig's branches taken as blends. Once a
//    lane's state is NaN its NaN's sign may differ from the scalar code's (an operation on two
//    NaNs gives either, as the compiler orders the operands); the study reads only that it is NaN.
#include "lockstep.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "closed_loop.h"
#include "controller_kernel.h"
#include "controller_tables.h"
#include "design.h"
#include "float_rules.h"
#include "ideal_loop.h"
#include "judge.h"
#include "lockstep_lanes.h"
#include "plant_tables.h"
#include "trig.h"

// ARMv7's NEON has no binary64 lanes: there the engine runs on the baseline target.
#if defined(__arm__) && !defined(HWY_DISABLED_TARGETS)
#define HWY_DISABLED_TARGETS HWY_NEON
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "lockstep.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace study::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
namespace field = lanes::field;
namespace kernel = controller_kernel;
using lanes::Bank;

using DF = hn::ScalableTag<double>;
using DI = hn::Rebind<std::int32_t, DF>;  // int32 lanes beside the binary64 ones, lane for lane
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using MF = hn::Mask<DF>;

// A block: the binary64 vectors whose int32 lanes fill one int32 vector, so the controller's
// integer lanes run full: two, but one on the scalar target, whose vectors have one lane.
#if HWY_TARGET == HWY_SCALAR
constexpr std::size_t kHalves = 1;
using DK = DI;
#else
constexpr std::size_t kHalves = 2;
using DK = hn::Twice<DI>;
#endif
using VK = hn::Vec<DK>;

// Blocks stepped one after another in each round: independent runs for the CPU to overlap.
constexpr std::size_t kBlocks = 2;

constexpr double kInt32Limit = 2147483648.0;  // 2^31

// The lanes of a block, and field f of its lanes from lane h on (h is 0, or the second vector's
// first lane), at fixed offsets from the block's fields d (lockstep_lanes.h).
HWY_INLINE std::size_t BlockLanes() {
    return kHalves * hn::Lanes(DF());
}
HWY_INLINE VF Load(const double* d, std::size_t f, std::size_t h) {
    return hn::LoadU(DF(), d + f * BlockLanes() + h);
}
HWY_INLINE void Store(VF v, double* d, std::size_t f, std::size_t h) {
    hn::StoreU(v, DF(), d + f * BlockLanes() + h);
}

// The int32 lanes of a block's two binary64 vectors as one vector, and back.
HWY_INLINE VK Join(VI low, VI high) {
#if HWY_TARGET == HWY_SCALAR
    static_cast<void>(high);
    return low;
#else
    return hn::Combine(DK(), high, low);
#endif
}
template <std::size_t H>
HWY_INLINE VI HalfOf(VK v) {
#if HWY_TARGET == HWY_SCALAR
    return v;
#else
    if constexpr (H == 0) {
        return hn::LowerHalf(DI(), v);
    } else {
        return hn::UpperHalf(DI(), v);
    }
#endif
}

// ---- the constants a step takes: the program's at compile time, or a design's from memory

// The int32 constants of the controller, in slots: row r's entry of column j (the states, then
// the inputs), then the scales, the saturating scale product's bounds and the narrowing's.
constexpr std::size_t entry_slot(std::size_t r, std::size_t j) {
    return kernel::kColumns * r + j;
}
constexpr std::size_t kScaleSlots = entry_slot(kernel::kOutputRow + 1, 0);
constexpr std::size_t kScaledRows = kernel::kOutputRow + 1;  // each row has its own scale
constexpr std::size_t scale_slot(std::size_t r) {
    return kScaleSlots + r;
}
constexpr std::size_t low_slot(std::size_t r) {
    return kScaleSlots + kScaledRows + 2 * r;
}
constexpr std::size_t high_slot(std::size_t r) {
    return low_slot(r) + 1;
}
constexpr std::size_t kInt16MinSlot = kScaleSlots + 3 * kScaledRows;
constexpr std::size_t kInt16MaxSlot = kInt16MinSlot + 1;
constexpr std::size_t kOneSlot = kInt16MinSlot + 2;
constexpr std::size_t kIntSlots = kInt16MinSlot + 3;
using IntTable = std::array<std::int32_t, kIntSlots>;

// The saturating scale product, clamped before the product instead of after it in 64 bits.
// For S >= 1, a * S is increasing in a, and Low = INT32_MIN / S and High = INT32_MAX / S
// (division truncating toward zero) are the smallest and largest a whose product fits int32. So
// for a in [Low, High] the product of a clamped to [Low, High] is the exact one, saturate_mul's.
// Above High saturate_mul gives INT32_MAX where the clamped a gives High * S, below Low
// INT32_MIN where it gives Low * S; those differ, but the rest of the row (the shift by 15, then
// the clamp to int16) takes each pair to the same count, as both lie beyond int16 after the
// shift: High * S > INT32_MAX - S and Low * S < INT32_MIN + S, so for S <= 2^30 both lie beyond
// 2^30 in magnitude, and for a larger S, High = 1 and Low = -1, so they are S and -S, beyond
// 2^30 too; 2^30 >> 15 = 2^15 already clamps to 32767, and -2^30 - 1 shifts to below -2^15
// with either rounding. So every row ends with the bits the 64-bit clamp gives, for every
// scale from 1 to 2^31 - 1 (a design's, run-time, as well as the program's), and no lane's
// product ever leaves int32. saturating_clamp_holds checks each step of that for one S; the
// static_assert below runs it on the program's scales and on the scales at the argument's
// edges, and lockstep_takes keeps a scale below 1 off the lanes.
constexpr std::int32_t saturating_low(std::int32_t s) {
    return INT32_MIN / s;
}
constexpr std::int32_t saturating_high(std::int32_t s) {
    return INT32_MAX / s;
}
template <Rounding R>
constexpr q15 saturating_rest(std::int32_t p) {
    using A = controller_kernel::Arithmetic<Overflow::saturate, R>;
    return A::narrow(A::shift(p));
}
constexpr bool saturating_clamp_holds(std::int32_t s) {
    const std::int32_t low = saturating_low(s);
    const std::int32_t high = saturating_high(s);
    return saturate_mul(high, s) == std::int64_t{high} * s &&
           (high == INT32_MAX || saturate_mul(high + 1, s) == INT32_MAX) &&
           saturate_mul(low, s) == std::int64_t{low} * s &&
           (low == INT32_MIN || saturate_mul(low - 1, s) == INT32_MIN) &&
           saturating_rest<Rounding::floor>(high * s) ==
               saturating_rest<Rounding::floor>(INT32_MAX) &&
           saturating_rest<Rounding::nearest>(high * s) ==
               saturating_rest<Rounding::nearest>(INT32_MAX) &&
           saturating_rest<Rounding::floor>(low * s) ==
               saturating_rest<Rounding::floor>(INT32_MIN) &&
           saturating_rest<Rounding::nearest>(low * s) ==
               saturating_rest<Rounding::nearest>(INT32_MIN);
}
constexpr bool saturating_clamp_holds_at_the_edges() {
    for (const std::int32_t s : {controller_tables::kStateScale, controller_tables::kOutputScale, 1,
                                 2, 3, 32767, 32768, 32769, 65535, 65536, 65537, (1 << 30) - 1,
                                 1 << 30, (1 << 30) + 1, (1 << 30) + 2, INT32_MAX - 1, INT32_MAX}) {
        if (!saturating_clamp_holds(s)) {
            return false;
        }
    }
    return true;
}
static_assert(saturating_clamp_holds_at_the_edges());

// The int32 constants of a controller whose entry of row r and column j is entry(r, j) and
// whose row r has the scale scale(r).
template <class Entry, class Scale>
constexpr IntTable int_constants(Entry entry, Scale scale) {
    IntTable c{};
    for (std::size_t r = 0; r <= kernel::kOutputRow; ++r) {
        for (std::size_t j = 0; j < kernel::kColumns; ++j) {
            c[entry_slot(r, j)] = entry(r, j);
        }
    }
    for (std::size_t r = 0; r <= kernel::kOutputRow; ++r) {
        const std::int32_t s = scale(r);
        c[scale_slot(r)] = s;
        c[low_slot(r)] = saturating_low(s);
        c[high_slot(r)] = saturating_high(s);
    }
    c[kInt16MinSlot] = INT16_MIN;
    c[kInt16MaxSlot] = INT16_MAX;
    c[kOneSlot] = 1;
    return c;
}
constexpr IntTable kProgramInts =
    int_constants([](std::size_t r, std::size_t j) { return kernel::coefficient(r, j); },
                  [](std::size_t r) {
                      return r < kernel::kOutputRow ? controller_tables::kStateScale
                                                    : controller_tables::kOutputScale;
                  });

// The binary64 constants, in slots: the plant's row i (its state equation's for i < 4, its
// output equation's after) with its four state coefficients and its drive share, the sensor
// ranges, the drive range, the judge's weights of the unstable mode, and the ideal controller's
// gain of row r and column j.
constexpr std::size_t kPlantRows = Plant::kStates + Plant::kOutputs;
constexpr std::size_t plant_slot(std::size_t i, std::size_t j) {
    return (Plant::kStates + 1) * i + j;
}
constexpr std::size_t kRangeSlots = plant_slot(kPlantRows, 0);
constexpr std::size_t range_slot(std::size_t c) {
    return kRangeSlots + c;
}
constexpr std::size_t kDriveRangeSlot = range_slot(Plant::kOutputs);
constexpr std::size_t kAngleWeightSlot = kDriveRangeSlot + 1;
constexpr std::size_t kRateWeightSlot = kDriveRangeSlot + 2;
constexpr std::size_t gain_slot(std::size_t r, std::size_t j) {
    return kDriveRangeSlot + 3 + kernel::kColumns * r + j;
}
constexpr std::size_t kRealSlots = gain_slot(kernel::kOutputRow + 1, 0);
using RealTable = std::array<double, kRealSlots>;

// The binary64 constants of a loop with the plant p, its conversions, the unstable mode's
// weights and the ideal controller's gain(r, j).
// P holds the plant's tables packed row-major in the program's shape (a PlantTables of that
// shape, or the program's own constants), Ranges at least the three sensors' ranges.
template <class P, class Ranges, class Gain>
constexpr RealTable real_constants(const P& p, const Ranges& sensor_range, double drive_range,
                                   double angle_weight, double rate_weight, Gain gain) {
    RealTable c{};
    for (std::size_t i = 0; i < kPlantRows; ++i) {
        const bool state = i < Plant::kStates;
        const std::size_t row = state ? i : i - Plant::kStates;
        for (std::size_t j = 0; j < Plant::kStates; ++j) {
            c[plant_slot(i, j)] =
                state ? p.a[Plant::kStates * row + j] : p.c[Plant::kStates * row + j];
        }
        c[plant_slot(i, Plant::kStates)] = state ? p.b[row] : p.d[row];
    }
    for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
        c[range_slot(o)] = sensor_range[o];
    }
    c[kDriveRangeSlot] = drive_range;
    c[kAngleWeightSlot] = angle_weight;
    c[kRateWeightSlot] = rate_weight;
    for (std::size_t r = 0; r <= kernel::kOutputRow; ++r) {
        for (std::size_t j = 0; j < kernel::kColumns; ++j) {
            c[gain_slot(r, j)] = gain(r, j);
        }
    }
    return c;
}
struct ProgramPlantTables {
    decltype(plant_tables::kA) a = plant_tables::kA;
    decltype(plant_tables::kB) b = plant_tables::kB;
    decltype(plant_tables::kC) c = plant_tables::kC;
    decltype(plant_tables::kD) d = plant_tables::kD;
};
constexpr RealTable kProgramReals = real_constants(
    ProgramPlantTables{}, loop::kSensorRange, loop::kDriveRange, kProgramUnstableMode.angle_weight,
    kProgramUnstableMode.rate_weight, [](std::size_t r, std::size_t j) {
        return real_gain(
            static_cast<q15>(kernel::coefficient(r, j)),
            r < kernel::kStates ? controller_tables::kStateScale : controller_tables::kOutputScale);
    });

// Values each broadcast to a whole vector in memory, where each step takes them as operands.
// (Built from immediates instead, each int32 constant would cost the step several
// instructions.)
template <class D>
class Broadcasts {
public:
    using T = hn::TFromD<D>;
    template <std::size_t N>
    explicit Broadcasts(const std::array<T, N>& values) : table_(N * hn::Lanes(D())) {
        for (std::size_t i = 0; i < N; ++i) {
            hn::StoreU(hn::Set(D(), values[i]), D(), table_.data() + i * hn::Lanes(D()));
        }
    }
    // Slot i, at an offset the compiler knows wherever the target's vectors have a fixed size.
    [[nodiscard]] HWY_INLINE hn::Vec<D> at(std::size_t i) const {
        return hn::LoadU(D(), table_.data() + i * hn::Lanes(D()));
    }

private:
    std::vector<T> table_;
};

// The first slot that holds v: the program's equal constants share one vector.
constexpr std::size_t first_slot_of(std::int32_t v) {
    std::size_t i = 0;
    while (kProgramInts[i] != v) {
        ++i;
    }
    return i;
}

// The program's design: each term with a zero coefficient is folded away at compile time, and
// each binary64 constant is the compiler's own.
struct ProgramModel {
    template <std::size_t R, std::size_t J>
    static constexpr bool kTerm = kProgramInts[entry_slot(R, J)] != 0;

    Broadcasts<DK> ints{kProgramInts};

    // Both values are constants of the compile (constexpr), so that the compiler sees the
    // slot's offset and the binary64 value itself rather than a load from the tables.
    template <std::size_t I>
    [[nodiscard]] HWY_INLINE VK Int() const {
        constexpr std::size_t slot = first_slot_of(kProgramInts[I]);
        return ints.at(slot);
    }
    template <std::size_t I>
    [[nodiscard]] HWY_INLINE VF Real() const {
        constexpr double value = kProgramReals[I];
        return hn::Set(DF(), value);
    }
};

// A design's tables and conversions as the scalar loop takes them (design_loop.h): the table
// controller's entries and scales, the ideal controller on the gains the design gave (its tables'
// where it gave counts), the design's ranges and plant, and the judge's weights of its plant's
// unstable mode. Every term is computed, zero or not, as the coefficients are known only at run
// time.
class DesignModel {
public:
    template <std::size_t R, std::size_t J>
    static constexpr bool kTerm = true;

    explicit DesignModel(const Design& d) : ints_(ints_of(d)), reals_(reals_of(d)) {}

    template <std::size_t I>
    [[nodiscard]] HWY_INLINE VK Int() const {
        return ints_.at(I);
    }
    template <std::size_t I>
    [[nodiscard]] HWY_INLINE VF Real() const {
        return reals_.at(I);
    }

private:
    static IntTable ints_of(const Design& d) {
        const ControllerTables& t = d.controller;
        return int_constants([&](std::size_t r, std::size_t j) { return row_entries(t, r)[j]; },
                             [&](std::size_t r) { return row_scale(t, r); });
    }
    static RealTable reals_of(const Design& d) {
        const RealGains gains = source_gains(d);
        const UnstableMode mode = unstable_mode(d.plant);
        return real_constants(d.plant, d.sensor_range, d.drive_range[0], mode.angle_weight,
                              mode.rate_weight,
                              [&](std::size_t r, std::size_t j) { return row_gains(gains, r)[j]; });
    }

    Broadcasts<DK> ints_;
    Broadcasts<DF> reals_;
};

// ---- the conversions (closed_loop.cpp, design_loop.h)

// q = (32768 * y) / range.
HWY_INLINE VF Sensed(VF y, VF range) {
    return hn::Div(hn::Mul(hn::Set(DF(), loop::kFullScale), y), range);
}

// The low 16 bits, sign-extended: the narrowing of a value to q15.
template <class V>
HWY_INLINE V Low16(V a) {
    const hn::DFromV<V> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    return hn::ShiftRight<16>(hn::BitCast(d, hn::ShiftLeft<16>(hn::BitCast(du, a))));
}

// The lanes with |q| >= 2^31 or not finite, one at a time through the scalar to_count.
HWY_NOINLINE VI CountsBeyondInt32(VF q, VI counts) {
    const DF df;
    const DI di;
    HWY_ALIGN double qs[hn::MaxLanes(df)];
    HWY_ALIGN std::int32_t cs[hn::MaxLanes(di)];
    hn::Store(q, df, qs);
    hn::Store(counts, di, cs);
    for (std::size_t i = 0; i < hn::Lanes(df); ++i) {
        if (!(std::fabs(qs[i]) < kInt32Limit)) {
            cs[i] = loop::to_count(qs[i]);
        }
    }
    return hn::Load(di, cs);
}

// to_count: the low 16 bits of q truncated. The vector truncation sees only lanes within int32
// (the others are zeroed first, so no conversion is ever out of range) and is exact there.
HWY_INLINE VI WrappedCount(VF q) {
    const DF df;
    const DI di;
    const MF fits = hn::Lt(hn::Abs(q), hn::Set(df, kInt32Limit));
    VI counts = Low16(hn::DemoteTo(di, hn::IfThenElseZero(fits, q)));
    if (HWY_UNLIKELY(!hn::AllTrue(df, fits))) {
        counts = CountsBeyondInt32(q, counts);
    }
    return counts;
}

// to_clamped_count: NaN gives 0, q >= 32767 gives 32767, q <= -32768 gives -32768, and any q
// between truncates toward zero.
HWY_INLINE VI ClampedCount(VF q) {
    const DF df;
    const VF real = hn::IfThenElseZero(hn::Eq(q, q), q);
    return hn::DemoteTo(DI(), hn::Min(hn::Max(real, hn::Set(df, -32768.0)), hn::Set(df, 32767.0)));
}

// The sensor count of an output y, wrapped or clamped; and those of output f for a block.
template <Overflow O>
HWY_INLINE VI CountOf(VF y, VF range) {
    const VF q = Sensed(y, range);
    if constexpr (O == Overflow::wrap) {
        return WrappedCount(q);
    } else {
        return ClampedCount(q);
    }
}
template <Overflow O>
HWY_INLINE VK BlockCount(const double* d, std::size_t f, VF range) {
    const VI low = CountOf<O>(Load(d, f, 0), range);
#if HWY_TARGET == HWY_SCALAR
    return low;
#else
    return Join(low, CountOf<O>(Load(d, f, hn::Lanes(DF())), range));
#endif
}

// (v * range) / 32768 + reference * gain, the reference's term computed once per run.
template <class M>
HWY_INLINE VF Drive(const M& m, VF v, VF reference_term) {
    const DF df;
    return hn::Add(
        hn::Div(hn::Mul(v, m.template Real<kDriveRangeSlot>()), hn::Set(df, loop::kFullScale)),
        reference_term);
}

// ---- the fixed-point controller (controller_kernel.h, table_controller.h) in int32 lanes

// Column J of the kernel's tables: a state, then an input.
template <std::size_t J, class V>
HWY_INLINE V Column(V x0, V x1, V x2, V x3, V u0, V u1, V u2) {
    static_assert(kernel::kStates == 4 && kernel::kInputs == 3);
    if constexpr (J == 0) {
        return x0;
    } else if constexpr (J == 1) {
        return x1;
    } else if constexpr (J == 2) {
        return x2;
    } else if constexpr (J == 3) {
        return x3;
    } else if constexpr (J == 4) {
        return u0;
    } else if constexpr (J == 5) {
        return u1;
    } else {
        return u2;
    }
}

// Row R's term of column J added to s modulo 2^32 (unsigned lanes); a term the model folds
// away adds nothing. Each product is exact: an int16 entry times an int16 count.
template <std::size_t R, std::size_t J, class M>
HWY_INLINE VK AddTerm(const M& m, VK s, VK x0, VK x1, VK x2, VK x3, VK u0, VK u1, VK u2) {
    if constexpr (!M::template kTerm<R, J>) {
        return s;
    } else {
        const hn::RebindToUnsigned<DK> du;
        const VK p =
            hn::Mul(m.template Int<entry_slot(R, J)>(), Column<J>(x0, x1, x2, x3, u0, u1, u2));
        return hn::BitCast(DK(), hn::Add(hn::BitCast(du, s), hn::BitCast(du, p)));
    }
}

// Row R's sum modulo 2^32, TableController's: its terms in any order, as adds modulo 2^32
// commute. On the program's tables no sum reaches the wrap (the kernel's static_assert), so it
// is the kernel's exact int32 sum, with the same instructions as signed adds.
template <std::size_t R, class M, std::size_t... J>
HWY_INLINE VK RowSum(const M& m, VK x0, VK x1, VK x2, VK x3, VK u0, VK u1, VK u2,
                     std::index_sequence<J...>) {
    VK s = hn::Zero(DK());
    ((s = AddTerm<R, J>(m, s, x0, x1, x2, x3, u0, u1, u2)), ...);
    return s;
}

// The shift by 15: floor, or to nearest as (a >> 15) + bit 14 of a, which is (a + 2^14) >> 15
// (write a = 2^15 h + r, 0 <= r < 2^15: adding 2^14 carries into h exactly when r >= 2^14)
// with no add that could leave int32.
template <Rounding R, class M>
HWY_INLINE VK Shift15(const M& m, VK a) {
    if constexpr (R == Rounding::floor) {
        return hn::ShiftRight<15>(a);
    } else {
        return hn::Add(hn::ShiftRight<15>(a),
                       hn::And(hn::ShiftRight<14>(a), m.template Int<kOneSlot>()));
    }
}

// Row Row's scale product: wrapped, or (saturating) of a clamped to [Low, High], which ends
// each row with the bits of saturate_mul's clamp (above).
template <Overflow O, std::size_t Row, class M>
HWY_INLINE VK Scale(const M& m, VK a) {
    const VK s = m.template Int<scale_slot(Row)>();
    if constexpr (O == Overflow::wrap) {
        // The low 32 bits of the product: unsigned lanes wrap modulo 2^32.
        const hn::RebindToUnsigned<DK> du;
        return hn::BitCast(DK(), hn::Mul(hn::BitCast(du, a), hn::BitCast(du, s)));
    } else {
        const VK clamped =
            hn::Min(hn::Max(a, m.template Int<low_slot(Row)>()), m.template Int<high_slot(Row)>());
        return hn::Mul(clamped, s);
    }
}

template <Overflow O, class M>
HWY_INLINE VK Narrow(const M& m, VK a) {
    if constexpr (O == Overflow::wrap) {
        return Low16(a);
    } else {
        return hn::Min(hn::Max(a, m.template Int<kInt16MinSlot>()),
                       m.template Int<kInt16MaxSlot>());
    }
}

// Row Row of the kernel from the state and the inputs, ended as the kernel's finish: shift,
// scale, shift, narrow.
template <Overflow O, Rounding R, std::size_t Row, class M>
HWY_INLINE VK KernelRow(const M& m, VK x0, VK x1, VK x2, VK x3, VK u0, VK u1, VK u2) {
    const VK sum =
        RowSum<Row>(m, x0, x1, x2, x3, u0, u1, u2, std::make_index_sequence<kernel::kColumns>{});
    return Narrow<O>(m, Shift15<R>(m, Scale<O, Row>(m, Shift15<R>(m, sum))));
}

// ---- the ideal controller (ideal_loop.cpp, table_controller.cpp) in binary64 lanes

// Row R: s = s + gain * column over every column in order from s = 0, zero gains included.
template <std::size_t R, class M, std::size_t... J>
HWY_INLINE VF IdealRow(const M& m, VF x0, VF x1, VF x2, VF x3, VF u0, VF u1, VF u2,
                       std::index_sequence<J...>) {
    VF s = hn::Zero(DF());
    ((s = hn::Add(
          s, hn::Mul(m.template Real<gain_slot(R, J)>(), Column<J>(x0, x1, x2, x3, u0, u1, u2)))),
     ...);
    return s;
}

// ---- the plant (plant.h) and the judge (judge.h)

// Plant::update's row I (of its state equation for I < 4, of its output equation after):
// s = m[j] * x[j] + s for j = 0..3 from s = 0, then d * u + s; zero coefficients included
// (0 * inf is NaN).
template <std::size_t I, class M>
HWY_INLINE VF PlantRow(const M& m, VF x0, VF x1, VF x2, VF x3, VF u) {
    VF s = hn::Zero(DF());
    s = hn::Add(hn::Mul(m.template Real<plant_slot(I, 0)>(), x0), s);
    s = hn::Add(hn::Mul(m.template Real<plant_slot(I, 1)>(), x1), s);
    s = hn::Add(hn::Mul(m.template Real<plant_slot(I, 2)>(), x2), s);
    s = hn::Add(hn::Mul(m.template Real<plant_slot(I, 3)>(), x3), s);
    return hn::Add(hn::Mul(m.template Real<plant_slot(I, 4)>(), u), s);
}

// Steps the plant of the lanes at o with their drives and judges the step: stores the new state,
// the outputs, the lost and out-of-band flags and the next step's number; returns the lanes
// whose run ended (lost, or its last step run).
template <class M>
HWY_INLINE MF PlantAndJudge(const M& m, double* d, std::size_t h, VF drive) {
    const DF df;
    const VF inf = hn::Set(df, HUGE_VAL);
    const VF x0 = Load(d, field::kPlant, h);
    const VF x1 = Load(d, field::kPlant + 1, h);
    const VF x2 = Load(d, field::kPlant + 2, h);
    const VF x3 = Load(d, field::kPlant + 3, h);
    const VF n0 = PlantRow<0>(m, x0, x1, x2, x3, drive);
    const VF n1 = PlantRow<1>(m, x0, x1, x2, x3, drive);
    const VF n2 = PlantRow<2>(m, x0, x1, x2, x3, drive);
    const VF n3 = PlantRow<3>(m, x0, x1, x2, x3, drive);
    const VF y0 = PlantRow<4>(m, x0, x1, x2, x3, drive);
    const VF y1 = PlantRow<5>(m, x0, x1, x2, x3, drive);
    const VF y2 = PlantRow<6>(m, x0, x1, x2, x3, drive);
    Store(n0, d, field::kPlant, h);
    Store(n1, d, field::kPlant + 1, h);
    Store(n2, d, field::kPlant + 2, h);
    Store(n3, d, field::kPlant + 3, h);
    Store(y0, d, field::kOutput, h);
    Store(y1, d, field::kOutput + 1, h);
    Store(y2, d, field::kOutput + 2, h);

    // Judge::observe: not finite, then |z| past the limit, then the tail band.
    const MF finite = hn::And(hn::And(hn::Lt(hn::Abs(y0), inf), hn::Lt(hn::Abs(y1), inf)),
                              hn::Lt(hn::Abs(y2), inf));
    const VF z = hn::Add(hn::Mul(m.template Real<kAngleWeightSlot>(), n0),
                         hn::Mul(m.template Real<kRateWeightSlot>(), n2));
    const MF lost = hn::Or(hn::Not(finite), hn::Gt(hn::Abs(z), Load(d, field::kLimit, h)));
    const VF k = Load(d, field::kNext, h);
    const MF off = hn::Or(
        hn::Gt(hn::Abs(y0), hn::Set(df, kKeptAngle)),
        hn::Gt(hn::Abs(hn::Sub(y1, Load(d, field::kReference, h))), hn::Set(df, kKeptPosition)));
    const MF out_of_band = hn::Or(hn::MaskFromVec(Load(d, field::kOutOfBand, h)),
                                  hn::And(hn::Ge(k, Load(d, field::kTail, h)), off));
    Store(hn::VecFromMask(df, out_of_band), d, field::kOutOfBand, h);
    Store(hn::VecFromMask(df, lost), d, field::kLost, h);
    Store(hn::Add(k, hn::Set(df, 1.0)), d, field::kNext, h);
    return hn::Or(lost, hn::Eq(k, Load(d, field::kLast, h)));
}

// The plant and judge of both halves of a block, with the commands v.
template <class M>
HWY_INLINE MF BlockPlant(const M& m, double* d, VK v) {
    const DF df;
    const MF low = PlantAndJudge(
        m, d, 0, Drive(m, hn::PromoteTo(df, HalfOf<0>(v)), Load(d, field::kReferenceTerm, 0)));
    if constexpr (kHalves == 1) {
        return low;
    } else {
        const std::size_t h = hn::Lanes(df);
        return hn::Or(low, PlantAndJudge(m, d, h,
                                         Drive(m, hn::PromoteTo(df, HalfOf<1>(v)),
                                               Load(d, field::kReferenceTerm, h))));
    }
}

// ---- one step of a block of lanes

template <Overflow O, Rounding R, class M>
struct FixedStep {
    M m;

    HWY_INLINE MF Run(double* d, std::int32_t* c) const {
        const DK dk;
        const std::size_t n = BlockLanes();
        const VK u0 = BlockCount<O>(d, field::kOutput, m.template Real<range_slot(0)>());
        const VK u1 = BlockCount<O>(d, field::kOutput + 1, m.template Real<range_slot(1)>());
        const VK u2 = BlockCount<O>(d, field::kOutput + 2, m.template Real<range_slot(2)>());
        const VK x0 = hn::LoadU(dk, c);
        const VK x1 = hn::LoadU(dk, c + n);
        const VK x2 = hn::LoadU(dk, c + 2 * n);
        const VK x3 = hn::LoadU(dk, c + 3 * n);
        const VK v = KernelRow<O, R, kernel::kOutputRow>(m, x0, x1, x2, x3, u0, u1, u2);
        hn::StoreU(KernelRow<O, R, 0>(m, x0, x1, x2, x3, u0, u1, u2), dk, c);
        hn::StoreU(KernelRow<O, R, 1>(m, x0, x1, x2, x3, u0, u1, u2), dk, c + n);
        hn::StoreU(KernelRow<O, R, 2>(m, x0, x1, x2, x3, u0, u1, u2), dk, c + 2 * n);
        hn::StoreU(KernelRow<O, R, 3>(m, x0, x1, x2, x3, u0, u1, u2), dk, c + 3 * n);
        return BlockPlant(m, d, v);
    }
};

// The ideal controller and the plant of one binary64 vector of lanes.
template <class M>
HWY_INLINE MF IdealVector(const M& m, double* d, std::size_t h) {
    const VF u0 = Sensed(Load(d, field::kOutput, h), m.template Real<range_slot(0)>());
    const VF u1 = Sensed(Load(d, field::kOutput + 1, h), m.template Real<range_slot(1)>());
    const VF u2 = Sensed(Load(d, field::kOutput + 2, h), m.template Real<range_slot(2)>());
    const VF x0 = Load(d, field::kIdeal, h);
    const VF x1 = Load(d, field::kIdeal + 1, h);
    const VF x2 = Load(d, field::kIdeal + 2, h);
    const VF x3 = Load(d, field::kIdeal + 3, h);
    constexpr auto columns = std::make_index_sequence<kernel::kColumns>{};
    const VF v = IdealRow<kernel::kOutputRow>(m, x0, x1, x2, x3, u0, u1, u2, columns);
    Store(IdealRow<0>(m, x0, x1, x2, x3, u0, u1, u2, columns), d, field::kIdeal, h);
    Store(IdealRow<1>(m, x0, x1, x2, x3, u0, u1, u2, columns), d, field::kIdeal + 1, h);
    Store(IdealRow<2>(m, x0, x1, x2, x3, u0, u1, u2, columns), d, field::kIdeal + 2, h);
    Store(IdealRow<3>(m, x0, x1, x2, x3, u0, u1, u2, columns), d, field::kIdeal + 3, h);
    return PlantAndJudge(m, d, h, Drive(m, v, Load(d, field::kReferenceTerm, h)));
}

template <class M>
struct IdealStep {
    M m;

    HWY_INLINE MF Run(double* d, std::int32_t* /*states*/) const {
        const MF low = IdealVector(m, d, 0);
        if constexpr (kHalves == 1) {
            return low;
        } else {
            return hn::Or(low, IdealVector(m, d, hn::Lanes(DF())));
        }
    }
};

// ---- loops of any shape (design.h, any_loop.h): run-time sizes, each coefficient broadcast

// A design's tables and the judge's constants for a loop of any shape, for AnyLoop's and the
// judge's operations in their order: the controller's nonzero entries of each row (adding a zero
// product modulo 2^32 changes nothing), every binary64 coefficient of the plant, the ideal
// controller and the modes, zero or not (0 * inf is NaN).
// A cart-pole's constants (cart_pole.cpp), in slots: each the same operands rounded once as
// there, so the same double. The slots are kept for a linear plant too, all zero.
enum CartPoleSlot : std::size_t {
    kPoleMoment,     // m l
    kTotalMass,      // M + m
    kTurningMass,    // J + m l l
    kMassProduct,    // (M + m)(J + m l l), the determinant's first term
    kGravityMoment,  // m l g
    kCartFriction,   // b
    kPivotFriction,  // c
    kSubstep,        // h = sample time / substeps
    kHalfSubstep,    // 0.5 h
    kSixthSubstep,   // h / 6
    kCartPoleSlots
};
using CartPoleTable = std::array<double, kCartPoleSlots>;

CartPoleTable cart_pole_constants(const Design& d) {
    CartPoleTable c{};
    if (!d.cart_pole) {
        return c;
    }
    const CartPole& p = *d.cart_pole;
    c[kPoleMoment] = p.pole_mass * p.pole_length;
    c[kTotalMass] = p.cart_mass + p.pole_mass;
    c[kTurningMass] = p.pole_inertia + c[kPoleMoment] * p.pole_length;
    c[kMassProduct] = c[kTotalMass] * c[kTurningMass];
    c[kGravityMoment] = c[kPoleMoment] * p.gravity;
    c[kCartFriction] = p.cart_friction;
    c[kPivotFriction] = p.pivot_friction;
    c[kSubstep] = d.sample_time / static_cast<double>(p.substeps);
    c[kHalfSubstep] = 0.5 * c[kSubstep];
    c[kSixthSubstep] = c[kSubstep] / 6.0;
    return c;
}

class AnyModel {
public:
    AnyModel(const Design& d, Variant controller)
        : shape_(d.shape()),
          layout_(lanes::layout_of(controller, &d)),
          ints_(int_constants([](std::size_t, std::size_t) { return 0; },
                              [](std::size_t) { return 1; })),
          substeps_(d.cart_pole ? d.cart_pole->substeps : 0),
          cart_pole_(cart_pole_constants(d)) {
        const std::size_t n = shape_.states;
        const std::size_t m = shape_.drives;
        const std::size_t p = shape_.sensors;
        const std::size_t k = shape_.controller_states;
        const RealGains gains = source_gains(d);
        for (std::size_t r = 0; r < k + m; ++r) {
            row_begin_.push_back(columns_.size());
            const std::int32_t scale = row_scale(d.controller, r);
            scale_.push_back(scale);
            low_.push_back(saturating_low(scale));
            high_.push_back(saturating_high(scale));
            const RowEntries e = row_entries(d.controller, r);
            const RowGains g = row_gains(gains, r);
            for (std::size_t j = 0; j < k + p; ++j) {
                if (e[j] != 0) {
                    columns_.push_back(j);
                    entries_.push_back(e[j]);
                }
                gains_.push_back(g[j]);
            }
        }
        row_begin_.push_back(columns_.size());
        const PlantTables& t = d.plant;
        for (std::size_t i = 0; i < n + p; ++i) {
            const bool state = i < n;
            const std::size_t row = state ? i : i - n;
            for (std::size_t l = 0; l < n; ++l) {
                plant_.push_back(state ? t.a[n * row + l] : t.c[n * row + l]);
            }
            for (std::size_t j = 0; j < m; ++j) {
                plant_.push_back(state ? t.b[m * row + j] : t.d[m * row + j]);
            }
        }
        for (std::size_t c = 0; c < p; ++c) {
            bounded_ = bounded_ || d.bound[c] != HUGE_VAL;
        }
        const UnstableMode mode = unstable_mode(d.plant);
        watch_ = mode.present;
        angle_weight_ = mode.angle_weight;
        rate_weight_ = mode.rate_weight;
        for (std::size_t i = 0; i < layout_.modes; ++i) {
            for (std::size_t l = 0; l < n; ++l) {
                weights_.push_back(d.modes[i].w_re[l]);
                weights_.push_back(d.modes[i].w_im[l]);
            }
        }
        for (const JudgedOutput& j : d.judged) {
            judged_.push_back(j.output);
            tolerance_.push_back(j.tolerance);
        }
        sensor_range_ = d.sensor_range;
        sensor_weight_ = d.sensor_reference;
        drive_range_ = d.drive_range;
        bound_ = d.bound;
    }

    template <std::size_t I>
    [[nodiscard]] HWY_INLINE VK Int() const {
        return ints_.at(I);
    }
    [[nodiscard]] HWY_INLINE VF CartPoleConstant(CartPoleSlot i) const { return cart_pole_.at(i); }

    Shape shape_;
    lanes::Layout layout_;
    Broadcasts<DK> ints_;  // the narrowing's bounds, in their slots
    // A cart-pole's Runge-Kutta steps per sample (0: a linear plant) and its constants.
    int substeps_;
    Broadcasts<DF> cart_pole_;
    // Row r's scale and the saturating product's bounds for it (Scale's slots, at run time).
    std::vector<std::int32_t> scale_;
    std::vector<std::int32_t> low_;
    std::vector<std::int32_t> high_;
    // Row r's nonzero entries: columns_ and entries_ from row_begin_[r] to row_begin_[r + 1]
    // (column j < k a state, k + c sensor c).
    std::vector<std::size_t> row_begin_;
    std::vector<std::size_t> columns_;
    std::vector<std::int32_t> entries_;
    std::vector<double> gains_;  // the ideal controller's rows, k + p gains each
    std::vector<double> plant_;  // the plant's rows (states, then outputs), n + m each
    bool bounded_ = false;
    bool watch_ = false;  // the judge's mode of a plant of the program's shape (UnstableMode)
    double angle_weight_ = 0.0;
    double rate_weight_ = 0.0;
    std::vector<double> weights_;  // each mode's w_re[l], w_im[l] in turn
    std::vector<std::size_t> judged_;
    std::vector<double> tolerance_;
    std::array<double, kMaxSensors> sensor_range_{};
    std::array<double, kMaxSensors> sensor_weight_{};
    std::array<double, kMaxDrives> drive_range_{};
    std::array<double, kMaxSensors> bound_{};
};

// Sensor c's q for the lanes at h: (32768 e) / range, e the output less reference x its weight
// where the weight is not zero.
HWY_INLINE VF AnySensed(const AnyModel& m, const double* d, std::size_t c, std::size_t h) {
    const DF df;
    const lanes::Layout& l = m.layout_;
    VF e = Load(d, l.output + c, h);
    if (m.sensor_weight_[c] != 0.0) {
        e = hn::Sub(e, hn::Mul(Load(d, l.reference, h), hn::Set(df, m.sensor_weight_[c])));
    }
    return Sensed(e, hn::Set(df, m.sensor_range_[c]));
}

// ---- the nonlinear cart-pole (cart_pole.cpp) and its sine and cosine (trig.cpp), lane by lane

// two_sum: s = a + b rounded and err = a + b - s exactly.
HWY_INLINE VF TwoSum(VF a, VF b, VF& err) {
    const VF s = hn::Add(a, b);
    const VF b_taken = hn::Sub(s, a);
    const VF a_taken = hn::Sub(s, b_taken);
    err = hn::Add(hn::Sub(a, a_taken), hn::Sub(b, b_taken));
    return s;
}

// term + z x rest: a Horner step of the kernels' polynomials.
HWY_INLINE VF Horner(double term, VF z, VF rest) {
    return hn::Add(hn::Set(DF(), term), hn::Mul(z, rest));
}

// sin_cos of each lane: trig.cpp's reduction, kernels and quadrant, operation for operation.
// Where the scalar code branches, every lane takes both ways and a blend keeps its own: the
// quadrant (k's two low bits, k - 4 floor(k / 4), exact for the integer k) picks and negates the
// kernels, and a lane beyond kTrigLimit or not finite gets the scalar NaN, its reduction's
// values (inf - inf and the like, never a trap) thrown away. No lane falls back to scalar code.
HWY_INLINE void LaneSinCos(VF x, VF& sine, VF& cosine) {
    using namespace trig;
    const DF df;
    const auto c = [&](double v) { return hn::Set(df, v); };
    const VF k = hn::Sub(hn::Add(hn::Mul(x, c(kTwoOverPi)), c(kRoundShift)), c(kRoundShift));
    VF err_b;
    VF err_c;
    const VF a = hn::Sub(x, hn::Mul(k, c(kPio2a)));
    const VF hi_b = TwoSum(a, hn::Neg(hn::Mul(k, c(kPio2b))), err_b);
    const VF hi_c = TwoSum(hi_b, hn::Neg(hn::Mul(k, c(kPio2c))), err_c);
    const VF lo = hn::Sub(hn::Add(err_b, err_c), hn::Mul(k, c(kPio2t)));
    VF l;
    const VF h = TwoSum(hi_c, lo, l);
    const VF z = hn::Mul(h, h);
    // The polynomials in Horner form, from their highest terms down.
    VF p = c(kS17);
    for (const double term : {kS15, kS13, kS11, kS9, kS7, kS5, kS3}) {
        p = Horner(term, z, p);
    }
    const VF s =
        hn::Add(h, hn::Add(hn::Mul(hn::Mul(h, z), p), hn::Sub(l, hn::Mul(hn::Mul(c(0.5), z), l))));
    const VF half = hn::Mul(c(0.5), z);
    VF q = c(kC18);
    for (const double term : {kC16, kC14, kC12, kC10, kC8, kC6, kC4}) {
        q = Horner(term, z, q);
    }
    const VF w = hn::Sub(c(1.0), half);
    const VF co = hn::Add(w, hn::Add(hn::Sub(hn::Sub(c(1.0), w), half),
                                     hn::Sub(hn::Mul(hn::Mul(z, z), q), hn::Mul(h, l))));
    // Quadrants 0..3 give (s, c), (c, -s), (-s, -c), (-c, s).
    const VF quadrant = hn::Sub(k, hn::Mul(hn::Floor(hn::Mul(k, c(0.25))), c(4.0)));
    const MF odd = hn::Or(hn::Eq(quadrant, c(1.0)), hn::Eq(quadrant, c(3.0)));
    const MF sine_negated = hn::Ge(quadrant, c(2.0));
    const MF cosine_negated = hn::Or(hn::Eq(quadrant, c(1.0)), hn::Eq(quadrant, c(2.0)));
    const VF sine_kernel = hn::IfThenElse(odd, co, s);
    const VF cosine_kernel = hn::IfThenElse(odd, s, co);
    const MF within = hn::And(hn::Ge(x, c(-kTrigLimit)), hn::Le(x, c(kTrigLimit)));
    const VF nan = c(std::numeric_limits<double>::quiet_NaN());
    sine = hn::IfThenElse(within, hn::IfThenElse(sine_negated, hn::Neg(sine_kernel), sine_kernel),
                          nan);
    cosine = hn::IfThenElse(
        within, hn::IfThenElse(cosine_negated, hn::Neg(cosine_kernel), cosine_kernel), nan);
}

// cart_pole_rates' two accelerations at the lanes' angle, angle rate and velocity under the
// force: the mass matrix's equations solved by Cramer's rule, in its order.
HWY_INLINE void CartPoleAccelerations(const AnyModel& m, VF angle, VF rate, VF velocity, VF force,
                                      VF& angular, VF& cart) {
    VF sine;
    VF cosine;
    LaneSinCos(angle, sine, cosine);
    const VF ml = m.CartPoleConstant(kPoleMoment);
    const VF a11 = m.CartPoleConstant(kTotalMass);
    const VF a22 = m.CartPoleConstant(kTurningMass);
    const VF a12 = hn::Mul(ml, cosine);
    const VF r1 = hn::Add(hn::Sub(force, hn::Mul(m.CartPoleConstant(kCartFriction), velocity)),
                          hn::Mul(hn::Mul(ml, hn::Mul(rate, rate)), sine));
    const VF r2 = hn::Sub(hn::Mul(m.CartPoleConstant(kGravityMoment), sine),
                          hn::Mul(m.CartPoleConstant(kPivotFriction), rate));
    const VF det = hn::Sub(m.CartPoleConstant(kMassProduct), hn::Mul(a12, a12));
    cart = hn::Div(hn::Sub(hn::Mul(r1, a22), hn::Mul(a12, r2)), det);
    angular = hn::Div(hn::Sub(hn::Mul(a11, r2), hn::Mul(a12, r1)), det);
}

// cart_pole_step for the lanes at h: their state one sample on under the force, held, into next
// (state i at next + i * lanes). Each stage's rates are (angle rate, velocity, angular and cart
// acceleration); the position enters no rate, so only the last sum moves it. Called, not inlined:
// a linear plant's step then compiles as it would without it.
HWY_NOINLINE void CartPoleStep(const AnyModel& m, const double* d, std::size_t h, VF force,
                               double* next) {
    const DF df;
    const std::size_t w = hn::Lanes(df);
    const lanes::Layout& l = m.layout_;
    const VF full = m.CartPoleConstant(kSubstep);
    const VF half = m.CartPoleConstant(kHalfSubstep);
    const VF sixth = m.CartPoleConstant(kSixthSubstep);
    // s + weight x rate, one state's stage value.
    const auto along = [](VF s, VF weight, VF rate) { return hn::Add(s, hn::Mul(weight, rate)); };
    // s + sixth (((k1 + 2 k2) + 2 k3) + k4), one state's step.
    const auto sum = [](VF s, VF sixth_h, VF k1, VF k2, VF k3, VF k4) {
        const VF two = hn::Set(DF(), 2.0);
        return hn::Add(
            s, hn::Mul(sixth_h,
                       hn::Add(hn::Add(hn::Add(k1, hn::Mul(two, k2)), hn::Mul(two, k3)), k4)));
    };
    VF angle = Load(d, l.plant, h);
    VF position = Load(d, l.plant + 1, h);
    VF rate = Load(d, l.plant + 2, h);
    VF velocity = Load(d, l.plant + 3, h);
    for (int step = 0; step < m.substeps_; ++step) {
        VF angular1;
        VF cart1;
        CartPoleAccelerations(m, angle, rate, velocity, force, angular1, cart1);
        const VF rate2 = along(rate, half, angular1);
        const VF velocity2 = along(velocity, half, cart1);
        VF angular2;
        VF cart2;
        CartPoleAccelerations(m, along(angle, half, rate), rate2, velocity2, force, angular2,
                              cart2);
        const VF rate3 = along(rate, half, angular2);
        const VF velocity3 = along(velocity, half, cart2);
        VF angular3;
        VF cart3;
        CartPoleAccelerations(m, along(angle, half, rate2), rate3, velocity3, force, angular3,
                              cart3);
        const VF rate4 = along(rate, full, angular3);
        const VF velocity4 = along(velocity, full, cart3);
        VF angular4;
        VF cart4;
        CartPoleAccelerations(m, along(angle, full, rate3), rate4, velocity4, force, angular4,
                              cart4);
        angle = sum(angle, sixth, rate, rate2, rate3, rate4);
        position = sum(position, sixth, velocity, velocity2, velocity3, velocity4);
        rate = sum(rate, sixth, angular1, angular2, angular3, angular4);
        velocity = sum(velocity, sixth, cart1, cart2, cart3, cart4);
    }
    hn::Store(angle, df, next);
    hn::Store(position, df, next + w);
    hn::Store(rate, df, next + 2 * w);
    hn::Store(velocity, df, next + 3 * w);
}

// Steps the plant of the lanes at h with the drives u (drive j at u + j * lanes) and judges the
// step in the judge's order; returns the lanes whose run ended (lost, or its last step run).
HWY_INLINE MF AnyPlantAndJudge(const AnyModel& m, double* d, std::size_t h, const double* u) {
    const DF df;
    const std::size_t w = hn::Lanes(df);
    const lanes::Layout& l = m.layout_;
    const std::size_t n = m.shape_.states;
    const std::size_t drives = m.shape_.drives;
    const std::size_t p = m.shape_.sensors;
    HWY_ALIGN double next[kMaxPlantStates * hn::MaxLanes(df)];
    // A cart-pole's next state is its own step (AnyPlant::update); its outputs are C and D's rows
    // as a linear plant's.
    const std::size_t first_row = m.substeps_ > 0 ? n : 0;
    if (first_row > 0) {
        CartPoleStep(m, d, h, hn::Load(df, u), next);
    }
    const double* row = m.plant_.data() + first_row * (n + drives);
    for (std::size_t i = first_row; i < n + p; ++i) {
        VF s = hn::Zero(df);
        for (std::size_t j = 0; j < n; ++j) {
            s = hn::Add(hn::Mul(hn::Set(df, row[j]), Load(d, l.plant + j, h)), s);
        }
        for (std::size_t j = 0; j < drives; ++j) {
            s = hn::Add(hn::Mul(hn::Set(df, row[n + j]), hn::Load(df, u + j * w)), s);
        }
        row += n + drives;
        if (i < n) {
            hn::Store(s, df, next + i * w);
        } else {
            Store(s, d, l.output + (i - n), h);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        Store(hn::Load(df, next + i * w), d, l.plant + i, h);
    }

    // Judge::observe: not finite, beyond a bound, |z| past a limit, then the tail bands.
    const VF inf = hn::Set(df, HUGE_VAL);
    MF finite = hn::Lt(hn::Abs(Load(d, l.output, h)), inf);
    for (std::size_t c = 1; c < p; ++c) {
        finite = hn::And(finite, hn::Lt(hn::Abs(Load(d, l.output + c, h)), inf));
    }
    MF lost = hn::Not(finite);
    if (m.bounded_) {
        for (std::size_t c = 0; c < p; ++c) {
            lost =
                hn::Or(lost, hn::Gt(hn::Abs(Load(d, l.output + c, h)), hn::Set(df, m.bound_[c])));
        }
    }
    if (m.watch_) {
        const VF z = hn::Add(hn::Mul(hn::Set(df, m.angle_weight_), hn::Load(df, next)),
                             hn::Mul(hn::Set(df, m.rate_weight_), hn::Load(df, next + 2 * w)));
        lost = hn::Or(lost, hn::Gt(hn::Abs(z), Load(d, l.limit, h)));
    }
    const double* weight = m.weights_.data();
    for (std::size_t i = 0; i < l.modes; ++i) {
        VF re = hn::Zero(df);
        VF im = hn::Zero(df);
        for (std::size_t j = 0; j < n; ++j) {
            const VF x = hn::Load(df, next + j * w);
            re = hn::Add(re, hn::Mul(hn::Set(df, weight[2 * j]), x));
            im = hn::Add(im, hn::Mul(hn::Set(df, weight[2 * j + 1]), x));
        }
        weight += 2 * n;
        const VF z2 = hn::Add(hn::Mul(re, re), hn::Mul(im, im));
        lost = hn::Or(lost, hn::Gt(z2, Load(d, l.limit + 1 + i, h)));
    }
    const VF k = Load(d, l.next, h);
    MF off = hn::FirstN(df, 0);
    for (std::size_t j = 0; j < l.judged; ++j) {
        const VF y = Load(d, l.output + m.judged_[j], h);
        off = hn::Or(off, hn::Gt(hn::Abs(hn::Sub(y, Load(d, l.target + j, h))),
                                 hn::Set(df, m.tolerance_[j])));
    }
    const MF out_of_band = hn::Or(hn::MaskFromVec(Load(d, l.out_of_band, h)),
                                  hn::And(hn::Ge(k, Load(d, l.tail, h)), off));
    Store(hn::VecFromMask(df, out_of_band), d, l.out_of_band, h);
    Store(hn::VecFromMask(df, lost), d, l.lost, h);
    Store(hn::Add(k, hn::Set(df, 1.0)), d, l.next, h);
    return hn::Or(lost, hn::Eq(k, Load(d, l.last, h)));
}

// Drive j of the lanes at h: (v range) / 32768 + reference x gain.
HWY_INLINE VF AnyDrive(const AnyModel& m, const double* d, std::size_t j, std::size_t h, VF v) {
    const DF df;
    return hn::Add(
        hn::Div(hn::Mul(v, hn::Set(df, m.drive_range_[j])), hn::Set(df, loop::kFullScale)),
        Load(d, m.layout_.reference_term + j, h));
}

// Row r's finish: shift, scale (as Scale, on the row's scale and bounds), shift, narrow.
template <Overflow O, Rounding R>
HWY_INLINE VK AnyFinish(const AnyModel& m, std::size_t r, VK sum) {
    const DK dk;
    const VK a = Shift15<R>(m, sum);
    const VK s = hn::Set(dk, m.scale_[r]);
    VK scaled;
    if constexpr (O == Overflow::wrap) {
        const hn::RebindToUnsigned<DK> du;
        scaled = hn::BitCast(dk, hn::Mul(hn::BitCast(du, a), hn::BitCast(du, s)));
    } else {
        scaled = hn::Mul(hn::Min(hn::Max(a, hn::Set(dk, m.low_[r])), hn::Set(dk, m.high_[r])), s);
    }
    return Narrow<O>(m, Shift15<R>(m, scaled));
}

template <Overflow O, Rounding R>
struct AnyFixedStep {
    AnyModel m;

    HWY_INLINE MF Run(double* d, std::int32_t* c) const {
        const DF df;
        const DK dk;
        const hn::RebindToUnsigned<DK> du;
        const std::size_t n = BlockLanes();
        const std::size_t w = hn::Lanes(df);
        const std::size_t k = m.shape_.controller_states;
        const std::size_t p = m.shape_.sensors;
        const std::size_t drives = m.shape_.drives;
        // The columns the rows read: the state as it was, then the sensor counts.
        HWY_ALIGN std::int32_t in[(kMaxControllerStates + kMaxSensors) * hn::MaxLanes(dk)];
        HWY_ALIGN std::int32_t v[kMaxDrives * hn::MaxLanes(dk)];
        for (std::size_t j = 0; j < k; ++j) {
            hn::Store(hn::LoadU(dk, c + j * n), dk, in + j * n);
        }
        for (std::size_t s = 0; s < p; ++s) {
            const VI low = Count<O>(AnySensed(m, d, s, 0));
#if HWY_TARGET == HWY_SCALAR
            hn::Store(low, dk, in + (k + s) * n);
#else
            hn::Store(Join(low, Count<O>(AnySensed(m, d, s, w))), dk, in + (k + s) * n);
#endif
        }
        for (std::size_t r = 0; r < k + drives; ++r) {
            auto sum = hn::Zero(du);
            for (std::size_t e = m.row_begin_[r]; e < m.row_begin_[r + 1]; ++e) {
                const VK x = hn::Load(dk, in + m.columns_[e] * n);
                sum = hn::Add(sum, hn::BitCast(du, hn::Mul(hn::Set(dk, m.entries_[e]), x)));
            }
            if (r < k) {
                hn::StoreU(AnyFinish<O, R>(m, r, hn::BitCast(dk, sum)), dk, c + r * n);
            } else {
                hn::Store(AnyFinish<O, R>(m, r, hn::BitCast(dk, sum)), dk, v + (r - k) * n);
            }
        }
        HWY_ALIGN double u[kMaxDrives * hn::MaxLanes(df)];
        MF ended = hn::FirstN(df, 0);
        for (std::size_t h = 0; h < n; h += w) {
            for (std::size_t j = 0; j < drives; ++j) {
                const VF vj = hn::PromoteTo(df, hn::LoadU(DI(), v + j * n + h));
                hn::Store(AnyDrive(m, d, j, h, vj), df, u + j * w);
            }
            ended = hn::Or(ended, AnyPlantAndJudge(m, d, h, u));
        }
        return ended;
    }

    // The sensor count of q, wrapped or clamped.
    template <Overflow P>
    static HWY_INLINE VI Count(VF q) {
        if constexpr (P == Overflow::wrap) {
            return WrappedCount(q);
        } else {
            return ClampedCount(q);
        }
    }
};

struct AnyIdealStep {
    AnyModel m;

    HWY_INLINE MF Run(double* d, std::int32_t* /*states*/) const {
        const DF df;
        const std::size_t w = hn::Lanes(df);
        const lanes::Layout& l = m.layout_;
        const std::size_t k = m.shape_.controller_states;
        const std::size_t p = m.shape_.sensors;
        const std::size_t drives = m.shape_.drives;
        MF ended = hn::FirstN(df, 0);
        for (std::size_t h = 0; h < BlockLanes(); h += w) {
            // The columns the rows read: the state as it was, then the sensors' q.
            HWY_ALIGN double in[(kMaxControllerStates + kMaxSensors) * hn::MaxLanes(df)];
            HWY_ALIGN double u[kMaxDrives * hn::MaxLanes(df)];
            for (std::size_t j = 0; j < k; ++j) {
                hn::Store(Load(d, l.ideal + j, h), df, in + j * w);
            }
            for (std::size_t c = 0; c < p; ++c) {
                hn::Store(AnySensed(m, d, c, h), df, in + (k + c) * w);
            }
            const double* g = m.gains_.data();
            for (std::size_t r = 0; r < k + drives; ++r) {
                VF s = hn::Zero(df);
                for (std::size_t j = 0; j < k + p; ++j) {
                    s = hn::Add(s, hn::Mul(hn::Set(df, g[j]), hn::Load(df, in + j * w)));
                }
                g += k + p;
                if (r < k) {
                    Store(s, d, l.ideal + r, h);
                } else {
                    hn::Store(AnyDrive(m, d, r - k, h, s), df, u + (r - k) * w);
                }
            }
            ended = hn::Or(ended, AnyPlantAndJudge(m, d, h, u));
        }
        return ended;
    }
};

// Steps every lane of a bank round after round until no lane holds a run; a lane whose run
// ended is handed over and refilled at once.
template <class Step, class M>
void RunLanes(const M& model, Variant controller, const Design* design, CellCounter& counter,
              Cells& cells) {
    const DF df;
    const std::size_t block = BlockLanes();
    Bank bank(controller, design, kBlocks, block, counter, cells);
    const Step step{model};
    while (bank.busy() > 0) {
        for (std::size_t b = 0; b < kBlocks; ++b) {
            if (HWY_UNLIKELY(!hn::AllFalse(df, step.Run(bank.fields(b), bank.states(b))))) {
                for (std::size_t lane = b * block; lane < (b + 1) * block; ++lane) {
                    if (bank.ended(lane)) {
                        bank.end(lane);
                    }
                }
            }
        }
    }
}

// The lanes of each controller on the constants of model.
template <class M>
void RunModel(const M& model, Variant controller, const Design* design, CellCounter& counter,
              Cells& cells) {
    using enum Overflow;
    using enum Rounding;
    switch (controller) {
        case Variant::wrap_floor:
            return RunLanes<FixedStep<wrap, floor, M>>(model, controller, design, counter, cells);
        case Variant::wrap_nearest:
            return RunLanes<FixedStep<wrap, nearest, M>>(model, controller, design, counter, cells);
        case Variant::saturate_floor:
            return RunLanes<FixedStep<saturate, floor, M>>(model, controller, design, counter,
                                                           cells);
        case Variant::saturate_nearest:
            return RunLanes<FixedStep<saturate, nearest, M>>(model, controller, design, counter,
                                                             cells);
        case Variant::ideal:
            break;
    }
    RunLanes<IdealStep<M>>(model, controller, design, counter, cells);
}

}  // namespace

// The lanes of each controller on a design of any shape.
void RunAny(Variant controller, const Design& design, CellCounter& counter, Cells& cells) {
    using enum Overflow;
    using enum Rounding;
    const AnyModel m(design, controller);
    switch (controller) {
        case Variant::wrap_floor:
            return RunLanes<AnyFixedStep<wrap, floor>>(m, controller, &design, counter, cells);
        case Variant::wrap_nearest:
            return RunLanes<AnyFixedStep<wrap, nearest>>(m, controller, &design, counter, cells);
        case Variant::saturate_floor:
            return RunLanes<AnyFixedStep<saturate, floor>>(m, controller, &design, counter, cells);
        case Variant::saturate_nearest:
            return RunLanes<AnyFixedStep<saturate, nearest>>(m, controller, &design, counter,
                                                             cells);
        case Variant::ideal:
            break;
    }
    RunLanes<AnyIdealStep>(m, controller, &design, counter, cells);
}

void RunCells(Variant controller, const Design* design, CellCounter& counter, Cells& cells) {
    if (design == nullptr) {
        RunModel(ProgramModel(), controller, design, counter, cells);
    } else if (lanes::program_lanes(*design)) {
        RunModel(DesignModel(*design), controller, design, counter, cells);
    } else {
        RunAny(controller, *design, counter, cells);
    }
}

std::int64_t Target() {
    return HWY_TARGET;
}

std::size_t Width() {
    return kBlocks * kHalves * hn::Lanes(DF());
}

}  // namespace study::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace study {

HWY_EXPORT(RunCells);
HWY_EXPORT(Target);
HWY_EXPORT(Width);

// The saturating scale product's clamp (its proof above) needs a scale of 1 or more, as every
// design file has; a design built with another runs on the scalar loop. A linear plant and the
// nonlinear cart-pole both step in the lanes; a design with effects (its noise, ADC, delay or
// disturbance: design.h's Effects) runs on study::AnyLoop only, so map and margin give its kept
// and lost one run at a time.
bool lockstep_takes(const Design& design) {
    const ControllerTables& t = design.controller;
    for (std::size_t r = 0; r < t.states + t.outputs; ++r) {
        if (row_scale(t, r) < 1) {
            return false;
        }
    }
    return !design.effects.any();
}

void run_lockstep(Variant controller, const Design* design, CellCounter& counter, Cells& cells) {
    if (design != nullptr && !lockstep_takes(*design)) {
        throw std::invalid_argument("run_lockstep: a design whose scale is below 1");
    }
    HWY_DYNAMIC_DISPATCH(RunCells)(controller, design, counter, cells);
}

const char* lockstep_target() {
    return lockstep_target_name(HWY_DYNAMIC_DISPATCH(Target)());
}

const char* lockstep_target_name(std::int64_t target) {
    return hwy::TargetName(target);
}

std::size_t lockstep_lanes() {
    return HWY_DYNAMIC_DISPATCH(Width)();
}

std::vector<std::int64_t> lockstep_targets() {
#ifdef HWY_COMPILE_ONLY_STATIC
    return {HWY_STATIC_TARGET};
#else
    return hwy::SupportedAndGeneratedTargets();
#endif
}

void use_lockstep_target(std::int64_t target) {
#ifdef HWY_COMPILE_ONLY_STATIC
    static_cast<void>(target);
#else
    hwy::SetSupportedTargetsForTest(target);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
#endif
}

namespace {

// The scenarios of one controller and design, as cells: cell i is scenarios[index[i]].
class Batch : public Cells {
public:
    Batch(std::span<const Scenario> scenarios, std::span<const std::size_t> index,
          std::span<RunEnd> ends)
        : scenarios_(scenarios), index_(index), ends_(ends) {}
    [[nodiscard]] Scenario scenario(std::size_t i) const override { return scenarios_[index_[i]]; }
    void finish(std::size_t i, const RunEnd& end) override { ends_[index_[i]] = end; }

private:
    std::span<const Scenario> scenarios_;
    std::span<const std::size_t> index_;
    std::span<RunEnd> ends_;
};

// The end of a scenario's run on the scalar loop, stopping early.
RunEnd scalar_end(const Scenario& scenario) {
    RunEnd end;
    end.plant = scenario.initial;
    end.verdict = simulate(scenario, true, [&](const auto& r) {
        end.steps = r.k + 1;
        std::copy(r.x.begin(), r.x.end(), end.plant.begin());
        std::copy(r.y.begin(), r.y.end(), end.outputs.begin());
        for (std::size_t j = 0; j < r.state.size(); ++j) {
            end.controller[j] = static_cast<double>(r.state[j]);
        }
    });
    return end;
}

}  // namespace

bool lanes_step(const Scenario& scenario) {
    return !scenario.design || lockstep_takes(*scenario.design);
}

std::vector<RunEnd> judge_batch(std::span<const Scenario> scenarios) {
    std::vector<RunEnd> ends(scenarios.size());
    // The designs the lanes take, each object once (null: the program's), in order of first use.
    std::vector<const Design*> designs;
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        const Design* d = scenarios[i].design.get();
        if (!lanes_step(scenarios[i])) {
            ends[i] = scalar_end(scenarios[i]);
        } else if (std::find(designs.begin(), designs.end(), d) == designs.end()) {
            designs.push_back(d);
        }
    }
    for (const Design* d : designs) {
        for (const Variant v : kVariants) {
            std::vector<std::size_t> index;
            for (std::size_t i = 0; i < scenarios.size(); ++i) {
                if (scenarios[i].controller == v && scenarios[i].design.get() == d) {
                    index.push_back(i);
                }
            }
            if (!index.empty()) {
                Batch batch(scenarios, index, ends);
                CellCounter counter(index.size());
                run_lockstep(v, d, counter, batch);
            }
        }
    }
    return ends;
}

}  // namespace study
#endif  // HWY_ONCE
