// The map of kept initial states: the same on any number of threads, cell for cell and step for
// step; any two values on its axes and any controllers, each cell its own scenario's verdict;
// and its default thread count.
#include "map.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "judge.h"
#include "progress.h"

namespace {

using study::Scenario;
using study::Variant;

// The map is the same whatever the number of threads, cell for cell.
TEST(Map, SameWithOneThreadAndAll) {
    study::MapOptions o;
    o.grid = 23;
    o.base.steps = 300;
    o.threads = 1;
    const study::MapResult one = study::map(o);
    o.threads = std::max(2U, study::available_cores());
    const study::MapResult all = study::map(o);
    for (std::size_t v = 0; v < one.kept.size(); ++v) {
        EXPECT_EQ(one.kept[v], all.kept[v]) << v;
        EXPECT_EQ(one.kept_fraction(v), all.kept_fraction(v)) << v;
    }
    EXPECT_EQ(one.steps, all.steps);
    // Each worker counts itself: as many threads as asked ran cells, the calling one among them.
    EXPECT_EQ(one.threads, 1U);
    EXPECT_EQ(all.threads, o.threads);
    // The steps run in all: every cell's run to its end, or to the step it was lost at.
    std::int64_t expected_steps = 0;
    for (int i = 0; i < o.grid; ++i) {
        for (int j = 0; j < o.grid; ++j) {
            Scenario s = o.base;
            s.initial[0] = study::map_angle(o.grid, j);
            s.initial[2] = study::map_rate(o.grid, i);
            for (const Variant v : o.variants) {
                s.controller = v;
                const study::Verdict verdict = study::judge(s);
                expected_steps += verdict.step >= 0 ? verdict.step + 1 : s.steps;
            }
        }
    }
    EXPECT_EQ(one.steps, expected_steps);
    // The range shows the boundary: the fixed-point loops keep some cells and lose others, and
    // saturation keeps more than wrapping.
    EXPECT_GT(one.kept_fraction(0), 0.05);
    EXPECT_LT(one.kept_fraction(0), 0.95);
    EXPECT_GT(one.kept_fraction(1), one.kept_fraction(0));
    EXPECT_EQ(one.kept_fraction(2), 1.0);
}

// Any two of the five values on the axes, any controllers: the axes swapped give the grid
// transposed, each cell is the verdict of its own scenario, and a controller's cells do not
// depend on the others mapped with it.
TEST(Map, AxesAndControllersAsChosen) {
    study::MapOptions o;
    o.grid = 9;
    o.base.steps = 300;
    o.threads = 3;
    const study::MapResult standard = study::map(o);
    study::MapOptions swapped = o;
    std::swap(swapped.x, swapped.y);
    swapped.variants = {Variant::saturate_floor, Variant::wrap_nearest};
    const study::MapResult transposed = study::map(swapped);
    ASSERT_EQ(transposed.kept.size(), 2U);
    const auto grid = static_cast<std::size_t>(o.grid);
    for (std::size_t i = 0; i < grid; ++i) {
        for (std::size_t j = 0; j < grid; ++j) {
            const std::size_t cell = i * grid + j;
            const std::size_t mirrored = j * grid + i;
            EXPECT_EQ(transposed.kept[0][mirrored], standard.kept[1][cell]) << i << " " << j;
        }
    }
    study::MapOptions by_reference = o;
    by_reference.x = {study::Axis::reference, -2.0, 2.0};
    by_reference.y = {study::Axis::velocity, -1.0, 1.0};
    by_reference.variants = {Variant::wrap_nearest};
    const study::MapResult r = study::map(by_reference);
    int kept = 0;
    for (int i = 0; i < o.grid; ++i) {
        for (int j = 0; j < o.grid; ++j) {
            Scenario s = o.base;
            s.controller = Variant::wrap_nearest;
            s.reference = -2.0 + 4.0 * j / (o.grid - 1);
            s.initial[3] = -1.0 + 2.0 * i / (o.grid - 1);
            const bool expected = study::judge(s).kept;
            EXPECT_EQ(r.kept[0][static_cast<std::size_t>(i * o.grid + j)] == 1, expected)
                << i << " " << j;
            kept += expected ? 1 : 0;
        }
    }
    EXPECT_GT(kept, 0);  // the grid holds both outcomes
    EXPECT_LT(kept, o.grid * o.grid);
    EXPECT_EQ(r.kept_cells(0), kept);
}

// An axis whose cells' values or width leave the doubles is refused before any run: the span of
// -1.7e308..1.7e308 is infinite, and 0..1.7e308 on three points has an infinite middle (its
// span times the index overflows) though two points are finite.
TEST(Map, AxesBeyondTheDoublesAreNotFinite) {
    EXPECT_TRUE(study::axis_finite(study::kMapX, 201));
    EXPECT_TRUE(study::axis_finite(study::kMapY, 4001));
    EXPECT_FALSE(study::axis_finite({study::Axis::angle, -1.7e308, 1.7e308}, 201));
    EXPECT_FALSE(study::axis_finite({study::Axis::angle, 0.0, 1.7e308}, 3));
    EXPECT_TRUE(study::axis_finite({study::Axis::angle, 0.0, 1.7e308}, 2));
    EXPECT_TRUE(study::axis_finite({study::Axis::rate, -1e307, 1e307}, 3));
}

#ifdef __linux__
// The map's default thread count: the CPUs of the affinity, however narrow it is made.
TEST(AvailableCores, AreTheCpusOfTheAffinity) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(study::available_cores(), static_cast<unsigned>(CPU_COUNT(&allowed)));
    std::vector<std::size_t> cpus;
    for (std::size_t c = 0; c < std::size_t{CPU_SETSIZE}; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            cpus.push_back(c);
        }
    }
    for (std::size_t n = 1; n <= std::min<std::size_t>(cpus.size(), 3); ++n) {
        cpu_set_t narrow;
        CPU_ZERO(&narrow);
        for (std::size_t i = 0; i < n; ++i) {
            CPU_SET(cpus[i], &narrow);
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
        EXPECT_EQ(study::available_cores(), n);
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
}
#endif

}  // namespace
