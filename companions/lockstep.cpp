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
using DU = hn::Rebind<std::uint32_t, DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using MF = hn::Mask<DF>;

// Vectors stepped one after another in each round: independent runs for the CPU to overlap.
constexpr std::size_t kGroups = 2;

constexpr double kInt32Limit = 2147483648.0;  // 2^31

HWY_INLINE VF Load(Bank& bank, std::size_t f, std::size_t o) {
    return hn::LoadU(DF(), bank.field(f) + o);
}
HWY_INLINE void Store(VF v, Bank& bank, std::size_t f, std::size_t o) {
    hn::StoreU(v, DF(), bank.field(f) + o);
}

// ---- the conversions (closed_loop.cpp)

// q = (32768 * y) / range.
HWY_INLINE VF Sensed(VF y, double range) {
    const DF df;
    return hn::Div(hn::Mul(hn::Set(df, loop::kFullScale), y), hn::Set(df, range));
}

// The low 16 bits, sign-extended: the narrowing of a value to q15.
HWY_INLINE VI Low16(VI a) {
    const DI di;
    const DU du;
    return hn::ShiftRight<16>(hn::BitCast(di, hn::ShiftLeft<16>(hn::BitCast(du, a))));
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

template <Overflow O>
HWY_INLINE VI Count(VF q) {
    if constexpr (O == Overflow::wrap) {
        return WrappedCount(q);
    } else {
        return ClampedCount(q);
    }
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

// Row R's term of column J added to s; a zero coefficient adds nothing.
template <std::size_t R, std::size_t J>
HWY_INLINE VI AddTerm(VI s, VI x0, VI x1, VI x2, VI x3, VI u0, VI u1, VI u2) {
    constexpr std::int32_t c = kernel::coefficient(R, J);
    if constexpr (c == 0) {
        return s;
    } else {
        return hn::Add(s, hn::Mul(hn::Set(DI(), c), Column<J>(x0, x1, x2, x3, u0, u1, u2)));
    }
}

// Row R's exact int32 sum: its nonzero terms, in any order (the kernel proves the sum fits).
template <std::size_t R, std::size_t... J>
HWY_INLINE VI RowSum(VI x0, VI x1, VI x2, VI x3, VI u0, VI u1, VI u2, std::index_sequence<J...>) {
    VI s = hn::Zero(DI());
    ((s = AddTerm<R, J>(s, x0, x1, x2, x3, u0, u1, u2)), ...);
    return s;
}

// The shift by 15: floor, or to nearest as (a >> 15) + bit 14 of a, which is (a + 2^14) >> 15
// (write a = 2^15 h + r, 0 <= r < 2^15: adding 2^14 carries into h exactly when r >= 2^14)
// with no add that could leave int32.
template <Rounding R>
HWY_INLINE VI Shift15(VI a) {
    if constexpr (R == Rounding::floor) {
        return hn::ShiftRight<15>(a);
    } else {
        return hn::Add(hn::ShiftRight<15>(a), hn::And(hn::ShiftRight<14>(a), hn::Set(DI(), 1)));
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

// The scale product: wrapped, or (saturating) of a clamped to [Low, High], which ends each row
// with the bits of saturate_mul's clamp (above).
template <Overflow O, std::int32_t S>
HWY_INLINE VI Scale(VI a) {
    const DI di;
    if constexpr (O == Overflow::wrap) {
        // The low 32 bits of the product: unsigned lanes wrap modulo 2^32.
        const DU du;
        return hn::BitCast(di, hn::Mul(hn::BitCast(du, a), hn::Set(du, std::uint32_t{S})));
    } else {
        using Bounds = SaturatingScale<S>;
        const VI clamped =
            hn::Min(hn::Max(a, hn::Set(di, Bounds::kLow)), hn::Set(di, Bounds::kHigh));
        return hn::Mul(clamped, hn::Set(di, S));
    }
}

template <Overflow O>
HWY_INLINE VI Narrow(VI a) {
    if constexpr (O == Overflow::wrap) {
        return Low16(a);
    } else {
        const DI di;
        return hn::Min(hn::Max(a, hn::Set(di, INT16_MIN)), hn::Set(di, INT16_MAX));
    }
}

// The end of a row, as the kernel's finish: shift, scale, shift, narrow.
template <Overflow O, Rounding R, std::int32_t S>
HWY_INLINE VI Finish(VI sum) {
    return Narrow<O>(Shift15<R>(Scale<O, S>(Shift15<R>(sum))));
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

// s = m[j] * x[j] + s for j = 0..3 from s = 0, then d * u + s.
HWY_INLINE VF PlantRow(const double* m, double d, VF x0, VF x1, VF x2, VF x3, VF u) {
    const DF df;
    VF s = hn::Zero(df);
    s = hn::Add(hn::Mul(hn::Set(df, m[0]), x0), s);
    s = hn::Add(hn::Mul(hn::Set(df, m[1]), x1), s);
    s = hn::Add(hn::Mul(hn::Set(df, m[2]), x2), s);
    s = hn::Add(hn::Mul(hn::Set(df, m[3]), x3), s);
    return hn::Add(hn::Mul(hn::Set(df, d), u), s);
}

// Steps the plant of the lanes at o with their drives and judges the step: stores the new state,
// the outputs, the lost and out-of-band flags and the next step's number; returns the lanes
// whose run ended (lost, or its last step run).
HWY_INLINE MF PlantAndJudge(Bank& bank, std::size_t o, VF drive) {
    namespace t = plant_tables;
    const DF df;
    const VF x0 = Load(bank, field::kPlant, o);
    const VF x1 = Load(bank, field::kPlant + 1, o);
    const VF x2 = Load(bank, field::kPlant + 2, o);
    const VF x3 = Load(bank, field::kPlant + 3, o);
    const VF n0 = PlantRow(&t::kA[0], t::kB[0], x0, x1, x2, x3, drive);
    const VF n1 = PlantRow(&t::kA[4], t::kB[1], x0, x1, x2, x3, drive);
    const VF n2 = PlantRow(&t::kA[8], t::kB[2], x0, x1, x2, x3, drive);
    const VF n3 = PlantRow(&t::kA[12], t::kB[3], x0, x1, x2, x3, drive);
    const VF y0 = PlantRow(&t::kC[0], t::kD[0], x0, x1, x2, x3, drive);
    const VF y1 = PlantRow(&t::kC[4], t::kD[1], x0, x1, x2, x3, drive);
    const VF y2 = PlantRow(&t::kC[8], t::kD[2], x0, x1, x2, x3, drive);
    Store(n0, bank, field::kPlant, o);
    Store(n1, bank, field::kPlant + 1, o);
    Store(n2, bank, field::kPlant + 2, o);
    Store(n3, bank, field::kPlant + 3, o);
    Store(y0, bank, field::kOutput, o);
    Store(y1, bank, field::kOutput + 1, o);
    Store(y2, bank, field::kOutput + 2, o);

    // Judge::observe: not finite, then |z| past the limit, then the tail band.
    const VF inf = hn::Set(df, HUGE_VAL);
    const MF finite = hn::And(hn::And(hn::Lt(hn::Abs(y0), inf), hn::Lt(hn::Abs(y1), inf)),
                              hn::Lt(hn::Abs(y2), inf));
    const VF z = hn::Add(hn::Mul(hn::Set(df, kUnstableAngleWeight), n0),
                         hn::Mul(hn::Set(df, kUnstableRateWeight), n2));
    const MF lost = hn::Or(hn::Not(finite), hn::Gt(hn::Abs(z), Load(bank, field::kLimit, o)));
    const VF k = Load(bank, field::kNext, o);
    const MF off = hn::Or(
        hn::Gt(hn::Abs(y0), hn::Set(df, kKeptAngle)),
        hn::Gt(hn::Abs(hn::Sub(y1, Load(bank, field::kReference, o))), hn::Set(df, kKeptPosition)));
    const MF out_of_band = hn::Or(hn::MaskFromVec(Load(bank, field::kOutOfBand, o)),
                                  hn::And(hn::Ge(k, Load(bank, field::kTail, o)), off));
    Store(hn::VecFromMask(df, out_of_band), bank, field::kOutOfBand, o);
    Store(hn::VecFromMask(df, lost), bank, field::kLost, o);
    Store(hn::Add(k, hn::Set(df, 1.0)), bank, field::kNext, o);
    return hn::Or(lost, hn::Eq(k, Load(bank, field::kLast, o)));
}

// ---- one step of a vector of lanes

template <Overflow O, Rounding R>
struct FixedStep {
    static HWY_INLINE MF Run(Bank& bank, std::size_t o) {
        namespace ct = controller_tables;
        const DI di;
        const VI u0 = Count<O>(Sensed(Load(bank, field::kOutput, o), loop::kSensorRange[0]));
        const VI u1 = Count<O>(Sensed(Load(bank, field::kOutput + 1, o), loop::kSensorRange[1]));
        const VI u2 = Count<O>(Sensed(Load(bank, field::kOutput + 2, o), loop::kSensorRange[2]));
        const VI x0 = hn::LoadU(di, bank.state(0) + o);
        const VI x1 = hn::LoadU(di, bank.state(1) + o);
        const VI x2 = hn::LoadU(di, bank.state(2) + o);
        const VI x3 = hn::LoadU(di, bank.state(3) + o);
        constexpr auto columns = std::make_index_sequence<kernel::kColumns>{};
        const VI v = Finish<O, R, ct::kOutputScale>(
            RowSum<kernel::kOutputRow>(x0, x1, x2, x3, u0, u1, u2, columns));
        hn::StoreU(Finish<O, R, ct::kStateScale>(RowSum<0>(x0, x1, x2, x3, u0, u1, u2, columns)),
                   di, bank.state(0) + o);
        hn::StoreU(Finish<O, R, ct::kStateScale>(RowSum<1>(x0, x1, x2, x3, u0, u1, u2, columns)),
                   di, bank.state(1) + o);
        hn::StoreU(Finish<O, R, ct::kStateScale>(RowSum<2>(x0, x1, x2, x3, u0, u1, u2, columns)),
                   di, bank.state(2) + o);
        hn::StoreU(Finish<O, R, ct::kStateScale>(RowSum<3>(x0, x1, x2, x3, u0, u1, u2, columns)),
                   di, bank.state(3) + o);
        return PlantAndJudge(bank, o,
                             Drive(hn::PromoteTo(DF(), v), Load(bank, field::kReferenceTerm, o)));
    }
};

struct IdealStep {
    static HWY_INLINE MF Run(Bank& bank, std::size_t o) {
        const VF u0 = Sensed(Load(bank, field::kOutput, o), loop::kSensorRange[0]);
        const VF u1 = Sensed(Load(bank, field::kOutput + 1, o), loop::kSensorRange[1]);
        const VF u2 = Sensed(Load(bank, field::kOutput + 2, o), loop::kSensorRange[2]);
        const VF x0 = Load(bank, field::kIdeal, o);
        const VF x1 = Load(bank, field::kIdeal + 1, o);
        const VF x2 = Load(bank, field::kIdeal + 2, o);
        const VF x3 = Load(bank, field::kIdeal + 3, o);
        constexpr auto columns = std::make_index_sequence<kernel::kColumns>{};
        const VF v = IdealRow<kernel::kOutputRow>(x0, x1, x2, x3, u0, u1, u2, columns);
        Store(IdealRow<0>(x0, x1, x2, x3, u0, u1, u2, columns), bank, field::kIdeal, o);
        Store(IdealRow<1>(x0, x1, x2, x3, u0, u1, u2, columns), bank, field::kIdeal + 1, o);
        Store(IdealRow<2>(x0, x1, x2, x3, u0, u1, u2, columns), bank, field::kIdeal + 2, o);
        Store(IdealRow<3>(x0, x1, x2, x3, u0, u1, u2, columns), bank, field::kIdeal + 3, o);
        return PlantAndJudge(bank, o, Drive(v, Load(bank, field::kReferenceTerm, o)));
    }
};

// Steps every lane of a bank round after round until no lane holds a run; a lane whose run
// ended is handed over and refilled at once.
template <class Step>
void RunLanes(Variant controller, CellCounter& counter, Cells& cells) {
    const DF df;
    const std::size_t n = hn::Lanes(df);
    Bank bank(controller, kGroups * n, counter, cells);
    HWY_ALIGN double ended[hn::MaxLanes(df)];
    while (bank.busy() > 0) {
        for (std::size_t o = 0; o < bank.width(); o += n) {
            const MF end = Step::Run(bank, o);
            if (HWY_UNLIKELY(!hn::AllFalse(df, end))) {
                hn::Store(hn::VecFromMask(df, end), df, ended);
                for (std::size_t i = 0; i < n; ++i) {
                    if (std::bit_cast<std::uint64_t>(ended[i]) != 0) {
                        bank.end(o + i);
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
    return kGroups * hn::Lanes(DF());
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

}  // namespace

std::vector<RunEnd> judge_batch(std::span<const Scenario> scenarios) {
    std::vector<RunEnd> ends(scenarios.size());
    for (const Variant v : kVariants) {
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < scenarios.size(); ++i) {
            if (scenarios[i].controller == v) {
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
