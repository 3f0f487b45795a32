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
#include <vector>

#include "count_log.h"
#include "design.h"
#include "map.h"
#include "progress.h"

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
};

ScalarRun scalar_run(const Scenario& s) {
    ScalarRun run;
    study::CountLog log(s.controller);
    run.end.plant = s.initial;
    run.end.verdict = study::simulate(s, true, [&](const auto& r) {
        run.end.steps = r.k + 1;
        run.end.plant = r.x;
        run.end.outputs = r.y;
        for (std::size_t j = 0; j < r.state.size(); ++j) {
            run.end.controller[j] = static_cast<double>(r.state[j]);
        }
        for (const double q : r.q) {
            run.count_beyond_int32 =
                run.count_beyond_int32 || (std::isfinite(q) && std::fabs(q) >= 2147483648.0);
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
std::vector<Scenario> every_path(Variant v) {
    std::vector<Scenario> cases;
    Scenario base;
    base.controller = v;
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
        s.initial = e.initial;
        s.steps = e.steps;
        cases.push_back(s);
    }
    return cases;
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
    const std::vector<std::int64_t> targets = study::lockstep_targets();
    ASSERT_FALSE(targets.empty());
    for (const Variant v : study::kVariants) {
        const std::vector<Scenario> cases = every_path(v);
        std::vector<ScalarRun> scalar;
        for (const Scenario& s : cases) {
            scalar.push_back(scalar_run(s));
        }
        for (const std::int64_t target : targets) {
            study::use_lockstep_target(target);
            const std::vector<RunEnd> lanes = study::judge_batch(cases);
            ASSERT_EQ(lanes.size(), cases.size());
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const RunEnd& want = scalar[i].end;
                const RunEnd& got = lanes[i];
                const std::string where = std::string(study::variant_name(v)) + " on " +
                                          study::lockstep_target() + ", case " + std::to_string(i);
                EXPECT_EQ(got.verdict.kept, want.verdict.kept) << where;
                EXPECT_EQ(got.verdict.by, want.verdict.by) << where;
                EXPECT_EQ(got.verdict.step, want.verdict.step) << where;
                EXPECT_EQ(got.steps, want.steps) << where;
                for (std::size_t o = 0; o < want.outputs.size(); ++o) {
                    EXPECT_EQ(bits(got.outputs[o]), bits(want.outputs[o]))
                        << where << " output " << o;
                }
                for (std::size_t j = 0; j < want.plant.size(); ++j) {
                    EXPECT_EQ(bits(got.plant[j]), bits(want.plant[j])) << where << " plant " << j;
                    EXPECT_EQ(bits(got.controller[j]), bits(want.controller[j]))
                        << where << " controller " << j;
                }
            }
        }
        study::use_lockstep_target(0);

        // The paths the cases took.
        const auto any = [&](auto taken) {
            return std::any_of(scalar.begin(), scalar.end(), taken);
        };
        const auto lost_by = [&](LostBy by) {
            return any([&](const ScalarRun& r) { return r.end.verdict.by == by; });
        };
        const char* name = study::variant_name(v);
        EXPECT_TRUE(any([](const ScalarRun& r) { return r.end.verdict.kept; })) << name;
        EXPECT_TRUE(lost_by(LostBy::not_finite)) << name;
        EXPECT_TRUE(lost_by(LostBy::not_at_reference)) << name;
        EXPECT_TRUE(any([](const ScalarRun& r) { return r.end.steps == 0; })) << name;
        if (v != Variant::ideal) {
            EXPECT_TRUE(lost_by(LostBy::beyond_recovery)) << name;
            EXPECT_TRUE(any([](const ScalarRun& r) { return r.count_beyond_int16; })) << name;
        }
        if (v == Variant::wrap_floor || v == Variant::wrap_nearest) {
            EXPECT_TRUE(any([](const ScalarRun& r) { return r.count_beyond_int32; })) << name;
        }
        if (v == Variant::saturate_floor || v == Variant::saturate_nearest) {
            EXPECT_TRUE(any([](const ScalarRun& r) { return r.scale_clamped; })) << name;
        }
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

// The lanes step the program's design alone: a scenario with a design of its own takes the scalar
// loop in judge_batch and the scalar map in map, and run_lockstep refuses it.
TEST(JudgeBatch, ADesignOfItsOwnRunsOnTheScalarLoop) {
    study::Design design = study::program_design();
    design.drive_range = 1200.0;  // a stronger drive than the program's
    const auto shared = std::make_shared<const study::Design>(design);
    std::vector<Scenario> batch;
    for (int i = 0; i < 12; ++i) {
        Scenario s;
        s.controller = study::kVariants[static_cast<std::size_t>(i) % study::kVariants.size()];
        s.reference = 1.0 + 0.03 * i;
        s.steps = 500;
        s.design = i % 2 == 0 ? shared : nullptr;
        batch.push_back(s);
    }
    const std::vector<RunEnd> ends = study::judge_batch(batch);
    int differ = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const ScalarRun want = scalar_run(batch[i]);
        EXPECT_EQ(ends[i].verdict.kept, want.end.verdict.kept) << i;
        EXPECT_EQ(ends[i].verdict.step, want.end.verdict.step) << i;
        EXPECT_EQ(ends[i].steps, want.end.steps) << i;
        for (std::size_t j = 0; j < want.end.plant.size(); ++j) {
            EXPECT_EQ(bits(ends[i].plant[j]), bits(want.end.plant[j])) << i << " plant " << j;
        }
        // The design's run is its own, not the program's.
        Scenario program = batch[i];
        program.design = nullptr;
        differ += bits(scalar_run(program).end.plant[1]) != bits(want.end.plant[1]) ? 1 : 0;
    }
    EXPECT_GE(differ, 5);

    study::MapOptions o;
    o.grid = 9;
    o.base.steps = 300;
    o.base.design = shared;
    o.threads = 2;
    const study::MapResult lanes = study::map(o);
    const study::MapResult scalar = study::map_scalar(o);
    EXPECT_EQ(lanes.kept, scalar.kept);
    EXPECT_EQ(lanes.steps, scalar.steps);

    const std::vector<Scenario> cells(2, batch[0]);
    std::vector<std::atomic<int>> counted(cells.size());
    CountedCells counted_cells(cells, counted);
    study::CellCounter counter(cells.size());
    EXPECT_THROW(study::run_lockstep(cells[0].controller, counter, counted_cells),
                 std::invalid_argument);
}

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
            study::run_lockstep(Variant::wrap_floor, counter, cells);
            steps += cells.steps();
        };
        std::vector<std::thread> threads;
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
    EXPECT_THROW(study::run_lockstep(Variant::ideal, counter, cells), std::invalid_argument);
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
