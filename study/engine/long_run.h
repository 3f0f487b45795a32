// A long run of any loop under the judge, and how it ends: kept or lost, one output's mean and
// band over the last tenth (settle's figures, for the loops scale and wordlength build): the
// program's position unless another is named.
#pragma once

#include <cstdint>

#include "judge.h"
#include "run.h"
#include "scenario_loop.h"

namespace study {

struct LongRun {
    Verdict verdict;
    double mean_position = 0.0;  // the output's, over the last tenth
    Band position;               // min..max over the last tenth
};

// Runs `steps` steps of loop l, judged as `scenario` (its reference, controller and design), to
// the end whether kept or lost.
template <class L>
[[nodiscard]] LongRun long_run(L l, const Scenario& scenario, std::size_t output = 1) {
    LongRun run;
    Judge judge(scenario);
    const std::int32_t tail = tail_start(scenario.steps);
    double sum = 0.0;
    for (std::int32_t k = 0; k < scenario.steps; ++k) {
        const auto r = l.step();
        static_cast<void>(judge.observe(r));
        if (r.k >= tail) {
            sum += r.y[output];
            run.position.add(r.y[output]);
        }
    }
    run.verdict = judge.verdict();
    run.mean_position = sum / static_cast<double>(scenario.steps - tail);
    return run;
}

// The scenario's own loop, of any shape.
[[nodiscard]] inline LongRun long_run(const Scenario& scenario, std::size_t output = 1) {
    return with_loop(scenario, [&](auto& l) { return long_run(l, scenario, output); });
}

}  // namespace study
