// The inputs that Controller::update and Plant::update receive in a real 71-step run, so the
// benchmarks measure the work on real values that the compiler cannot fold.
#pragma once

#include <array>
#include <cstddef>

#include "closed_loop.h"

struct RecordedRun {
    std::array<std::array<q15, Controller::kInputs>, loop::kSteps> counts{};
    std::array<std::array<double, Plant::kInputs>, loop::kSteps> drives{};
};

// Step k samples the plant outputs that step k - 1 left (zeros at k = 0); plant output 2 is the
// drive of the same step.
inline RecordedRun record_run() {
    RecordedRun recorded;
    const auto samples = loop::run();
    for (std::size_t k = 0; k < samples.size(); ++k) {
        if (k > 0) {
            for (std::size_t c = 0; c < Controller::kInputs; ++c) {
                recorded.counts[k][c] =
                    loop::to_count(loop::sensor_scale(samples[k - 1].y[c], loop::kSensorRange[c]));
            }
        }
        recorded.drives[k] = {samples[k].y[2]};
    }
    return recorded;
}
