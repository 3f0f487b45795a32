// Calls Controller::update, Plant::update and the table controller's update a known number of
// times on the inputs of a real run, for an instruction count under callgrind: unlike time, the
// count is the same on every run.
#include <cstdio>

#include "recorded_run.h"
#include "table_controller.h"

int main() {
    constexpr int kPasses = 100;  // each pass replays the 71 steps from rest
    const RecordedRun run = record_run();
    double sink = 0.0;
    for (int pass = 0; pass < kPasses; ++pass) {
        Controller controller(std::array<q15, Controller::kStates>{});
        Plant plant(std::array<double, Plant::kStates>{});
        for (std::size_t k = 0; k < run.counts.size(); ++k) {
            controller.update(run.counts[k]);
            plant.update(run.drives[k]);
            sink += controller.outputs()[0] + plant.outputs()[1];
        }
    }
    // The same replay through the table controller on the program's tables: the study's kernel
    // for every design.
    for (int pass = 0; pass < kPasses; ++pass) {
        TableController<Overflow::wrap, Rounding::floor> controller(
            study::program_controller_tables(), std::array<q15, Controller::kStates>{});
        for (const auto& counts : run.counts) {
            controller.update(counts);
            sink += controller.outputs()[0];
        }
    }
    std::printf("calls %d %.17g\n", kPasses * loop::kSteps, sink);
    return 0;
}
