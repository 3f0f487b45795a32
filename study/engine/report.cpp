/*
 * Finds, for each output, where the fixed-point run strays furthest from the ideal one, and prints
 * this with the log of counts gathered in the same pass.
 */
#include "report.h"

#include <cmath>
#include <cstddef>

#include "float_rules.h"
#include "run.h"

namespace study {

Report compare(const FixedRecords& fixed, const IdealRecords& ideal) {
    Report report;
    for (std::size_t k = 0; k < fixed.size(); ++k) {
        for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
            const double d = std::fabs(fixed[k].y[o] - ideal[k].y[o]);
            // The strict > keeps the first time of a repeated maximum: 0.2 at 0.01 s and again at
            // 0.03 s reports 0.01. A NaN difference fails the test and is passed over.
            if (d > report.output[o].magnitude) {
                report.output[o] = {d, fixed[k].t};
            }
        }
        report.counts.observe(fixed[k]);
    }
    return report;
}

void print_report(std::FILE* out, const Report& report) {
    std::fprintf(out, "fixed-point run against the ideal run, %d samples\n\n", loop::kSteps);
    std::fprintf(out, "%-16s %22s %10s\n", "output", "largest |difference|", "at time");
    for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
        std::fprintf(out, "%-16s %22.6f %10.6f\n", plant_output::kNames[o],
                     report.output[o].magnitude, report.output[o].time);
    }
    std::fprintf(out,
                 "\ncounts of the fixed-point run before narrowing to int16, full scale %.0f\n\n",
                 loop::kFullScale);
    report.counts.print(out);
}

}  // namespace study
