// A long run of any loop under the judge, and how it ends: kept or lost, and each output's mean
// and band over the last tenth (settle's figures, for the loops scale and wordlength build).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "judge.h"
#include "run.h"
#include "scenario_loop.h"
#include "shape.h"

namespace study {

struct LongRun {
    Verdict verdict;
    std::size_t outputs = 0;                 // the loop's outputs: mean and band hold as many
    std::array<double, kMaxSensors> mean{};  // each output's mean over the last tenth
    std::array<Band, kMaxSensors> band{};    // and its min..max there
    // Output 1's, the program's cart position (as scale reads them): the mean and band of the
    // loop's second output, or 0 and an empty band where it has one output.
    double mean_position = 0.0;
    Band position;
};

// Runs `steps` steps of loop l, judged as `scenario` (its reference, controller and design), to
// the end whether kept or lost.
template <class L>
[[nodiscard]] LongRun long_run(L l, const Scenario& scenario) {
    LongRun run;
    Judge referee(scenario);
    const std::int32_t tail = tail_start(scenario.steps);
    std::array<double, kMaxSensors> sum{};
    for (std::int32_t k = 0; k < scenario.steps; ++k) {
        const auto r = l.step();
        static_cast<void>(referee.observe(r));
        run.outputs = r.y.size();
        if (r.k >= tail) {
            for (std::size_t c = 0; c < r.y.size(); ++c) {
                sum[c] += r.y[c];
                run.band[c].add(r.y[c]);
            }
        }
    }
    run.verdict = referee.verdict();
    for (std::size_t c = 0; c < run.outputs; ++c) {
        run.mean[c] = sum[c] / static_cast<double>(scenario.steps - tail);
    }
    if (run.outputs > 1) {
        run.mean_position = run.mean[1];
        run.position = run.band[1];
    }
    return run;
}

// The scenario's own loop, of any shape.
[[nodiscard]] inline LongRun long_run(const Scenario& scenario) {
    // The loop is stepped, so it cannot be const, whichever loop with_loop gives.
    // cppcheck-suppress constParameter
    return with_loop(scenario, [&](auto& l) { return long_run(l, scenario); });
}

}  // namespace study
