// What the 16-bit arithmetic costs: the fixed-point run against the ideal run, and how close
// each count of the fixed-point run came to full scale.
#pragma once

#include <array>
#include <cstdio>

#include "closed_loop.h"
#include "count_log.h"
#include "ideal_loop.h"

namespace study {

using FixedRecords = std::array<loop::ProgramLoop::Record, loop::kSteps>;
using IdealRecords = std::array<IdealLoop::Record, loop::kSteps>;

struct LargestDifference {
    double magnitude = 0.0;  // largest |fixed - ideal|
    double time = 0.0;       // the first sample time where it occurs
};

struct Report {
    std::array<LargestDifference, Plant::kOutputs> output;
    CountLog counts{Variant::wrap_floor};  // the fixed-point run's: the program's arithmetic
};

[[nodiscard]] Report compare(const FixedRecords& fixed, const IdealRecords& ideal);

// The differences, then the fixed-point run's count table.
void print_report(std::FILE* out, const Report& report);

}  // namespace study
