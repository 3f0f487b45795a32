// The inputs that Controller::update and Plant::update receive in a real 71-step run, so the
// benchmarks measure the work on real values that the compiler cannot fold.
#pragma once

#include <array>
#include <cstddef>

#include "report.h"

struct RecordedRun {
    std::array<std::array<q15, Controller::kInputs>, loop::kSteps> counts{};
    std::array<std::array<double, Plant::kInputs>, loop::kSteps> drives{};
};

// The counts are the conversions of the q each step sensed; plant output 2 is the drive of the
// same step.
inline RecordedRun record_run() {
    RecordedRun recorded;
    const loop::FixedRun run = loop::run_recorded();
    for (std::size_t k = 0; k < run.samples.size(); ++k) {
        for (std::size_t c = 0; c < Controller::kInputs; ++c) {
            recorded.counts[k][c] = loop::to_count(run.sensed[k][c]);
        }
        recorded.drives[k] = {run.samples[k].y[2]};
    }
    return recorded;
}
