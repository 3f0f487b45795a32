#include "table_controller.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "any_loop.h"
#include "controller.h"
#include "design_loop.h"
#include "ideal_loop.h"
#include "random_counts.h"
#include "run_hash.h"

namespace {

using State = std::array<q15, Controller::kStates>;
using Input = std::array<q15, Controller::kInputs>;
using study::ControllerTables;

const ControllerTables& program() {
    return study::program_controller_tables();
}

// On the program's tables the table controller is Controller, update for update, over 100,000
// random updates across the whole count range (20 runs from random states).
TEST(TableController, OnTheProgramsTablesIsController) {
    RandomCounts counts(0x9E3779B97F4A7C15U);
    for (int run = 0; run < 20; ++run) {
        const State initial = {counts.next(), counts.next(), counts.next(), counts.next()};
        Controller fixed(initial);
        TableController<Overflow::wrap, Rounding::floor> table(program(), initial);
        for (int n = 0; n < 5000; ++n) {
            const Input u = {counts.next(), counts.next(), counts.next()};
            fixed.update(u);
            table.update(u);
            ASSERT_EQ(table.outputs()[0], fixed.outputs()[0]) << "run " << run << " step " << n;
            ASSERT_EQ(table.state(), fixed.state()) << "run " << run << " step " << n;
        }
    }
}

// Every other mode against the compile-time kernel in the same mode.
template <Overflow O, Rounding R>
void expect_same_as_kernel(std::uint64_t seed) {
    RandomCounts counts(seed);
    const State initial = {counts.next(), counts.next(), counts.next(), counts.next()};
    VariantController<O, R> kernel(initial);
    TableController<O, R> table(program(), initial);
    for (int n = 0; n < 20000; ++n) {
        const Input u = {counts.next(), counts.next(), counts.next()};
        kernel.update(u);
        table.update(u);
        ASSERT_EQ(table.outputs()[0], kernel.outputs()[0]) << n;
        ASSERT_EQ(table.state(), kernel.state()) << n;
    }
}

TEST(TableController, EachModeIsTheKernelsOnTheProgramsTables) {
    expect_same_as_kernel<Overflow::wrap, Rounding::nearest>(1);
    expect_same_as_kernel<Overflow::saturate, Rounding::floor>(2);
    expect_same_as_kernel<Overflow::saturate, Rounding::nearest>(3);
}

// The SIMD row sums (where the build has them) and the portable ones agree on random tables and
// counts, the extremes included: -32768 x -32768 pairs and sums far past int32, which wrap.
TEST(TableKernel, RowSumsAgreeAndWrapModulo2To32) {
    RandomCounts counts(42);
    for (int trial = 0; trial < 20000; ++trial) {
        table_kernel::Rows rows;
        std::array<std::int16_t, table_kernel::kWidth> v{};
        const bool extreme = trial % 4 == 0;
        for (auto& row : rows.entry) {
            for (auto& e : row) {
                e = extreme ? std::int16_t{-32768} : counts.next();
            }
        }
        for (auto& c : v) {
            c = extreme ? std::int16_t{-32768} : counts.next();
        }
        const auto fast = table_kernel::row_sums(rows, v);
        const auto portable = table_kernel::row_sums_portable(rows, v);
        ASSERT_EQ(fast, portable) << trial;
        // The exact sum in 64 bits, reduced modulo 2^32.
        for (std::size_t i = 0; i < table_kernel::kRows; ++i) {
            std::int64_t exact = 0;
            for (std::size_t j = 0; j < v.size(); ++j) {
                exact += std::int64_t{rows.entry[i][j]} * v[j];
            }
            ASSERT_EQ(portable[i], static_cast<std::uint32_t>(exact)) << trial << " row " << i;
        }
    }
}

// A design whose row can leave int32: all-extreme entries. Its state is the sum modulo 2^32,
// shifted, scaled (wrapping) and narrowed, worked out here in 64 bits.
TEST(TableController, ARowSumPastInt32Wraps) {
    ControllerTables t;
    t.a.fill(-32768);
    t.b.fill(-32768);
    t.c.fill(-32768);
    t.d.fill(-32768);
    set_state_scale(t, 32768);
    set_output_scale(t, 3);
    const State x = {-32768, -32768, -32768, -32768};
    const Input u = {-32768, -32768, -32768};
    TableController<Overflow::wrap, Rounding::floor> c(t, x);
    c.update(u);
    // 7 x 2^30 = 7516192768 is 3221225472 modulo 2^32, -1073741824 as int32; >> 15 is -32768;
    // x 32768 = -2^30, >> 15 = -32768. The output: -32768 x 3 = -98304, >> 15 = -3.
    EXPECT_EQ(c.state(), (State{-32768, -32768, -32768, -32768}));
    EXPECT_EQ(c.outputs()[0], -3);
}

// Each row on its own scale: the table controller is the scalar loop of any shape's controller,
// update for update, in every mode, over random updates from the program's tables with every row
// scaled apart (scales from 1 to 2^31 - 1).
template <Overflow O, Rounding R>
void expect_rows_scaled_as_any_controller(std::uint64_t seed) {
    ControllerTables t = program();
    t.state_scale = study::every_row<study::kMaxControllerStates>(1);
    std::copy_n(std::array<std::int32_t, 4>{1, 98304, INT32_MAX, 140000}.begin(), 4,
                t.state_scale.begin());
    set_output_scale(t, 1 << 30);
    TableController<O, R> table(t, State{});
    study::AnyController<O, R> any(t);
    RandomCounts counts(seed);
    for (int k = 0; k < 20000; ++k) {
        const Input u = {counts.next(), counts.next(), counts.next()};
        table.update(u);
        study::Bounded<q15, study::kMaxSensors> sensed(3);
        std::copy(u.begin(), u.end(), sensed.begin());
        any.update(sensed);
        for (std::size_t i = 0; i < Controller::kStates; ++i) {
            ASSERT_EQ(table.state()[i], any.state()[i]) << k << " row " << i;
        }
        ASSERT_EQ(table.outputs()[0], any.outputs()[0]) << k;
    }
}

TEST(TableController, EachRowOnItsOwnScaleIsTheAnyShapeController) {
    expect_rows_scaled_as_any_controller<Overflow::wrap, Rounding::floor>(11);
    expect_rows_scaled_as_any_controller<Overflow::wrap, Rounding::nearest>(12);
    expect_rows_scaled_as_any_controller<Overflow::saturate, Rounding::floor>(13);
    expect_rows_scaled_as_any_controller<Overflow::saturate, Rounding::nearest>(14);
}

// Worked by hand: one sensor entry of 16384 in every row, sensor count 8192, so every row's sum
// shifted is 4096; row i's scale 32768 x (i + 1) gives 4096 (i + 1), the command's 3 gives 0.
TEST(TableController, EachRowTakesItsOwnScale) {
    ControllerTables t;
    t.b = {};
    for (std::size_t i = 0; i < 4; ++i) {
        t.b[3 * i] = 16384;
        t.state_scale[i] = 32768 * static_cast<std::int32_t>(i + 1);
    }
    t.d[0] = 16384;
    set_output_scale(t, 3);
    TableController<Overflow::wrap, Rounding::floor> c(t, State{});
    c.update(Input{8192, 0, 0});
    EXPECT_EQ(c.state(), (State{4096, 8192, 12288, 16384}));
    EXPECT_EQ(c.outputs()[0], 0);
}

// The plant on run-time tables is Plant, bit for bit, from random states at every magnitude.
TEST(TablePlant, OnTheProgramsTablesIsPlant) {
    RandomCounts counts(7);
    const auto value = [&] {
        const int exponent = counts.next() % 40;
        return std::ldexp(static_cast<double>(counts.next()), exponent - 30);
    };
    for (int run = 0; run < 200; ++run) {
        const std::array<double, Plant::kStates> x = {value(), value(), value(), value()};
        Plant plant(x);
        study::TablePlant table(study::program_plant_tables(), x);
        for (int k = 0; k < 50; ++k) {
            const double u = value();
            plant.update({u});
            table.update({u});
            for (std::size_t i = 0; i < Plant::kStates; ++i) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(table.state()[i]),
                          std::bit_cast<std::uint64_t>(plant.state()[i]));
            }
            for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(table.outputs()[o]),
                          std::bit_cast<std::uint64_t>(plant.outputs()[o]));
            }
        }
    }
}

// The program's design on the table loop is the program's run and the ideal run, every bit of
// all 71 steps (the pinned hashes of closed_loop_test and ideal_loop_test), and every count the
// controller computed.
TEST(DesignLoop, TheProgramsDesignRunsTheProgramsLoop) {
    const study::Design& d = study::program_design();
    const auto fixed = loop::run_steps(
        study::table_loop<Overflow::wrap, Rounding::floor>(d, loop::kReference, {}));
    const auto program = loop::run();
    EXPECT_EQ(run_hash(fixed), run_hash(program));
    EXPECT_EQ(run_hash(fixed), 0x116fc55ecdca47d0U);
    for (std::size_t k = 0; k < fixed.size(); ++k) {
        ASSERT_EQ(fixed[k].s, program[k].s) << k;
        ASSERT_EQ(fixed[k].state, program[k].state) << k;
        ASSERT_EQ(fixed[k].command, program[k].command) << k;
    }
    const auto ideal = loop::run_steps(
        study::table_ideal_loop(d, study::real_gains(d.controller), loop::kReference, {}));
    EXPECT_EQ(run_hash(ideal), run_hash(study::run_ideal()));
}

// A design's conversions reach the loop: a reference gain of its own makes the first drive, and
// an angle range twice the program's halves the angle count of the same plant output.
TEST(DesignLoop, TheDesignsConversionsAreUsed) {
    study::Design gain = study::program_design();
    gain.reference_gain[0] = -200.0;
    auto l = study::table_loop<Overflow::wrap, Rounding::floor>(gain, loop::kReference, {});
    EXPECT_EQ(l.step().drive, 0.9 * -200.0);

    study::Design range = study::program_design();
    range.sensor_range[0] = 8.0;
    auto wide = study::table_loop<Overflow::wrap, Rounding::floor>(range, loop::kReference, {});
    auto program = loop::program_loop();
    // Both sense at step 1 the plant output their first steps left.
    ASSERT_EQ(wide.step().y[0], program.step().y[0]);
    const auto w = wide.step();
    const auto p = program.step();
    EXPECT_EQ(w.q[0], p.q[0] / 2.0);
    EXPECT_NE(p.s[0], 0);
    EXPECT_EQ(w.s[0], p.s[0] / 2);
}

}  // namespace
