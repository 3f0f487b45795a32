#include "lockstep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "cart_pole.h"
#include "count_log.h"
#include "design.h"
#include "map.h"
#include "margin.h"
#include "progress.h"
#include "scale.h"
#include "trig.h"
#ifdef DESIGNS_DIR
#include "design_file.h"
#endif

namespace {

using study::LostBy;
using study::RunEnd;
using study::Scenario;
using study::Variant;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The scalar loop's end of a run under a judge that stops early, and what the run went through.
struct ScalarRun {
    RunEnd end;
    bool count_beyond_int32 = false;  // a finite sensor q with |q| >= 2^31 (to_count's fallback)
    bool count_beyond_int16 = false;  // a sensor or controller count wrapped or clamped
    bool scale_clamped = false;       // a scale product beyond int32 (clamped when saturating)
    bool row_sum_wrapped = false;     // a row sum beyond int32 (wrapped modulo 2^32)
};

// Whether a row's sum of the step's counts leaves int32 on the scenario's tables.
template <class Record>
bool row_sum_leaves_int32(const Scenario& s, const Record& r) {
    const study::ControllerTables& t = study::tables_of(s);
    for (std::size_t i = 0; i <= study::kStateRows; ++i) {
        const auto e = study::row_entries(t, i);
        std::int64_t sum = 0;
        for (std::size_t j = 0; j < study::kStateRows; ++j) {
            sum += std::int64_t{e[j]} * std::int64_t{r.from[j]};
        }
        for (std::size_t k = 0; k < study::kInputColumns; ++k) {
            sum += std::int64_t{e[study::kStateRows + k]} * std::int64_t{r.s[k]};
        }
        if (sum < INT32_MIN || sum > INT32_MAX) {
            return true;
        }
    }
    return false;
}

ScalarRun scalar_run(const Scenario& s) {
    ScalarRun run;
    study::CountLog log(s.controller);
    run.end.plant = s.initial;
    run.end.verdict = study::simulate<false>(s, true, [&](const auto& r) {
        run.end.steps = r.k + 1;
        std::copy(r.x.begin(), r.x.end(), run.end.plant.begin());
        std::copy(r.y.begin(), r.y.end(), run.end.outputs.begin());
        for (std::size_t j = 0; j < r.state.size(); ++j) {
            run.end.controller[j] = static_cast<double>(r.state[j]);
        }
        for (const double q : r.q) {
            run.count_beyond_int32 =
                run.count_beyond_int32 || (std::isfinite(q) && std::fabs(q) >= 2147483648.0);
        }
        if constexpr (std::is_integral_v<typename std::decay_t<decltype(r.s)>::value_type>) {
            run.row_sum_wrapped = run.row_sum_wrapped || row_sum_leaves_int32(s, r);
        }
        log.observe(r);
    });
    if (s.controller != Variant::ideal) {
        run.count_beyond_int16 = log.first_beyond() >= 0;
        // A row's result beyond 2^16 in magnitude had a scale product beyond 2^31.
        for (std::size_t c = 3; c < study::kCountChannels; ++c) {
            run.scale_clamped =
                run.scale_clamped || log[static_cast<study::Count>(c)].largest > 65536.0;
        }
    }
    return run;
}

std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

// A grid of initial angle and rate over the map's ranges, and runs that take every other path:
// lost at once, not finite (huge or non-finite states), sensor counts beyond int32 and beyond
// int64 (the scalar fallback), short runs whose tail is their first step, no step at all.
std::vector<Scenario> every_path(Variant v,
                                 const std::shared_ptr<const study::Design>& design = nullptr) {
    std::vector<Scenario> cases;
    Scenario base;
    base.controller = v;
    base.design = design;
    base.steps = 300;
    for (int i = 0; i < 9; ++i) {
        for (int j = 0; j < 9; ++j) {
            Scenario s = base;
            s.initial[0] = study::map_angle(9, j);
            s.initial[2] = study::map_rate(9, i);
            cases.push_back(s);
        }
    }
    const std::array<double, 4> zero{};
    const struct {
        double reference;
        std::array<double, 4> initial;
        std::int32_t steps;
    } extra[] = {
        {0.9, zero, 71},
        {1.18, zero, 200},  // state 0 wraps at step 6 when wrapping
        {1.3, zero, 200},
        {-1.0, zero, 500},
        {0.0, zero, 1},
        {0.9, zero, 2},
        {0.9, zero, 7},
        {0.9, zero, 0},
        {0.9, {0.0, 2e5, 0.0, 0.0}, 300},          // position count beyond int32
        {0.9, {0.0, -7e5, 0.0, 3.0}, 300},         // and negative
        {0.9, {0.0, 1e15, 0.0, 0.0}, 300},         // beyond int64: count 0
        {0.9, {0.0, 3e5, 0.0, -1e4}, 2000},        // position and velocity far out
        {0.9, {0.0, 1.7e308, 0.0, 1.7e308}, 300},  // overflows to inf, then NaN
        {0.9, {0.0, 0.0, 0.0, 1e306}, 300},
        {0.9, {kNaN, 0.0, 0.0, 0.0}, 300},
        {0.9, {0.0, kInf, 0.0, 0.0}, 300},
        {0.9, {1e300, 0.0, -1e300, 0.0}, 300},
        {0.9, {3.0, 0.0, 0.0, 0.0}, 300},
        {0.9, {-0.5, 0.0, 40.0, 0.0}, 300},
    };
    for (const auto& e : extra) {
        Scenario s = base;
        s.reference = e.reference;
        std::copy(e.initial.begin(), e.initial.end(), s.initial.begin());
        s.steps = e.steps;
        cases.push_back(s);
    }
    return cases;
}

// How two runs' doubles must agree: in their bit patterns, or (any_nan) in every bit of each
// number and in being NaN. An operation on two NaNs gives one of them, which one IEEE 754 leaves
// to the machine and the compiler to the order it puts the operands in (it commutes a + b and
// a x b as it likes): the cart-pole's step, which can meet NaNs of both signs in one operation,
// need not give the scalar code's NaN sign, and nothing reads a NaN's bits.
std::uint64_t pattern(double v, bool any_nan) {
    return any_nan && std::isnan(v) ? bits(std::numeric_limits<double>::quiet_NaN()) : bits(v);
}

// Every field of a run's end, the doubles' bit patterns.
void expect_same_end(const RunEnd& got, const RunEnd& want, const std::string& where,
                     bool any_nan = false) {
    EXPECT_EQ(got.verdict.kept, want.verdict.kept) << where;
    EXPECT_EQ(got.verdict.by, want.verdict.by) << where;
    EXPECT_EQ(got.verdict.step, want.verdict.step) << where;
    EXPECT_EQ(got.steps, want.steps) << where;
    const auto same = [&](double a, double b) {
        return pattern(a, any_nan) == pattern(b, any_nan);
    };
    for (std::size_t o = 0; o < want.outputs.size(); ++o) {
        EXPECT_PRED2(same, got.outputs[o], want.outputs[o]) << where << " output " << o;
    }
    for (std::size_t j = 0; j < want.plant.size(); ++j) {
        EXPECT_PRED2(same, got.plant[j], want.plant[j]) << where << " plant " << j;
        EXPECT_PRED2(same, got.controller[j], want.controller[j]) << where << " controller " << j;
    }
}

// The cases' scalar runs, and each target's lanes against them, run for run and field by field.
std::vector<ScalarRun> expect_lanes_equal_scalar(const std::vector<Scenario>& cases,
                                                 const std::string& name) {
    std::vector<ScalarRun> scalar;
    scalar.reserve(cases.size());
    for (const Scenario& s : cases) {
        scalar.push_back(scalar_run(s));
    }
    for (const std::int64_t target : study::lockstep_targets()) {
        study::use_lockstep_target(target);
        const std::vector<RunEnd> lanes = study::judge_batch(cases);
        EXPECT_EQ(lanes.size(), cases.size());
        for (std::size_t i = 0; i < std::min(lanes.size(), cases.size()); ++i) {
            expect_same_end(
                lanes[i], scalar[i].end,
                name + " on " + study::lockstep_target() + ", case " + std::to_string(i));
        }
    }
    study::use_lockstep_target(0);
    return scalar;
}

// The paths the runs of controller v took: kept, lost every way the judge knows (beyond
// recovery only where the plant has the unstable mode), no step at all, counts beyond int16, and
// beyond int32 when wrapping or clamped scale products when saturating.
void expect_every_path(const std::vector<ScalarRun>& scalar, Variant v, bool unstable_mode,
                       const std::string& name) {
    const auto any = [&](auto taken) { return std::any_of(scalar.begin(), scalar.end(), taken); };
    const auto lost_by = [&](LostBy by) {
        return any([&](const ScalarRun& r) { return r.end.verdict.by == by; });
    };
    EXPECT_TRUE(any([](const ScalarRun& r) { return r.end.verdict.kept; })) << name;
    EXPECT_TRUE(lost_by(LostBy::not_finite)) << name;
    EXPECT_TRUE(lost_by(LostBy::not_at_reference)) << name;
    EXPECT_TRUE(any([](const ScalarRun& r) { return r.end.steps == 0; })) << name;
    if (v != Variant::ideal) {
        EXPECT_EQ(lost_by(LostBy::beyond_recovery), unstable_mode) << name;
        EXPECT_TRUE(any([](const ScalarRun& r) { return r.count_beyond_int16; })) << name;
    }
    if (v == Variant::wrap_floor || v == Variant::wrap_nearest) {
        EXPECT_TRUE(any([](const ScalarRun& r) { return r.count_beyond_int32; })) << name;
    }
    if (v == Variant::saturate_floor || v == Variant::saturate_nearest) {
        EXPECT_TRUE(any([](const ScalarRun& r) { return r.scale_clamped; })) << name;
    }
}

// Cells that count how often each one is handed over, from any thread.
class CountedCells : public study::Cells {
public:
    explicit CountedCells(const std::vector<Scenario>& cases, std::vector<std::atomic<int>>& ends)
        : cases_(cases), ends_(ends) {}
    [[nodiscard]] Scenario scenario(std::size_t i) const override { return cases_[i]; }
    void finish(std::size_t i, const RunEnd& end) override {
        ++ends_[i];
        steps_ += end.steps;
    }
    [[nodiscard]] std::int64_t steps() const { return steps_; }

private:
    const std::vector<Scenario>& cases_;
    std::vector<std::atomic<int>>& ends_;
    std::int64_t steps_ = 0;
};

// Each target's lanes against the scalar loop, run for run: the verdict, the step it stopped
// at, and the bits of the plant's and the controller's final state; and the runs take every
// path of the conversions, the arithmetic and the judge.
TEST(JudgeBatch, EveryTargetEqualsTheScalarLoopRunForRun) {
    ASSERT_FALSE(study::lockstep_targets().empty());
    for (const Variant v : study::kVariants) {
        const char* name = study::variant_name(v);
        expect_every_path(expect_lanes_equal_scalar(every_path(v), name), v, true, name);
    }
}

// A batch as margin's search would give it, references in steps of 0.01 for every controller at
// once, in any order: each end is in its scenario's place, with judge()'s verdict.
TEST(JudgeBatch, MixedControllersComeBackInOrderWithJudgesVerdict) {
    std::vector<Scenario> batch;
    for (int i = 0; i < 60; ++i) {
        Scenario s;
        s.controller = study::kVariants[static_cast<std::size_t>(i) % study::kVariants.size()];
        s.reference = 0.9 + 0.01 * i;
        s.steps = 2000;
        batch.push_back(s);
    }
    const std::vector<RunEnd> ends = study::judge_batch(batch);
    ASSERT_EQ(ends.size(), batch.size());
    int kept = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const study::Verdict want = study::judge(batch[i]);
        EXPECT_EQ(ends[i].verdict.kept, want.kept) << i;
        EXPECT_EQ(ends[i].verdict.by, want.by) << i;
        EXPECT_EQ(ends[i].verdict.step, want.step) << i;
        kept += want.kept ? 1 : 0;
    }
    // The references cross every fixed-point controller's margin (about 1.18 to 1.27).
    EXPECT_GT(kept, 12);
    EXPECT_LT(kept, 60 - 12);
    EXPECT_TRUE(study::judge_batch({}).empty());
}

// The program's loop as its design file gives it (as program_design() without toml++).
study::Design program_file() {
#ifdef DESIGNS_DIR
    return study::read_design(DESIGNS_DIR "/program.toml");
#else
    return study::program_design();
#endif
}

struct NamedDesign {
    const char* name;
    study::Design design;
    bool unstable_mode = true;  // its plant has the mode the judge's recovery test watches
    bool wraps = false;         // some row sum leaves int32 and wraps
};

// Designs of every kind the lanes take: the program's file, pend_study scale's proposal, gains
// quantized to 8-bit words, other plants (one whose unstable mode the judge computes, one
// without such a mode), other conversions with saturation and rounding to nearest, and tables
// whose row sums wrap, with scales at the edges of the saturating clamp's proof.
std::vector<NamedDesign> designs() {
    std::vector<NamedDesign> d;
    d.push_back({"program.toml", program_file()});

    study::ScaleOptions scale;
    scale.base.steps = study::kScaleMarginSteps;
    const study::Proposal proposal = study::propose(scale);
    EXPECT_TRUE(proposal.fits);
    d.push_back({"the scale proposal", proposal.design});

    study::Design quantized = study::program_design();
    const study::Quantized q = study::quantize(study::source_gains(quantized), 8);
    EXPECT_TRUE(q.fits);
    quantized.controller = q.tables;
    // quantize() keeps no row's sum bound within int32 (quantize_within_int32 would): these
    // reach the wrap.
    EXPECT_GE(study::row_that_may_overflow(q.tables), 0);
    d.push_back({"8-bit words", quantized, true, true});

    study::Design heavier = study::program_design();
    heavier.plant.a[8] = 0.75;  // a slower fall: the angle rate gains less from the angle
    heavier.plant.b[2] = -0.3;
    heavier.plant.d[1] = 0.0;
    d.push_back({"another plant", heavier});

    study::Design coupled = study::program_design();
    coupled.plant.a[1] = 1e-4;  // the angle reads the position: no unstable mode to watch
    d.push_back({"a plant without the mode", coupled, false});

    study::Design conversions = study::program_design();
    conversions.overflow = Overflow::saturate;
    conversions.rounding = Rounding::nearest;
    conversions.sensor_range = {3.0, 2.5, 1200.0};
    conversions.drive_range[0] = 1200.0;
    conversions.reference_gain[0] = -250.0;
    d.push_back({"saturating, nearest, other conversions", conversions});

    study::Design wide = study::program_design();
    for (std::size_t i = 0; i < wide.controller.a.size(); ++i) {
        wide.controller.a[i] = static_cast<q15>(i % 3 == 0 ? -32768 : 32767);
    }
    for (std::size_t i = 0; i < wide.controller.b.size(); ++i) {
        wide.controller.b[i] = static_cast<q15>(i % 2 == 0 ? 32767 : -32768);
    }
    wide.controller.c = {32767, -32768, 32767, 32767};
    wide.controller.d = {-32768, 32767, 32767};
    set_state_scale(wide.controller, INT32_MAX);
    set_output_scale(wide.controller, (1 << 30) + 1);
    d.push_back({"wrapping row sums, edge scales", wide, true, true});

    study::Design unit = wide;
    set_state_scale(unit.controller, 1);
    set_output_scale(unit.controller, 1 << 30);
    d.push_back({"wrapping row sums, scales 1 and 2^30", unit, true, true});

    // Every row its own scale: the program's tables with state rows 1 and 2 and the command row
    // scaled apart, and the wrapping tables with a scale at each edge of the clamp's proof.
    study::Design rows = study::program_design();
    rows.controller.state_scale[1] = 98304;
    rows.controller.state_scale[2] = 140000;
    rows.controller.output_scale[0] = 120000;
    EXPECT_FALSE(study::shared_state_scale(rows.controller));
    d.push_back({"a scale for each row", rows});
    study::Design row_edges = wide;
    row_edges.controller.state_scale = study::every_row<study::kMaxControllerStates>(1);
    std::copy_n(std::array<std::int32_t, 4>{1, INT32_MAX, 1 << 30, 32769}.begin(), 4,
                row_edges.controller.state_scale.begin());
    d.push_back({"wrapping row sums, a scale at each edge for each row", row_edges, true, true});
    for (const NamedDesign& n : d) {
        EXPECT_TRUE(study::lockstep_takes(n.design)) << n.name;
    }
    return d;
}

// Each design's runs on each target's lanes against its scalar loop, run for run and field by
// field, for every controller, over the grid and the extra cases of every_path; and the runs
// take every path of the design's conversions, arithmetic and judge.
TEST(JudgeBatch, EveryDesignOnEveryTargetEqualsItsScalarLoop) {
    for (const NamedDesign& n : designs()) {
        const auto design = std::make_shared<const study::Design>(n.design);
        bool wrapped = false;
        for (const Variant v : study::kVariants) {
            const std::string name = std::string(n.name) + ", " + study::variant_name(v);
            const std::vector<ScalarRun> scalar =
                expect_lanes_equal_scalar(every_path(v, design), name);
            expect_every_path(scalar, v, n.unstable_mode, name);
            wrapped = wrapped || std::any_of(scalar.begin(), scalar.end(),
                                             [](const ScalarRun& r) { return r.row_sum_wrapped; });
        }
        EXPECT_EQ(wrapped, n.wraps) << n.name;
    }
}

// A batch of mixed designs and controllers: the program's (null), one design shared by many
// scenarios, an equal copy of it in another object, and a design with a scale below 1, which
// the lanes do not take: each end is its scalar loop's, in its scenario's place.
TEST(JudgeBatch, MixedDesignsComeBackInOrderWithTheirScalarEnds) {
    study::Design stronger = study::program_design();
    stronger.drive_range[0] = 1200.0;
    stronger.controller.a[0] = 1500;
    const auto shared = std::make_shared<const study::Design>(stronger);
    const auto copy = std::make_shared<const study::Design>(stronger);
    study::Design zero_scale = stronger;
    set_state_scale(zero_scale.controller, 0);
    EXPECT_FALSE(study::lockstep_takes(zero_scale));
    const auto refused = std::make_shared<const study::Design>(zero_scale);
    const std::shared_ptr<const study::Design> choices[] = {nullptr, shared, copy, refused};
    std::vector<Scenario> batch;
    for (int i = 0; i < 80; ++i) {
        Scenario s;
        s.controller = study::kVariants[static_cast<std::size_t>(i) % study::kVariants.size()];
        s.reference = 0.9 + 0.007 * i;
        s.steps = 500;
        s.design = choices[static_cast<std::size_t>(i / 5) % 4];
        batch.push_back(s);
    }
    const std::vector<RunEnd> ends = study::judge_batch(batch);
    ASSERT_EQ(ends.size(), batch.size());
    int differ = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const ScalarRun want = scalar_run(batch[i]);
        expect_same_end(ends[i], want.end, "scenario " + std::to_string(i));
        // A design's run is its own, not the program's.
        Scenario program = batch[i];
        program.design = nullptr;
        differ += bits(scalar_run(program).end.plant[1]) != bits(want.end.plant[1]) ? 1 : 0;
    }
    EXPECT_GE(differ, 40);
}

// run_lockstep takes the cells of the one design it is given, and refuses a cell of another
// design object (or of none), and a design the lanes do not take.
TEST(RunLockstep, RefusesACellOfAnotherDesign) {
    const auto design = std::make_shared<const study::Design>(study::program_design());
    const auto copy = std::make_shared<const study::Design>(*design);
    Scenario s;
    s.design = design;
    const std::vector<Scenario> cells(3, s);
    std::vector<std::atomic<int>> ends(cells.size());
    {
        CountedCells counted(cells, ends);
        study::CellCounter counter(cells.size());
        study::run_lockstep(Variant::wrap_floor, design.get(), counter, counted);
        EXPECT_EQ(counted.steps(), 3 * s.steps);
    }
    for (const study::Design* other : {copy.get(), static_cast<const study::Design*>(nullptr)}) {
        CountedCells counted(cells, ends);
        study::CellCounter counter(cells.size());
        EXPECT_THROW(study::run_lockstep(Variant::wrap_floor, other, counter, counted),
                     std::invalid_argument);
    }
    study::Design zero_scale = *design;
    set_output_scale(zero_scale.controller, 0);
    CountedCells counted(cells, ends);
    study::CellCounter counter(cells.size());
    EXPECT_THROW(study::run_lockstep(Variant::wrap_floor, &zero_scale, counter, counted),
                 std::invalid_argument);
}

// The map of a design in lanes is its scalar map, cell for cell and step for step; and a design
// the lanes do not take maps on the scalar loop.
TEST(Map, ADesignsLockstepMapEqualsItsScalarMap) {
    study::Design design = study::program_design();
    design.drive_range[0] = 1200.0;
    design.controller.a[0] = 1500;
    study::Design zero_scale = design;
    set_state_scale(zero_scale.controller, 0);
    const std::vector<Variant> every(study::kVariants.begin(), study::kVariants.end());
    for (const study::Design& d : {design, zero_scale}) {
        study::MapOptions o;
        o.grid = 15;
        o.base.steps = 400;
        o.base.design = std::make_shared<const study::Design>(d);
        o.threads = 3;
        o.variants = every;
        const study::MapResult lanes = study::map(o);
        const study::MapResult scalar = study::map_scalar(o);
        EXPECT_EQ(lanes.kept, scalar.kept);
        EXPECT_EQ(lanes.steps, scalar.steps);
        EXPECT_EQ(lanes.threads, o.threads);
    }
}

#ifdef DESIGNS_DIR
// A static gain (no controller state) on an unstable plant of two states, one drive and two
// sensors, in counts, its bounds and band its own.
constexpr const char* kStaticGain = R"(
sample_time = 0.01
[plant]
A = [[1.0, 0.01], [0.05, 1.0]]
B = [[0.0], [0.01]]
C = [[1.0, 0.0], [0.0, 1.0]]
D = [[0.0], [0.0]]
[sensors]
range = [2.0, 4.0]
reference = [1.0, 0.0]
[actuator]
range = 50.0
reference_gain = 5.0
[controller]
A = []
B = []
C = [[]]
D = [[-26214, -20972]]
state_scale = 1
output_scale = 32768
[judge]
target = { y0 = "reference", y1 = 0.0 }
tolerance = { y0 = 0.05, y1 = 0.2 }
bound = { y0 = 6.0 }
)";

// Two drives on three states (one of them unstable) with two integrators, on real gains.
constexpr const char* kTwoDrives = R"(
sample_time = 0.02
[plant]
A = [[1.03, 0.02, 0.0], [0.0, 0.95, 0.01], [0.01, 0.0, 0.9]]
B = [[0.02, 0.0], [0.0, 0.03], [0.01, 0.02]]
C = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
D = [[0.0, 0.0], [0.0, 0.001]]
[sensors]
range = [3.0, 3.0]
reference = [1.0, 0.5]
[actuator]
range = [40.0, 30.0]
reference_gain = [2.0, -1.0]
[controller]
A_real = [[1.0, 0.0], [0.0, 1.0]]
B_real = [[0.05, 0.0], [0.0, 0.05]]
C_real = [[-0.4, 0.0], [0.0, -0.3]]
D_real = [[-0.9, -0.05], [0.02, -0.6]]
word_length = 12
overflow = "saturate"
rounding = "nearest"
)";

struct AnyDesign {
    const char* name;
    study::Design design;
    std::vector<double> scale;  // a typical size of each plant state, for the scenarios
};

// The example design files, a static gain, two drives, and two designs of the program's shape
// that its lanes do not take: a sensor weight (AnyLoop, the program's unstable mode) and bounds
// of the judge's own.
std::vector<AnyDesign> any_designs() {
    std::vector<AnyDesign> d;
    d.push_back({"dc_motor.toml", study::read_design(DESIGNS_DIR "/dc_motor.toml"), {20.0, 400.0}});
    d.push_back({"maglev.toml", study::read_design(DESIGNS_DIR "/maglev.toml"), {0.004, 0.3, 2.0}});
    d.push_back({"quad_tank.toml",
                 study::read_design(DESIGNS_DIR "/quad_tank.toml"),
                 {10.0, 10.0, 10.0, 10.0}});
    d.push_back({"a static gain", study::parse_design(kStaticGain, "static gain"), {1.0, 1.0}});
    d.push_back({"two drives", study::parse_design(kTwoDrives, "two drives"), {1.0, 1.0, 1.0}});
    study::Design weighted = study::program_design();
    weighted.sensor_reference[1] = 1.0;
    d.push_back({"the program's with a sensor weight", weighted, {0.3, 1.0, 1.0, 1.0}});
    study::Design bounded = study::program_design();
    bounded.bound[0] = 0.4;
    bounded.judged[1].tolerance = 0.08;
    d.push_back({"the program's with bounds", bounded, {0.3, 1.0, 1.0, 1.0}});
    // A scale for each row, on the loop of any shape (the sensor weight takes it there).
    study::Design rows = weighted;
    rows.controller.state_scale[0] = 100000;
    rows.controller.state_scale[3] = 150000;
    rows.controller.output_scale[0] = 140000;
    d.push_back({"the program's weighted, a scale for each row", rows, {0.3, 1.0, 1.0, 1.0}});
    return d;
}

// Runs of every kind on a design: references across its range and initial states along each
// state's direction at several sizes, and the edges: no step, one or two steps, states huge,
// beyond int64's counts, infinite and NaN.
std::vector<Scenario> any_paths(Variant v, const std::shared_ptr<const study::Design>& design,
                                const std::vector<double>& scale, std::int32_t steps) {
    std::vector<Scenario> cases;
    Scenario base;
    base.controller = v;
    base.design = design;
    base.steps = steps;
    const std::size_t n = design->plant.states;
    for (const double r : {-2.5, -1.0, 0.0, 0.5, 1.0, 1.5, 3.0}) {
        for (std::size_t i = 0; i < n; ++i) {
            for (const double f : {0.0, -0.4, 1.0, 3.0}) {
                Scenario s = base;
                s.reference = r;
                s.initial[i] = f * scale[i];
                cases.push_back(s);
            }
        }
    }
    const double edges[] = {1e15, -1e9, 1e300, 1.7e308, kInf, kNaN};
    for (std::size_t i = 0; i < n; ++i) {
        for (const double e : edges) {
            Scenario s = base;
            s.reference = 1.0;
            s.initial[i] = e;
            cases.push_back(s);
        }
    }
    for (const std::int32_t short_run : {0, 1, 2, 7}) {
        Scenario s = base;
        s.reference = 1.0;
        s.steps = short_run;
        cases.push_back(s);
    }
    return cases;
}

// The scalar loop's end of a run of any shape under a judge that stops early.
RunEnd any_scalar_end(const Scenario& s) {
    RunEnd end;
    end.plant = s.initial;
    end.verdict = study::simulate(s, true, [&](const auto& r) {
        end.steps = r.k + 1;
        std::copy(r.x.begin(), r.x.end(), end.plant.begin());
        std::copy(r.y.begin(), r.y.end(), end.outputs.begin());
        for (std::size_t j = 0; j < r.state.size(); ++j) {
            end.controller[j] = static_cast<double>(r.state[j]);
        }
    });
    return end;
}

// Each design of another shape on every target's lanes against AnyLoop under the judge, run for
// run and field by field, for every controller; and the runs are kept and lost every way the
// judge knows.
TEST(JudgeBatch, DesignsOfAnyShapeOnEveryTargetEqualTheirScalarLoop) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    constexpr std::int32_t kSteps = 60;
#else
    constexpr std::int32_t kSteps = 300;
#endif
    std::vector<LostBy> seen;
    for (const AnyDesign& a : any_designs()) {
        EXPECT_TRUE(study::lockstep_takes(a.design)) << a.name;
        const auto design = std::make_shared<const study::Design>(a.design);
        int kept = 0;
        for (const Variant v : study::kVariants) {
            const std::vector<Scenario> cases = any_paths(v, design, a.scale, kSteps);
            std::vector<RunEnd> scalar;
            for (const Scenario& s : cases) {
                scalar.push_back(any_scalar_end(s));
                seen.push_back(scalar.back().verdict.by);
                kept += scalar.back().verdict.kept ? 1 : 0;
            }
            for (const std::int64_t target : study::lockstep_targets()) {
                study::use_lockstep_target(target);
                const std::vector<RunEnd> lanes = study::judge_batch(cases);
                ASSERT_EQ(lanes.size(), cases.size());
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    const std::string where = std::string(a.name) + ", " + study::variant_name(v) +
                                              " on " + study::lockstep_target() + ", case " +
                                              std::to_string(i);
                    expect_same_end(lanes[i], scalar[i], where);
                    EXPECT_EQ(lanes[i].verdict.not_finite_from, scalar[i].verdict.not_finite_from)
                        << where;
                    EXPECT_EQ(lanes[i].verdict.sample_time, scalar[i].verdict.sample_time) << where;
                    EXPECT_EQ(lanes[i].verdict.pendulum, scalar[i].verdict.pendulum) << where;
                }
            }
            study::use_lockstep_target(0);
        }
        EXPECT_GT(kept, 0) << a.name;
    }
    for (const LostBy by :
         {LostBy::none, LostBy::not_finite, LostBy::beyond_bound, LostBy::beyond_recovery,
          LostBy::not_at_target, LostBy::not_at_reference}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), by), seen.end()) << study::lost_by_key(by);
    }
}

// The nonlinear cart-pole of designs/cart_pole.toml, and two of its variants: one with neither
// the angle's bound nor the unstable modes, so that a pole thrown far from upright (or spun)
// runs on through every quadrant of the sine's reduction and past its limit into NaN; and that
// one again on other constants (3 substeps, a point mass, no friction on the cart).
std::vector<std::pair<std::string, std::shared_ptr<const study::Design>>> cart_poles() {
    const study::Design example = study::read_design(DESIGNS_DIR "/cart_pole.toml");
    study::Design free = example;
    free.bound.fill(HUGE_VAL);
    free.modes.clear();
    study::Design other = free;
    other.cart_pole->substeps = 3;
    other.cart_pole->pole_inertia = 0.0;
    other.cart_pole->cart_friction = 0.0;
    return {{"cart_pole.toml", std::make_shared<const study::Design>(example)},
            {"the cart-pole unbounded", std::make_shared<const study::Design>(free)},
            {"the cart-pole on other constants", std::make_shared<const study::Design>(other)}};
}

// Runs of the cart-pole near upright and far from it: angles beyond pi and around the multiples
// of pi/2 where the reduction turns to the next quadrant, rates that spin the pole, angles at and
// beyond the sine's limit, and states not finite.
std::vector<Scenario> cart_pole_paths(Variant v, const std::shared_ptr<const study::Design>& d,
                                      std::int32_t steps) {
    std::vector<Scenario> cases;
    Scenario base;
    base.controller = v;
    base.design = d;
    base.steps = steps;
    const double half_pi = 1.5707963267948966;
    const double angles[] = {0.0,
                             0.05,
                             -0.3,
                             0.79,
                             half_pi,
                             -half_pi,
                             3.0,
                             3.2,
                             -3.5,
                             5 * half_pi,
                             -7 * half_pi,
                             12.0,
                             -40.0,
                             1000.0,
                             -123456.0,
                             1048575.9,
                             -1048576.0,
                             1048576.0,
                             1048576.0000000002};
    for (const double angle : angles) {
        for (const double rate : {0.0, -6.0, 40.0, -250.0}) {
            Scenario s = base;
            s.reference = 0.2;
            s.initial[0] = angle;
            s.initial[2] = rate;
            cases.push_back(s);
        }
    }
    const struct {
        double reference;
        std::array<double, 4> initial;
    } extra[] = {
        {0.0, {0.1, 0.3, 0.0, -1.0}},  {-0.5, {-0.1, 0.0, 1.0, 2.0}},
        {0.9, {0.0, 0.0, 0.0, 0.0}},   {0.0, {3e6, 0.0, 0.0, 0.0}},
        {0.0, {0.0, 0.0, 2e5, 0.0}},   {0.0, {0.0, 1e15, 0.0, 0.0}},
        {0.0, {0.0, 0.0, 0.0, 1e300}}, {0.0, {1.7e308, 0.0, 0.0, 0.0}},
        {0.0, {kInf, 0.0, 0.0, 0.0}},  {0.0, {-kInf, 0.0, 0.0, 0.0}},
        {0.0, {kNaN, 0.0, 0.0, 0.0}},  {0.0, {0.0, 0.0, kNaN, 0.0}},
        {0.0, {0.0, 0.0, 0.0, -kInf}},
    };
    for (const auto& e : extra) {
        Scenario s = base;
        s.reference = e.reference;
        std::copy(e.initial.begin(), e.initial.end(), s.initial.begin());
        cases.push_back(s);
    }
    for (const std::int32_t short_run : {0, 1, 2}) {
        Scenario s = base;
        s.initial[0] = 2.5;
        s.steps = short_run;
        cases.push_back(s);
    }
    return cases;
}

// Each cart-pole's runs on every target's lanes against the scalar loop, run for run and bit
// for bit, for every controller; and the runs' angles went through every quadrant of the
// reduction (k of either sign) and beyond the sine's limit, so each branch of the scalar sine
// met its blend in the lanes.
TEST(JudgeBatch, TheCartPoleOnEveryTargetEqualsItsScalarLoop) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    constexpr std::int32_t kSteps = 40;
#else
    constexpr std::int32_t kSteps = 300;
#endif
    std::array<bool, 4> quadrant{};
    bool negative_k = false;
    bool beyond_pi = false;
    bool beyond_limit = false;
    std::vector<LostBy> seen;
    for (const auto& [name, design] : cart_poles()) {
        ASSERT_TRUE(design->cart_pole);
        EXPECT_TRUE(study::lockstep_takes(*design)) << name;
        for (const Variant v : study::kVariants) {
            const std::vector<Scenario> cases = cart_pole_paths(v, design, kSteps);
            std::vector<RunEnd> scalar;
            for (const Scenario& s : cases) {
                scalar.push_back(any_scalar_end(s));
                seen.push_back(scalar.back().verdict.by);
                study::simulate(s, true, [&](const auto& r) {
                    const double angle = r.x[0];
                    if (std::fabs(angle) > study::kTrigLimit) {
                        beyond_limit = true;
                    } else if (std::isfinite(angle)) {
                        const double k = std::nearbyint(angle * (2.0 / 3.141592653589793));
                        quadrant[static_cast<std::size_t>(static_cast<std::int64_t>(k) & 3)] = true;
                        negative_k = negative_k || k < 0.0;
                        beyond_pi = beyond_pi || std::fabs(angle) > 3.141592653589793;
                    }
                });
            }
            for (const std::int64_t target : study::lockstep_targets()) {
                study::use_lockstep_target(target);
                const std::vector<RunEnd> lanes = study::judge_batch(cases);
                ASSERT_EQ(lanes.size(), cases.size());
                for (std::size_t i = 0; i < cases.size(); ++i) {
                    const std::string where = name + ", " + study::variant_name(v) + " on " +
                                              study::lockstep_target() + ", case " +
                                              std::to_string(i);
                    expect_same_end(lanes[i], scalar[i], where, true);
                    EXPECT_EQ(lanes[i].verdict.not_finite_from, scalar[i].verdict.not_finite_from)
                        << where;
                }
            }
            study::use_lockstep_target(0);
        }
    }
    EXPECT_TRUE(std::all_of(quadrant.begin(), quadrant.end(), [](bool q) { return q; }));
    EXPECT_TRUE(negative_k);
    EXPECT_TRUE(beyond_pi);
    EXPECT_TRUE(beyond_limit);
    for (const LostBy by : {LostBy::none, LostBy::not_finite, LostBy::beyond_bound,
                            LostBy::beyond_recovery, LostBy::not_at_target}) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), by), seen.end()) << study::lost_by_key(by);
    }
}

// The sine and cosine in lanes are trig.cpp's through the cart-pole's step: one step of each of
// many angles (every lane a different one, around each multiple of pi/2 to well past the limit)
// ends on the scalar step's state bit for bit.
TEST(JudgeBatch, TheCartPolesStepEqualsTheScalarStepAtAnyAngle) {
    const auto design = cart_poles()[1].second;
    std::vector<Scenario> cases;
    Scenario base;
    base.design = design;
    base.controller = Variant::ideal;
    base.reference = 0.0;  // no force in the first step: all sensors read 0, as the reference
    base.steps = 1;
    for (int j = -40; j <= 40; ++j) {
        const double multiple = 1.5707963267948966 * static_cast<double>(j);
        for (const double off : {-0.7853981633974483, -1e-9, -1e-17, 0.0, 1e-12, 0.785398}) {
            Scenario s = base;
            s.initial[0] = multiple + off;
            s.initial[2] = static_cast<double>(j % 7) * 3.0;
            cases.push_back(s);
        }
    }
    // Up the magnitudes to beyond the limit, and the limit itself and the doubles beside it.
    std::vector<double> magnitudes;
    for (double x = 1.0; x < 1e7; x *= 1.9) {
        magnitudes.push_back(x);
    }
    for (const double x : {std::nextafter(study::kTrigLimit, 0.0), study::kTrigLimit,
                           std::nextafter(study::kTrigLimit, kInf)}) {
        magnitudes.push_back(x);
    }
    for (const double x : magnitudes) {
        for (const double sign : {1.0, -1.0}) {
            Scenario s = base;
            s.initial[0] = sign * x;
            // Turning toward upright, so that only the first stage sees the limit itself.
            s.initial[2] = -sign * 100.0;
            cases.push_back(s);
        }
    }
    for (const std::int64_t target : study::lockstep_targets()) {
        study::use_lockstep_target(target);
        const std::vector<RunEnd> lanes = study::judge_batch(cases);
        ASSERT_EQ(lanes.size(), cases.size());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const study::CartPoleState next = study::cart_pole_step(
                *design->cart_pole, cases[i].initial, 0.0, design->sample_time);
            for (std::size_t j = 0; j < study::kCartPoleStates; ++j) {
                EXPECT_EQ(bits(lanes[i].plant[j]), bits(next[j]))
                    << study::lockstep_target() << ", angle " << cases[i].initial[0] << ", state "
                    << j;
            }
        }
    }
    study::use_lockstep_target(0);
}

// The cart-pole's map and margin in lanes are the scalar ones: cell for cell and step for step,
// and each search's answer, whether it searches the reference or the initial angle.
TEST(Map, TheCartPolesLockstepMapAndMarginEqualTheScalarOnes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
    constexpr std::int32_t kSteps = 80;
#else
    constexpr std::int32_t kSteps = 200;
#endif
    const std::vector<Variant> every(study::kVariants.begin(), study::kVariants.end());
    std::size_t kept_cells = 0;
    std::size_t cells = 0;
    int answers = 0;  // searches that found an edge within their limits
    for (const auto& [name, design] : cart_poles()) {
        // Near upright, and out to beyond pi with the pole spinning.
        for (const double size : {0.3, 4.0}) {
            study::MapOptions o;
            o.grid = 9;
            o.base.steps = kSteps;
            o.base.reference = 0.0;
            o.base.design = design;
            o.threads = 2;
            o.variants = every;
            o.x = {study::Axis::state, -size, size, 0, "angle"};
            o.y = {study::Axis::state, -8.0 * size, 8.0 * size, 2, "angle_rate"};
            const study::MapResult lanes = study::map(o);
            const study::MapResult scalar = study::map_scalar(o);
            EXPECT_EQ(lanes.kept, scalar.kept) << name << ", " << size;
            EXPECT_EQ(lanes.steps, scalar.steps) << name << ", " << size;
            for (const std::vector<std::uint8_t>& kept : scalar.kept) {
                kept_cells += static_cast<std::size_t>(std::count(kept.begin(), kept.end(), 1));
                cells += kept.size();
            }
        }
        for (const Variant v : every) {
            Scenario s;
            s.design = design;
            s.controller = v;
            s.reference = 0.2;
            s.steps = kSteps;
            for (const study::MarginQuantity& q :
                 {study::kReferenceQuantity, study::state_quantity(s, 0)}) {
                const study::MarginResult a = study::search_margin(s, q);
                const study::MarginResult b = study::search_margin_scalar(s, q);
                EXPECT_EQ(a.value, b.value) << name << ", " << study::variant_name(v);
                EXPECT_EQ(a.lost, b.lost) << name << ", " << study::variant_name(v);
                EXPECT_EQ(a.lost_by, b.lost_by) << name << ", " << study::variant_name(v);
                EXPECT_EQ(a.lost_step, b.lost_step) << name << ", " << study::variant_name(v);
                EXPECT_EQ(a.lost_at_start, b.lost_at_start) << name;
                EXPECT_EQ(a.beyond, b.beyond) << name;
                answers += b.lost_at_start || b.beyond ? 0 : 1;
            }
        }
    }
    // Kept and lost cells, and edges found: the maps and searches decide something.
    EXPECT_GT(kept_cells, 0U);
    EXPECT_LT(kept_cells, cells);
    EXPECT_GT(answers, 10);
}
#endif

// Forcing a target is seen in the engine's own report of its lanes.
TEST(JudgeBatch, RunsOnTheTargetAskedFor) {
    for (const std::int64_t target : study::lockstep_targets()) {
        study::use_lockstep_target(target);
        EXPECT_STREQ(study::lockstep_target(), study::lockstep_target_name(target));
        EXPECT_GE(study::lockstep_lanes(), 1U);
    }
    study::use_lockstep_target(0);
}

// Threads sharing one counter run every cell exactly once, whatever the cell count against the
// claims and the lanes; the steps are the scalar runs' own.
TEST(RunLockstep, ThreadsSharingACounterRunEveryCellOnce) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{15}, std::size_t{16},
                                    std::size_t{17}, std::size_t{100}, std::size_t{1001}}) {
        std::vector<Scenario> cases(count);
        std::int64_t scalar_steps = 0;
        for (std::size_t i = 0; i < count; ++i) {
            cases[i].steps = static_cast<std::int32_t>(i % 97);
            cases[i].initial[0] = 0.01 * static_cast<double>(i % 13);
            scalar_steps += scalar_run(cases[i]).end.steps;
        }
        std::vector<std::atomic<int>> ends(count);
        study::CellCounter counter(count);
        std::atomic<std::int64_t> steps{0};
        const auto work = [&] {
            CountedCells cells(cases, ends);
            study::run_lockstep(Variant::wrap_floor, nullptr, counter, cells);
            steps += cells.steps();
        };
        std::vector<std::thread> threads;
        threads.reserve(4);
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back(work);
        }
        for (std::thread& t : threads) {
            t.join();
        }
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(ends[i], 1) << count << " cells, cell " << i;
        }
        EXPECT_EQ(steps, scalar_steps) << count;
    }
}

TEST(RunLockstep, RefusesACellOfAnotherController) {
    const std::vector<Scenario> cases(3);  // wrap/floor
    std::vector<std::atomic<int>> ends(cases.size());
    CountedCells cells(cases, ends);
    study::CellCounter counter(cases.size());
    EXPECT_THROW(study::run_lockstep(Variant::ideal, nullptr, counter, cells),
                 std::invalid_argument);
}

// The lockstep map is the scalar map, cell for cell and step for step, whatever the grid, the
// steps, the reference, the axes, the controllers and the threads.
TEST(Map, LockstepEqualsScalar) {
    using study::Axis;
    const unsigned all = std::max(2U, study::available_cores());
    const std::vector<Variant> every(study::kVariants.begin(), study::kVariants.end());
    const std::vector<Variant> program{study::kMapVariants.begin(), study::kMapVariants.end()};
    const struct {
        int grid;
        std::int32_t steps;
        double reference;
        unsigned threads;
        study::MapAxis x;
        study::MapAxis y;
        std::vector<Variant> variants;
    } cases[] = {
        {2, 1, 0.9, 1, study::kMapX, study::kMapY, program},
        {7, 50, 0.9, 3, study::kMapX, study::kMapY, program},
        {23, 300, 0.9, all, study::kMapX, study::kMapY, program},
        {31, 1000, 0.9, 1, study::kMapX, study::kMapY, program},
        {17, 400, 1.2, all, study::kMapX, study::kMapY, every},
        {13, 250, -0.4, 5, study::kMapX, study::kMapY, {Variant::ideal, Variant::wrap_nearest}},
        {15, 600, 0.9, all, {Axis::reference, -2.0, 2.0}, {Axis::velocity, -1.0, 1.0}, every},
        {11, 300, 0.9, 2, {Axis::position, -3e5, 3e5}, {Axis::angle, -0.5, 0.5}, every},
    };
    for (const auto& c : cases) {
        study::MapOptions o;
        o.grid = c.grid;
        o.base.steps = c.steps;
        o.base.reference = c.reference;
        o.threads = c.threads;
        o.x = c.x;
        o.y = c.y;
        o.variants = c.variants;
        const study::MapResult scalar = study::map_scalar(o);
        const study::MapResult lanes = study::map(o);
        ASSERT_EQ(lanes.kept.size(), c.variants.size());
        for (std::size_t v = 0; v < scalar.kept.size(); ++v) {
            EXPECT_EQ(lanes.kept[v], scalar.kept[v]) << c.grid << " " << c.steps << " " << v;
        }
        EXPECT_EQ(lanes.steps, scalar.steps) << c.grid << " " << c.steps;
        EXPECT_EQ(lanes.threads, c.threads) << c.grid;
    }
}

}  // namespace
