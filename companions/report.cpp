#include "report.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "float_rules.h"

namespace loop {

FixedRun run_recorded() {
    FixedRun run;
    ClosedLoop closed_loop;
    for (std::int32_t k = 0; k < kSteps; ++k) {
        const auto i = static_cast<std::size_t>(k);
        run.samples[i] = closed_loop.step(k);
        run.sensed[i] = closed_loop.sensed();
        run.command[i] = closed_loop.command();
    }
    return run;
}

namespace {

void note_count(CountUse& use, std::int64_t count) {
    // The magnitude of INT64_MIN does not fit in int64: clamp it rather than negate it.
    const std::int64_t magnitude = count < -INT64_MAX ? INT64_MAX : std::llabs(count);
    if (magnitude > use.largest) {
        use.largest = magnitude;
    }
    if (count < -32768 || count > 32767) {
        ++use.wraps;
    }
}

// Share of full scale in percent, and headroom in bits: log2(32768 / largest), negative once a
// count has left the range.
void print_use(std::FILE* out, const char* name, const CountUse& use, bool converted) {
    const double share = 100.0 * static_cast<double>(use.largest) / kFullScale;
    std::fprintf(out, "%-16s %15lld %13.2f%%", name, static_cast<long long>(use.largest), share);
    if (use.largest > 0) {
        std::fprintf(out, " %9.2f bits", std::log2(kFullScale / static_cast<double>(use.largest)));
    } else {
        std::fprintf(out, " %14s", "unused");
    }
    if (converted) {
        std::fprintf(out, " %6d\n", use.wraps);
    } else {
        std::fprintf(out, " %6s\n", "-");
    }
}

}  // namespace

Report compare(const FixedRun& fixed, const std::array<Sample, kSteps>& ideal) {
    Report report;
    for (std::size_t k = 0; k < fixed.samples.size(); ++k) {
        for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
            const double d = std::fabs(fixed.samples[k].y[o] - ideal[k].y[o]);
            if (d > report.output[o].magnitude) {
                report.output[o] = {d, fixed.samples[k].t};
            }
            note_count(report.sensor[o], truncate_to_int64(fixed.sensed[k][o]));
        }
        note_count(report.command, fixed.command[k]);
    }
    return report;
}

void print_report(std::FILE* out, const Report& report) {
    constexpr std::array<const char*, Plant::kOutputs> kOutputName = {"angle", "position", "drive"};
    std::fprintf(out, "fixed-point run against the ideal run, %d samples\n\n", kSteps);
    std::fprintf(out, "%-16s %22s %10s\n", "output", "largest |difference|", "at time");
    for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
        std::fprintf(out, "%-16s %22.6f %10.6f\n", kOutputName[o], report.output[o].magnitude,
                     report.output[o].time);
    }
    std::fprintf(out, "\ncounts of the fixed-point run, full scale %.0f\n\n", kFullScale);
    std::fprintf(out, "%-16s %15s %14s %14s %6s\n", "signal", "largest |count|", "of full scale",
                 "headroom", "wraps");
    constexpr std::array<const char*, Plant::kOutputs> kSensorName = {
        "sensor angle", "sensor position", "sensor drive"};
    for (std::size_t c = 0; c < Plant::kOutputs; ++c) {
        print_use(out, kSensorName[c], report.sensor[c], true);
    }
    print_use(out, "command", report.command, false);
}

}  // namespace loop
