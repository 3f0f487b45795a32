// What the 16-bit arithmetic costs: the fixed-point run against the ideal run, and how close
// each count came to full scale.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "closed_loop.h"

namespace loop {

// The fixed-point run with the values a fixed-point designer checks: the scaled sensor values q
// and the command count of every step.
struct FixedRun {
    std::array<Sample, kSteps> samples{};
    std::array<std::array<double, Plant::kOutputs>, kSteps> sensed{};
    std::array<q15, kSteps> command{};
};

[[nodiscard]] FixedRun run_recorded();

struct LargestDifference {
    double magnitude = 0.0;  // largest |fixed - ideal|
    double time = 0.0;       // the first sample time where it occurs
};

struct CountUse {
    std::int64_t largest = 0;  // largest |count|, before any wrap
    int wraps = 0;             // conversions whose count left the int16 range
};

struct Report {
    std::array<LargestDifference, Plant::kOutputs> output;
    std::array<CountUse, Plant::kOutputs> sensor;
    CountUse command;  // the controller's own result: never converted, so never counted as a wrap
};

[[nodiscard]] Report compare(const FixedRun& fixed, const std::array<Sample, kSteps>& ideal);

// The report as two small aligned tables.
void print_report(std::FILE* out, const Report& report);

}  // namespace loop
