#include "margin.h"

#include <algorithm>
#include <cmath>

#include "float_rules.h"
#include "numbers.h"
#include "progress.h"
#include "run.h"

namespace study {

MarginResult search_margin(const Scenario& scenario, bool by_reference) {
    // Values on the grid n / 10000: each is the double nearest its four-decimal form, so a
    // printed answer read back is the very value searched.
    const auto at = [&](std::int64_t n) {
        Scenario s = scenario;
        const double x = static_cast<double>(n) / 10000.0;
        if (by_reference) {
            s.reference = x;
        } else {
            s.initial[0] = x;
        }
        return s;
    };
    const double limit_value = by_reference ? kReferenceLimit : kAngleLimit;
    // A start far below the limit is searched from -1e6: the grid index stays well inside int64.
    const double start =
        std::clamp(by_reference ? scenario.reference : scenario.initial[0], -1e6, limit_value);
    const std::int64_t limit = std::llround(limit_value * 1e4);
    MarginResult result;
    std::int64_t lo = std::llround(start * 1e4);
    if (!judge(at(lo)).kept) {
        result.lost_at_start = true;
        return result;
    }
    std::int64_t hi = lo;
    while (true) {
        if (hi >= limit) {
            result.beyond = true;
            result.value = static_cast<double>(limit) / 10000.0;
            return result;
        }
        hi = std::min(hi + 100, limit);
        if (!judge(at(hi)).kept) {
            break;
        }
        lo = hi;
    }
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (judge(at(mid)).kept ? lo : hi) = mid;
    }
    result.value = static_cast<double>(lo) / 10000.0;
    result.lost = static_cast<double>(hi) / 10000.0;
    const RunSummary past = run_scenario(at(hi), nullptr);
    result.first_wrap = past.counts.first_beyond();
    result.first_wrap_channel = past.counts.first_beyond_channel();
    result.lost_by = past.verdict.by;
    result.lost_step = past.verdict.step;
    return result;
}

namespace {

// The peak |angle count| of each controller against the reference.
void write_sweep(std::FILE* out, const Scenario& base) {
    std::fprintf(out, "# reference, then the peak |angle count| of:");
    for (const Variant v : kVariants) {
        std::fprintf(out, " %s", variant_name(v));
    }
    std::fprintf(out, "\n");
    for (int n = 0; n < kSweepPoints; ++n) {
        const double reference = kSweepFrom + n * kSweepStep;
        std::fprintf(out, "%.3f", reference);
        for (const Variant v : kVariants) {
            Scenario s = base;
            s.controller = v;
            s.reference = reference;
            double peak = 0.0;
            static_cast<void>(simulate(s, true, [&](const auto& r) {
                peak = std::max(peak, std::fabs(std::trunc(r.q[0])));
            }));
            std::fprintf(out, " %.0f", peak);
        }
        std::fprintf(out, "\n");
    }
}

// The value, then for the run 1e-4 above it the first wrap and the step it was lost at.
void print_margin_cell(std::FILE* out, const MarginResult& r, double limit) {
    if (r.lost_at_start || r.beyond) {
        char text[32];
        std::snprintf(text, sizeof text, "beyond %g", limit);
        std::fprintf(out, "  %9s %-14s %-8s", r.beyond ? text : "lost", "-", "-");
        return;
    }
    char wrap[40] = "none";
    if (r.first_wrap >= 0) {
        std::snprintf(wrap, sizeof wrap, "%d %s", r.first_wrap, count_name(r.first_wrap_channel));
    }
    char lost[24] = "at end";
    if (r.lost_step >= 0) {
        std::snprintf(lost, sizeof lost, "%d", r.lost_step);
    }
    std::fprintf(out, "  %9s %-14s %-8s", fixed_or_g(r.value, 9, 4).c_str(), wrap, lost);
}

}  // namespace

std::vector<MarginRow> margin(const MarginOptions& options) {
    std::vector<MarginRow> rows;
    for (const Variant v : kVariants) {
        show_progress(options.progress, "margin", v);
        Scenario s = options.base;
        s.controller = v;
        rows.push_back({v, search_margin(s, true), search_margin(s, false)});
    }
    clear_progress(options.progress);
    if (options.sweep != nullptr) {
        write_sweep(options.sweep, options.base);
    }
    return rows;
}

void print_margin(std::FILE* out, const Scenario& base, const std::vector<MarginRow>& rows) {
    std::fprintf(out, "margin: ");
    print_scenario(out, base);
    std::fprintf(out,
                 "largest value still kept, to 1e-4 (stepping up by 0.01 from the program's value, "
                 "then bisecting);\nin the run 1e-4 above it: the step and channel of the first "
                 "count (a sensor's or the controller's)\nbeyond int16, and the step the loop was "
                 "lost at\n\n");
    std::fprintf(out, "%-16s  %9s %-14s %-8s  %9s %-14s %-8s\n", "controller", "reference",
                 "first wrap", "lost at", "angle", "first wrap", "lost at");
    for (const MarginRow& r : rows) {
        std::fprintf(out, "%-16s", variant_name(r.variant));
        print_margin_cell(out, r.reference, kReferenceLimit);
        print_margin_cell(out, r.angle, kAngleLimit);
        std::fprintf(out, "\n");
    }
}

}  // namespace study
