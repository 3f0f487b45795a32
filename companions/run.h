// One scenario run to its end: its verdict, the band of every output over the last tenth of the
// run, and the count log; with its time history written as pend.txt is.
#pragma once

#include <array>
#include <cmath>
#include <cstdio>

#include "count_log.h"
#include "judge.h"
#include "scenario.h"

namespace study {

inline constexpr std::array<const char*, Plant::kOutputs> kOutputName = {"angle", "position",
                                                                         "drive"};

// min..max of a signal.
struct Band {
    double min = HUGE_VAL;
    double max = -HUGE_VAL;
    void add(double v) {
        min = v < min ? v : min;
        max = v > max ? v : max;
    }
};

struct RunSummary {
    explicit RunSummary(Variant controller) : counts(controller) {}
    RunSummary(Variant controller, const ControllerTables& tables) : counts(controller, tables) {}
    Verdict verdict;
    std::array<Band, Plant::kOutputs> tail;  // over the last tenth of the run
    CountLog counts;
};

// Runs the whole scenario (no early stop), writing each line of the time history to history
// when it is not null.
[[nodiscard]] RunSummary run_scenario(const Scenario& scenario, std::FILE* history);
void print_run(std::FILE* out, const Scenario& scenario, const RunSummary& summary);

}  // namespace study
