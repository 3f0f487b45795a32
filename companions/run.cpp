#include "run.h"

#include "float_rules.h"

namespace study {

RunSummary run_scenario(const Scenario& scenario, std::FILE* history) {
    RunSummary summary(scenario.controller, tables_of(scenario));
    const std::int32_t tail = tail_start(scenario.steps);
    summary.verdict = simulate(scenario, false, [&](const auto& r) {
        if (history != nullptr) {
            loop::write_line(history, r.t, r.y);
        }
        if (r.k >= tail) {
            for (std::size_t c = 0; c < summary.tail.size(); ++c) {
                summary.tail[c].add(r.y[c]);
            }
        }
        summary.counts.observe(r);
    });
    return summary;
}

void print_run(std::FILE* out, const Scenario& scenario, const RunSummary& summary) {
    std::fprintf(out, "run of %s: ", variant_name(scenario.controller));
    print_scenario(out, scenario);
    print_verdict(out, summary.verdict);
    std::fprintf(out, "\n\ntail band, last %d steps\n",
                 scenario.steps - tail_start(scenario.steps));
    for (std::size_t c = 0; c < Plant::kOutputs; ++c) {
        std::fprintf(out, "%-10s %14f .. %f\n", kOutputName[c], summary.tail[c].min,
                     summary.tail[c].max);
    }
    std::fprintf(out, "\ncounts before narrowing to int16, full scale %.0f\n\n", loop::kFullScale);
    summary.counts.print(out);
}

}  // namespace study
