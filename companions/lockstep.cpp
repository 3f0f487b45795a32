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
//  - int32 lanes for the controller: each 16 x 16 product is exact, no row sum leaves int32
//    (the kernel's static_assert), the shifts are arithmetic, rounding to nearest is
//    (a >> 15) + bit 14 of a (= (a + 2^14) >> 15 without its overflow), the wrapping scale
//    product is the low 32 bits (unsigned lanes), and the clamping one is proven below.
#include "lockstep.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "closed_loop.h"
#include "controller_kernel.h"
#include "controller_tables.h"
#include "float_rules.h"
#include "ideal_loop.h"
#include "judge.h"
#include "lockstep_lanes.h"
#include "plant_tables.h"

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

// ---- the conversions (closed_loop.cpp)

// q = (32768 * y) / range.
HWY_INLINE VF Sensed(VF y, double range) {
    const DF df;
    return hn::Div(hn::Mul(hn::Set(df, loop::kFullScale), y), hn::Set(df, range));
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
HWY_INLINE VI CountOf(VF y, double range) {
    const VF q = Sensed(y, range);
    if constexpr (O == Overflow::wrap) {
        return WrappedCount(q);
    } else {
        return ClampedCount(q);
    }
}
template <Overflow O>
HWY_INLINE VK BlockCount(const double* d, std::size_t f, double range) {
    const VI low = CountOf<O>(Load(d, f, 0), range);
#if HWY_TARGET == HWY_SCALAR
    return low;
#else
    return Join(low, CountOf<O>(Load(d, f, hn::Lanes(DF())), range));
#endif
}

// (v * 1000) / 32768 + reference * -223.6, the reference's term computed once per run.
HWY_INLINE VF Drive(VF v, VF reference_term) {
    const DF df;
    return hn::Add(
        hn::Div(hn::Mul(v, hn::Set(df, loop::kDriveRange)), hn::Set(df, loop::kFullScale)),
        reference_term);
}

// ---- the fixed-point controller (controller_kernel.h) in int32 lanes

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

// The saturating scale product, clamped before the product instead of after it in 64 bits.
// For S > 0, a * S is increasing in a, and Low = INT32_MIN / S and High = INT32_MAX / S
// (division truncating toward zero) are the smallest and largest a whose product fits int32
// (the first static_asserts: their products are saturate_mul's, one beyond is clamped). So for
// a in [Low, High] the product of a clamped to [Low, High] is the exact one, saturate_mul's.
// Above High saturate_mul gives INT32_MAX where the clamped a gives High * S, below Low
// INT32_MIN where it gives Low * S; those differ, but the rest of the row (the shift by 15, then
// the clamp to int16) takes each pair to the same count (the last static_asserts, for both
// roundings), as both lie beyond int16 after the shift. So every row ends with the bits the
// 64-bit clamp gives, and no lane's product ever leaves int32.
template <std::int32_t S>
struct SaturatingScale {
    static_assert(S > 0);
    static constexpr std::int32_t kLow = INT32_MIN / S;
    static constexpr std::int32_t kHigh = INT32_MAX / S;
    static_assert(saturate_mul(kHigh, S) == std::int64_t{kHigh} * S);
    static_assert(saturate_mul(kHigh + 1, S) == INT32_MAX);
    static_assert(saturate_mul(kLow, S) == std::int64_t{kLow} * S);
    static_assert(saturate_mul(kLow - 1, S) == INT32_MIN);

    // The rest of a saturating row after its scale product p.
    template <Rounding R>
    static constexpr q15 rest(std::int32_t p) {
        using A = controller_kernel::Arithmetic<Overflow::saturate, R>;
        return A::narrow(A::shift(p));
    }
    static_assert(rest<Rounding::floor>(kHigh * S) == rest<Rounding::floor>(INT32_MAX));
    static_assert(rest<Rounding::nearest>(kHigh * S) == rest<Rounding::nearest>(INT32_MAX));
    static_assert(rest<Rounding::floor>(kLow * S) == rest<Rounding::floor>(INT32_MIN));
    static_assert(rest<Rounding::nearest>(kLow * S) == rest<Rounding::nearest>(INT32_MIN));
};

// The int32 constants of the kernel: its coefficients, scales and bounds.
constexpr std::size_t kIntConstantCount = kernel::kColumns * (kernel::kOutputRow + 1) + 9;
constexpr std::array<std::int32_t, kIntConstantCount> int_constants() {
    namespace ct = controller_tables;
    std::array<std::int32_t, kIntConstantCount> c{};
    std::size_t n = 0;
    for (std::size_t r = 0; r <= kernel::kOutputRow; ++r) {
        for (std::size_t j = 0; j < kernel::kColumns; ++j) {
            c[n++] = kernel::coefficient(r, j);
        }
    }
    for (const std::int32_t v :
         {ct::kStateScale, ct::kOutputScale, SaturatingScale<ct::kStateScale>::kLow,
          SaturatingScale<ct::kStateScale>::kHigh, SaturatingScale<ct::kOutputScale>::kLow,
          SaturatingScale<ct::kOutputScale>::kHigh, std::int32_t{INT16_MIN},
          std::int32_t{INT16_MAX}, std::int32_t{1}}) {
        c[n++] = v;
    }
    return c;
}
constexpr std::array<std::int32_t, kIntConstantCount> kIntConstants = int_constants();

constexpr std::size_t slot_of(std::int32_t v) {
    std::size_t i = 0;
    while (i < kIntConstants.size() && kIntConstants[i] != v) {
        ++i;
    }
    return i;
}

// The constants, each broadcast to a whole vector in memory, where each step takes them as
// operands. (Built from immediates instead, each would cost the step several instructions.)
class IntConstants {
public:
    IntConstants() : lanes_(hn::Lanes(DK())), table_(kIntConstants.size() * lanes_) {
        for (std::size_t i = 0; i < kIntConstants.size(); ++i) {
            hn::StoreU(hn::Set(DK(), kIntConstants[i]), DK(), table_.data() + i * lanes_);
        }
    }
    template <std::int32_t V>
    [[nodiscard]] HWY_INLINE VK get() const {
        constexpr std::size_t i = slot_of(V);
        static_assert(i < kIntConstants.size(), "a constant missing from kIntConstants");
        return hn::LoadU(DK(), table_.data() + i * lanes_);
    }

private:
    std::size_t lanes_;
    std::vector<std::int32_t> table_;
};

// Row R's term of column J added to s; a zero coefficient adds nothing.
template <std::size_t R, std::size_t J>
HWY_INLINE VK AddTerm(const IntConstants& k, VK s, VK x0, VK x1, VK x2, VK x3, VK u0, VK u1,
                      VK u2) {
    constexpr std::int32_t c = kernel::coefficient(R, J);
    if constexpr (c == 0) {
        return s;
    } else {
        return hn::Add(s, hn::Mul(k.get<c>(), Column<J>(x0, x1, x2, x3, u0, u1, u2)));
    }
}

// Row R's exact int32 sum: its nonzero terms, in any order (the kernel proves the sum fits).
template <std::size_t R, std::size_t... J>
HWY_INLINE VK RowSum(const IntConstants& k, VK x0, VK x1, VK x2, VK x3, VK u0, VK u1, VK u2,
                     std::index_sequence<J...>) {
    VK s = hn::Zero(DK());
    ((s = AddTerm<R, J>(k, s, x0, x1, x2, x3, u0, u1, u2)), ...);
    return s;
}

// The shift by 15: floor, or to nearest as (a >> 15) + bit 14 of a, which is (a + 2^14) >> 15
// (write a = 2^15 h + r, 0 <= r < 2^15: adding 2^14 carries into h exactly when r >= 2^14)
// with no add that could leave int32.
template <Rounding R>
HWY_INLINE VK Shift15(const IntConstants& k, VK a) {
    if constexpr (R == Rounding::floor) {
        return hn::ShiftRight<15>(a);
    } else {
        return hn::Add(hn::ShiftRight<15>(a), hn::And(hn::ShiftRight<14>(a), k.get<1>()));
    }
}

// The scale product: wrapped, or (saturating) of a clamped to [Low, High], which ends each row
// with the bits of saturate_mul's clamp (above).
template <Overflow O, std::int32_t S>
HWY_INLINE VK Scale(const IntConstants& k, VK a) {
    if constexpr (O == Overflow::wrap) {
        // The low 32 bits of the product: unsigned lanes wrap modulo 2^32.
        const hn::RebindToUnsigned<DK> du;
        return hn::BitCast(DK(), hn::Mul(hn::BitCast(du, a), hn::BitCast(du, k.get<S>())));
    } else {
        using Bounds = SaturatingScale<S>;
        const VK clamped = hn::Min(hn::Max(a, k.get<Bounds::kLow>()), k.get<Bounds::kHigh>());
        return hn::Mul(clamped, k.get<S>());
    }
}

template <Overflow O>
HWY_INLINE VK Narrow(const IntConstants& k, VK a) {
    if constexpr (O == Overflow::wrap) {
        return Low16(a);
    } else {
        return hn::Min(hn::Max(a, k.get<INT16_MIN>()), k.get<INT16_MAX>());
    }
}

// The end of a row, as the kernel's finish: shift, scale, shift, narrow.
template <Overflow O, Rounding R, std::int32_t S>
HWY_INLINE VK Finish(const IntConstants& k, VK sum) {
    return Narrow<O>(k, Shift15<R>(k, Scale<O, S>(k, Shift15<R>(k, sum))));
}

// Row Row of the kernel from the state and the inputs, finished with scale S.
template <Overflow O, Rounding R, std::size_t Row, std::int32_t S>
HWY_INLINE VK KernelRow(const IntConstants& k, VK x0, VK x1, VK x2, VK x3, VK u0, VK u1, VK u2) {
    return Finish<O, R, S>(k, RowSum<Row>(k, x0, x1, x2, x3, u0, u1, u2,
                                          std::make_index_sequence<kernel::kColumns>{}));
}

// ---- the ideal controller (ideal_loop.cpp) in binary64 lanes

// The real gain of row R and column J, as the ideal controller takes it.
template <std::size_t R, std::size_t J>
constexpr double kIdealGain = real_gain(static_cast<q15>(kernel::coefficient(R, J)),
                                        R < kernel::kStates ? controller_tables::kStateScale
                                                            : controller_tables::kOutputScale);

// Row R: s = s + gain * column over every column in order from s = 0, zero gains included.
template <std::size_t R, std::size_t... J>
HWY_INLINE VF IdealRow(VF x0, VF x1, VF x2, VF x3, VF u0, VF u1, VF u2, std::index_sequence<J...>) {
    const DF df;
    VF s = hn::Zero(df);
    ((s = hn::Add(s,
                  hn::Mul(hn::Set(df, kIdealGain<R, J>), Column<J>(x0, x1, x2, x3, u0, u1, u2)))),
     ...);
    return s;
}

// ---- the plant (plant.cpp) and the judge (judge.h)

// Row I of the plant: of its state equation for I < 4, of its output equation after.
constexpr double plant_coefficient(std::size_t i, std::size_t j) {
    return i < Plant::kStates ? plant_tables::kA[Plant::kStates * i + j]
                              : plant_tables::kC[Plant::kStates * (i - Plant::kStates) + j];
}
constexpr double plant_drive_share(std::size_t i) {
    return i < Plant::kStates ? plant_tables::kB[i] : plant_tables::kD[i - Plant::kStates];
}

// Plant::update's row I: s = m[j] * x[j] + s for j = 0..3 from s = 0, then d * u + s; zero
// coefficients included (0 * inf is NaN).
template <std::size_t I>
HWY_INLINE VF PlantRow(VF x0, VF x1, VF x2, VF x3, VF u) {
    const DF df;
    VF s = hn::Zero(df);
    s = hn::Add(hn::Mul(hn::Set(df, plant_coefficient(I, 0)), x0), s);
    s = hn::Add(hn::Mul(hn::Set(df, plant_coefficient(I, 1)), x1), s);
    s = hn::Add(hn::Mul(hn::Set(df, plant_coefficient(I, 2)), x2), s);
    s = hn::Add(hn::Mul(hn::Set(df, plant_coefficient(I, 3)), x3), s);
    return hn::Add(hn::Mul(hn::Set(df, plant_drive_share(I)), u), s);
}

// Steps the plant of the lanes at o with their drives and judges the step: stores the new state,
// the outputs, the lost and out-of-band flags and the next step's number; returns the lanes
// whose run ended (lost, or its last step run).
HWY_INLINE MF PlantAndJudge(double* d, std::size_t h, VF drive) {
    const DF df;
    const VF inf = hn::Set(df, HUGE_VAL);
    const VF x0 = Load(d, field::kPlant, h);
    const VF x1 = Load(d, field::kPlant + 1, h);
    const VF x2 = Load(d, field::kPlant + 2, h);
    const VF x3 = Load(d, field::kPlant + 3, h);
    const VF n0 = PlantRow<0>(x0, x1, x2, x3, drive);
    const VF n1 = PlantRow<1>(x0, x1, x2, x3, drive);
    const VF n2 = PlantRow<2>(x0, x1, x2, x3, drive);
    const VF n3 = PlantRow<3>(x0, x1, x2, x3, drive);
    const VF y0 = PlantRow<4>(x0, x1, x2, x3, drive);
    const VF y1 = PlantRow<5>(x0, x1, x2, x3, drive);
    const VF y2 = PlantRow<6>(x0, x1, x2, x3, drive);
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
    const VF z = hn::Add(hn::Mul(hn::Set(df, kUnstableAngleWeight), n0),
                         hn::Mul(hn::Set(df, kUnstableRateWeight), n2));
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
HWY_INLINE MF BlockPlant(double* d, VK v) {
    const DF df;
    const MF low = PlantAndJudge(
        d, 0, Drive(hn::PromoteTo(df, HalfOf<0>(v)), Load(d, field::kReferenceTerm, 0)));
    if constexpr (kHalves == 1) {
        return low;
    } else {
        const std::size_t h = hn::Lanes(df);
        return hn::Or(low, PlantAndJudge(d, h,
                                         Drive(hn::PromoteTo(df, HalfOf<1>(v)),
                                               Load(d, field::kReferenceTerm, h))));
    }
}

// ---- one step of a block of lanes

template <Overflow O, Rounding R>
struct FixedStep {
    IntConstants k;

    HWY_INLINE MF Run(double* d, std::int32_t* c) const {
        namespace ct = controller_tables;
        const DK dk;
        const std::size_t n = BlockLanes();
        const VK u0 = BlockCount<O>(d, field::kOutput, loop::kSensorRange[0]);
        const VK u1 = BlockCount<O>(d, field::kOutput + 1, loop::kSensorRange[1]);
        const VK u2 = BlockCount<O>(d, field::kOutput + 2, loop::kSensorRange[2]);
        const VK x0 = hn::LoadU(dk, c);
        const VK x1 = hn::LoadU(dk, c + n);
        const VK x2 = hn::LoadU(dk, c + 2 * n);
        const VK x3 = hn::LoadU(dk, c + 3 * n);
        constexpr std::int32_t kState = ct::kStateScale;
        const VK v =
            KernelRow<O, R, kernel::kOutputRow, ct::kOutputScale>(k, x0, x1, x2, x3, u0, u1, u2);
        hn::StoreU(KernelRow<O, R, 0, kState>(k, x0, x1, x2, x3, u0, u1, u2), dk, c);
        hn::StoreU(KernelRow<O, R, 1, kState>(k, x0, x1, x2, x3, u0, u1, u2), dk, c + n);
        hn::StoreU(KernelRow<O, R, 2, kState>(k, x0, x1, x2, x3, u0, u1, u2), dk, c + 2 * n);
        hn::StoreU(KernelRow<O, R, 3, kState>(k, x0, x1, x2, x3, u0, u1, u2), dk, c + 3 * n);
        return BlockPlant(d, v);
    }
};

// The ideal controller and the plant of one binary64 vector of lanes.
HWY_INLINE MF IdealVector(double* d, std::size_t h) {
    const VF u0 = Sensed(Load(d, field::kOutput, h), loop::kSensorRange[0]);
    const VF u1 = Sensed(Load(d, field::kOutput + 1, h), loop::kSensorRange[1]);
    const VF u2 = Sensed(Load(d, field::kOutput + 2, h), loop::kSensorRange[2]);
    const VF x0 = Load(d, field::kIdeal, h);
    const VF x1 = Load(d, field::kIdeal + 1, h);
    const VF x2 = Load(d, field::kIdeal + 2, h);
    const VF x3 = Load(d, field::kIdeal + 3, h);
    constexpr auto columns = std::make_index_sequence<kernel::kColumns>{};
    const VF v = IdealRow<kernel::kOutputRow>(x0, x1, x2, x3, u0, u1, u2, columns);
    Store(IdealRow<0>(x0, x1, x2, x3, u0, u1, u2, columns), d, field::kIdeal, h);
    Store(IdealRow<1>(x0, x1, x2, x3, u0, u1, u2, columns), d, field::kIdeal + 1, h);
    Store(IdealRow<2>(x0, x1, x2, x3, u0, u1, u2, columns), d, field::kIdeal + 2, h);
    Store(IdealRow<3>(x0, x1, x2, x3, u0, u1, u2, columns), d, field::kIdeal + 3, h);
    return PlantAndJudge(d, h, Drive(v, Load(d, field::kReferenceTerm, h)));
}

struct IdealStep {
    HWY_INLINE MF Run(double* d, std::int32_t* /*states*/) const {
        const MF low = IdealVector(d, 0);
        if constexpr (kHalves == 1) {
            return low;
        } else {
            return hn::Or(low, IdealVector(d, hn::Lanes(DF())));
        }
    }
};

// Steps every lane of a bank round after round until no lane holds a run; a lane whose run
// ended is handed over and refilled at once.
template <class Step>
void RunLanes(Variant controller, CellCounter& counter, Cells& cells) {
    const DF df;
    const std::size_t block = BlockLanes();
    Bank bank(controller, kBlocks, block, counter, cells);
    const Step step;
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

}  // namespace

void RunCells(Variant controller, CellCounter& counter, Cells& cells) {
    switch (controller) {
        case Variant::wrap_floor:
            return RunLanes<FixedStep<Overflow::wrap, Rounding::floor>>(controller, counter, cells);
        case Variant::wrap_nearest:
            return RunLanes<FixedStep<Overflow::wrap, Rounding::nearest>>(controller, counter,
                                                                          cells);
        case Variant::saturate_floor:
            return RunLanes<FixedStep<Overflow::saturate, Rounding::floor>>(controller, counter,
                                                                            cells);
        case Variant::saturate_nearest:
            return RunLanes<FixedStep<Overflow::saturate, Rounding::nearest>>(controller, counter,
                                                                              cells);
        case Variant::ideal:
            break;
    }
    RunLanes<IdealStep>(controller, counter, cells);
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

void run_lockstep(Variant controller, CellCounter& counter, Cells& cells) {
    HWY_DYNAMIC_DISPATCH(RunCells)(controller, counter, cells);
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

// The scenarios of one controller, as cells: cell i is scenarios[index[i]].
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
        end.plant = r.x;
        end.outputs = r.y;
        for (std::size_t j = 0; j < r.state.size(); ++j) {
            end.controller[j] = static_cast<double>(r.state[j]);
        }
    });
    return end;
}

}  // namespace

bool lanes_step(const Scenario& scenario) {
    return !scenario.design;
}

std::vector<RunEnd> judge_batch(std::span<const Scenario> scenarios) {
    std::vector<RunEnd> ends(scenarios.size());
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        if (!lanes_step(scenarios[i])) {
            ends[i] = scalar_end(scenarios[i]);
        }
    }
    for (const Variant v : kVariants) {
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < scenarios.size(); ++i) {
            if (scenarios[i].controller == v && lanes_step(scenarios[i])) {
                index.push_back(i);
            }
        }
        if (!index.empty()) {
            Batch batch(scenarios, index, ends);
            CellCounter counter(index.size());
            run_lockstep(v, counter, batch);
        }
    }
    return ends;
}

}  // namespace study
#endif  // HWY_ONCE
