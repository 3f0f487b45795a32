// One step of the program's loop (both conversions and both updates, without the file), replayed
// from rest every 71 steps so the state stays the run's own. Shared by the benchmarks that
// measure it and those that compare with it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "closed_loop.h"

inline void loop_step_benchmark(benchmark::State& state) {
    loop::ProgramLoop closed_loop = loop::program_loop();
    for (auto _ : state) {
        if (closed_loop.next_step() == loop::kSteps) {
            closed_loop = loop::program_loop();
        }
        benchmark::DoNotOptimize(closed_loop.step());
    }
}
