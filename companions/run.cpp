#include "run.h"

#include "float_rules.h"
#include "numbers.h"

namespace study {

RunSummary run_scenario(const Scenario& scenario, std::FILE* history) {
    RunSummary summary(scenario.controller);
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

std::string band_text(const Band& b, int width, const char* between) {
    if (!b.finite) {
        return "not finite";
    }
    return fixed_or_g(b.min, width, 6) + between + fixed_or_g(b.max, width, 6);
}

void print_run(std::FILE* out, const Scenario& scenario, const RunSummary& summary) {
    std::fprintf(out, "run of %s: ", variant_name(scenario.controller));
    print_scenario(out, scenario);
    print_verdict(out, summary.verdict);
    std::fprintf(out, "\n\ntail band, last %d steps\n",
                 scenario.steps - tail_start(scenario.steps));
    for (std::size_t c = 0; c < Plant::kOutputs; ++c) {
        const Band& b = summary.tail[c];
        if (b.finite) {
            std::fprintf(out, "%-10s %14s .. %s\n", kOutputName[c],
                         fixed_or_g(b.min, 14, 6).c_str(), fixed_or_g(b.max, 14, 6).c_str());
        } else {
            std::fprintf(out, "%-10s %14s\n", kOutputName[c], "not finite");
        }
    }
    std::fprintf(out, "\ncounts before narrowing to int16, full scale %.0f\n\n", loop::kFullScale);
    summary.counts.print(out);
}

}  // namespace study
