// Time per call of each part of the loop, on the inputs of a real run.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>

#include "closed_loop.h"
#include "loop_step.h"
#include "recorded_run.h"

namespace {

const RecordedRun& recorded() {
    static const RecordedRun run = record_run();
    return run;
}

void BM_ControllerUpdate(benchmark::State& state) {
    const RecordedRun& run = recorded();
    Controller controller(std::array<q15, Controller::kStates>{});
    std::size_t k = 0;
    for (auto _ : state) {
        controller.update(run.counts[k]);
        benchmark::DoNotOptimize(controller.outputs()[0]);
        k = k + 1 == run.counts.size() ? 0 : k + 1;
    }
}
BENCHMARK(BM_ControllerUpdate);

void BM_PlantUpdate(benchmark::State& state) {
    const RecordedRun& run = recorded();
    std::optional<Plant> plant;
    std::size_t k = 0;
    for (auto _ : state) {
        // Each pass replays the run from rest, so the state stays the run's own.
        if (k == 0) {
            plant.emplace(std::array<double, Plant::kStates>{});
        }
        plant->update(run.drives[k]);
        benchmark::DoNotOptimize(plant->outputs()[0]);
        k = k + 1 == run.drives.size() ? 0 : k + 1;
    }
}
BENCHMARK(BM_PlantUpdate);

// Both conversions and both updates, without the file.
BENCHMARK(loop_step_benchmark)->Name("BM_LoopStep");

// The whole 71-step run into memory.
void BM_WholeRun(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(loop::run());
    }
}
BENCHMARK(BM_WholeRun);

}  // namespace

BENCHMARK_MAIN();
