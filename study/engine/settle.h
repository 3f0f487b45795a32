// settle: the long run of every controller, and how it settles: its bands over the last tenth,
// its offset from the ideal loop's rest point, its dither and any exact limit cycle. The program's
// form is judged on its position; a design of another shape on each output it judges (its
// target, Design::judged), with its dither timed on the first of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "progress.h"
#include "run.h"

namespace study {

struct SettleRow {
    Variant variant{};
    Verdict verdict;
    bool settled = false;                // kept, and every output's tail band within kSettledBand
    std::array<Band, kMaxSensors> tail;  // one per output, `outputs` of them
    std::size_t outputs = Plant::kOutputs;
    std::array<double, kMaxSensors> mean{};  // each output's mean over the tail
    double mean_position = 0.0;              // the program's form: the position's mean
    double dither_period = 0.0;  // median time between upward crossings of the tail mean; 0: none
    // An exact repeat of the loop's whole state: the period in steps and the first step of the
    // cycle; period 0 when no state repeats within the run.
    std::int64_t cycle_period = 0;
    std::int64_t cycle_start = 0;
};
inline constexpr double kSettledBand = 1e-6;

struct SettleOptions {
    Scenario base;  // reference, initial state and steps; the controller is each in turn
    std::FILE* tail = nullptr;       // the tails of every run, side by side, when not null
    bool progress = false;           // a progress line on stderr
    ProgressWatch* watch = nullptr;  // also counts the work done here (null: nowhere)
};
[[nodiscard]] std::vector<SettleRow> settle(const SettleOptions& options);
void print_settle(std::FILE* out, const Scenario& base, const std::vector<SettleRow>& rows);
// The same figures as JSON, with the design they were run on.
void print_settle_json(std::FILE* out, const DesignSource& design, const Scenario& base,
                       const std::vector<SettleRow>& rows);

// The median of v (the mean of the middle two for an even count); 0 for none.
[[nodiscard]] double median(std::vector<double> v);
// The median time between upward crossings of the mean of a signal's samples, one every
// sample_time; 0 when it crosses upward fewer than twice.
[[nodiscard]] double dither_period(const std::vector<double>& samples, double mean,
                                   double sample_time = loop::kStepSize);

}  // namespace study
