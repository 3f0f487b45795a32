// One scenario run to its end: its verdict, the band of every output over the last tenth of the
// run, and the count log; with its time history written as pend.txt is.
#pragma once

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "count_log.h"
#include "judge.h"
#include "scenario.h"

namespace study {

class JsonWriter;
struct DesignSource;

// min..max of a signal, and whether any of its values was not finite (then the band means
// nothing and is shown as "not finite").
struct Band {
    double min = HUGE_VAL;
    double max = -HUGE_VAL;
    bool finite = true;
    void add(double v) {
        min = v < min ? v : min;
        max = v > max ? v : max;
        finite = finite && std::isfinite(v);
    }
};

struct RunSummary {
    explicit RunSummary(Variant controller) : counts(controller) {}
    RunSummary(Variant controller, const ControllerTables& tables, const Design* design = nullptr)
        : counts(controller, tables, design) {}
    Verdict verdict;
    std::array<Band, kMaxSensors> tail;  // over the last tenth of the run, one per output
    std::size_t outputs = Plant::kOutputs;
    CountLog counts;
};

// The names of the scenario's plant outputs and states: its design's, or the program's.
[[nodiscard]] const std::vector<std::string>& output_names(const Scenario& scenario);

// One line of a time history, the time and then every output, as write_line prints the
// program's three: "%lf" each, one space between, and CR LF.
template <class Outputs>
void write_history_line(std::FILE* out, double t, const Outputs& y) {
    std::fprintf(out, "%lf", t);
    for (const double v : y) {
        std::fprintf(out, " %lf", v);
    }
    std::fprintf(out, "\r\n");
}

// Runs the whole scenario (no early stop), writing each line of the time history to history and
// each row of the count log (write_count_row) to counts when they are not null, with a progress
// line on stderr when `progress`. `record`, when not null, gets every step's time and outputs
// appended at full precision (1 + outputs values a step): the values the history prints.
[[nodiscard]] RunSummary run_scenario(const Scenario& scenario, std::FILE* history,
                                      std::FILE* counts = nullptr, bool progress = false,
                                      std::vector<double>* record = nullptr);
// The most bytes a line of the time history, and a row of the count log, can take in a run of
// `steps`, as the writers print them with every value at its widest (the largest finite
// magnitude, negative). A row of the ideal controller's log, every count a double, is the
// widest of either kind: each field of a fixed-point row (a double and an int16, an int64 and
// an int16) is narrower than its two doubles.
[[nodiscard]] double longest_history_line(std::int32_t steps);
[[nodiscard]] double longest_count_row(std::int32_t steps);
void print_run(std::FILE* out, const Scenario& scenario, const RunSummary& summary);
// The same figures as JSON, with the design they were run on.
void print_run_json(std::FILE* out, const DesignSource& design, const Scenario& scenario,
                    const RunSummary& summary);
// A band as JSON: {"min", "max", "finite"}, min and max null when not finite.
void band_json(JsonWriter& w, const Band& band);

}  // namespace study
