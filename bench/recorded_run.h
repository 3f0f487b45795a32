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

// The counts each step's controller took and the drive each step's plant took.
inline RecordedRun record_run() {
    RecordedRun recorded;
    const auto run = loop::run();
    for (std::size_t k = 0; k < run.size(); ++k) {
        recorded.counts[k] = run[k].s;
        recorded.drives[k] = {run[k].drive};
    }
    return recorded;
}
