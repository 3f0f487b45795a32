// One step of the program's loop (both conversions and both updates, without the file), replayed
// from rest every 71 steps so the state stays the run's own. Shared by the benchmarks that
// measure it and those that compare with it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "closed_loop.h"

inline void loop_step_benchmark(benchmark::State& state) {
    std::optional<loop::ClosedLoop> closed_loop;
    std::int32_t k = 0;
    for (auto _ : state) {
        if (k == 0) closed_loop.emplace();
        benchmark::DoNotOptimize(closed_loop->step(k));
        k = k + 1 == loop::kSteps ? 0 : k + 1;
    }
}
