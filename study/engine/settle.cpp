#include "settle.h"

#include <algorithm>

#include "cycle.h"
#include "float_rules.h"
#include "json.h"
#include "loop_json.h"
#include "numbers.h"
#include "progress.h"
#include "scenario_loop.h"

namespace study {

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    const auto mid = static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    const double upper = v[static_cast<std::size_t>(mid)];
    if (v.size() % 2 != 0) {
        return upper;
    }
    const double lower = *std::max_element(v.begin(), v.begin() + mid);
    return (lower + upper) / 2.0;
}

double dither_period(const std::vector<double>& position, double mean) {
    std::vector<double> gaps;
    std::int64_t last_up = -1;
    for (std::size_t k = 1; k < position.size(); ++k) {
        if (position[k - 1] < mean && position[k] >= mean) {
            if (last_up >= 0) {
                gaps.push_back(loop::time_of(static_cast<std::int64_t>(k) - last_up));
            }
            last_up = static_cast<std::int64_t>(k);
        }
    }
    return median(std::move(gaps));
}

namespace {

// The tails of every run side by side: the time, then angle, position and drive of each
// controller, under a line naming the columns (time wrap_floor_angle wrap_floor_position ...).
void write_tails(std::FILE* out, std::int32_t tail,
                 const std::vector<std::array<double, Plant::kOutputs>>& tails) {
    std::fprintf(out, "time");
    for (const Variant v : kVariants) {
        for (const char* output : kOutputName) {
            std::fprintf(out, " %s_%s", column_name(variant_name(v)).c_str(), output);
        }
    }
    std::fprintf(out, "\n");
    const std::size_t length = tails.size() / kVariants.size();
    for (std::size_t k = 0; k < length; ++k) {
        std::fprintf(out, "%.2f", loop::time_of(tail + static_cast<std::int64_t>(k)));
        for (std::size_t n = 0; n < kVariants.size(); ++n) {
            const auto& y = tails[k * kVariants.size() + n];
            std::fprintf(out, " %.9g %.9g %.9g", y[0], y[1], y[2]);
        }
        std::fprintf(out, "\n");
    }
}

}  // namespace

std::vector<SettleRow> settle(const SettleOptions& options) {
    const std::int32_t steps = options.base.steps;
    const std::int32_t tail = tail_start(steps);
    const auto tail_length = static_cast<std::size_t>(steps - tail);
    std::vector<SettleRow> rows;
    std::vector<std::array<double, Plant::kOutputs>> tails;  // [step * 5 + variant]
    if (options.tail != nullptr) {
        tails.resize(tail_length * kVariants.size());
    }
    // Each controller's run, then its cycle search (at most about 6 steps a step of the run).
    const std::int64_t per_variant = 7 * static_cast<std::int64_t>(steps);
    Progress progress(options.progress, "settle",
                      per_variant * static_cast<std::int64_t>(kVariants.size()));
    for (std::size_t n = 0; n < kVariants.size(); ++n) {
        progress.label(variant_name(kVariants[n]));
        std::int64_t counted = 0;
        const auto count = [&](std::int64_t work) {
            counted += work;
            progress.advance(work);
        };
        SettleRow row;
        row.variant = kVariants[n];
        Scenario s = options.base;
        s.controller = row.variant;
        std::vector<double> position;
        position.reserve(tail_length);
        row.verdict = simulate<false>(s, false, [&](const auto& r) {
            if ((r.k & kProgressEvery) == kProgressEvery) {
                count(kProgressEvery + 1);
            }
            if (r.k < tail) {
                return;
            }
            for (std::size_t c = 0; c < Plant::kOutputs; ++c) {
                row.tail[c].add(r.y[c]);
            }
            position.push_back(r.y[1]);
            if (!tails.empty()) {
                tails[static_cast<std::size_t>(r.k - tail) * kVariants.size() + n] = r.y;
            }
        });
        double sum = 0.0;
        for (const double p : position) {
            sum += p;
        }
        row.mean_position = sum / static_cast<double>(position.size());
        row.dither_period = dither_period(position, row.mean_position);
        row.settled = row.verdict.kept;
        for (const Band& b : row.tail) {
            row.settled = row.settled && b.max - b.min <= kSettledBand;
        }
        // A run that went non-finite is lost, and its repeating NaN state is no limit cycle.
        const auto same = [](const auto& a, const auto& b) { return same_loop_state(a, b); };
        const Cycle cycle =
            row.verdict.not_finite_from >= 0 ? Cycle{} : with_loop<false>(s, [&](const auto& l) {
                return find_cycle(l, steps, same, count);
            });
        row.cycle_period = cycle.period;
        row.cycle_start = cycle.start;
        rows.push_back(row);
        count(per_variant > counted ? per_variant - counted : 0);
    }
    if (options.tail != nullptr) {
        write_tails(options.tail, tail, tails);
    }
    return rows;
}

namespace {

// The widest a band's or the offset's "%f" form may be before the %g form takes over: columns
// of 9 and 10 that a few more digits may overflow, readably.
constexpr int kWidest = 12;

}  // namespace

void print_settle(std::FILE* out, const Scenario& base, const std::vector<SettleRow>& rows) {
    std::fprintf(out, "settle: ");
    print_scenario(out, base);
    std::fprintf(out, "bands over the last %d steps; offset: mean position less the ideal loop's\n",
                 base.steps - tail_start(base.steps));
    print_units(out, base);
    std::fprintf(out, "\n");
    std::fprintf(out, "%-16s %-8s %-21s %-21s %-21s %10s %9s %s\n", "controller", "settled",
                 "angle band", "position band", "drive band", "offset", "dither", "limit cycle");
    double ideal_mean = 0.0;
    for (const SettleRow& r : rows) {
        if (r.variant == Variant::ideal) {
            ideal_mean = r.mean_position;
        }
    }
    for (const SettleRow& r : rows) {
        const char* settled = r.settled ? "yes" : (r.verdict.kept ? "no" : "lost");
        std::fprintf(out, "%-16s %-8s", variant_name(r.variant), settled);
        for (const Band& b : r.tail) {
            if (b.finite) {
                std::fprintf(out, " %10s..%-9s", fixed_or_g(b.min, kWidest, 6).c_str(),
                             fixed_or_g(b.max, kWidest, 6).c_str());
            } else {
                std::fprintf(out, " %10s%11s", "not finite", "");
            }
        }
        std::fprintf(out, " %10s", fixed_or_g(r.mean_position - ideal_mean, kWidest, 6).c_str());
        if (r.dither_period > 0.0) {
            std::fprintf(out, " %7.2f s", r.dither_period);
        } else {
            std::fprintf(out, " %9s", "-");
        }
        if (r.cycle_period > 0) {
            std::fprintf(out, " period %lld steps (%.2f s) from step %lld\n",
                         static_cast<long long>(r.cycle_period), loop::time_of(r.cycle_period),
                         static_cast<long long>(r.cycle_start));
        } else {
            std::fprintf(out, " none\n");
        }
    }
}

void print_settle_json(std::FILE* out, const DesignSource& design, const Scenario& base,
                       const std::vector<SettleRow>& rows) {
    double ideal_mean = 0.0;
    for (const SettleRow& r : rows) {
        if (r.variant == Variant::ideal) {
            ideal_mean = r.mean_position;
        }
    }
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("settle");
    loop_json(w, design, base, false);
    scenario_json(w, base);
    w.key("tail_steps").integer(base.steps - tail_start(base.steps));
    w.key("settled_band").number(kSettledBand);
    w.key("rows").begin_array();
    for (const SettleRow& r : rows) {
        w.begin_object();
        controller_json(w, r.variant);
        w.key("verdict");
        verdict_json(w, r.verdict);
        w.key("settled").boolean(r.settled);
        w.key("bands").begin_object();
        for (std::size_t c = 0; c < Plant::kOutputs; ++c) {
            w.key(kOutputName[c]);
            band_json(w, r.tail[c]);
        }
        w.end_object();
        w.key("mean_position").number(r.mean_position);
        w.key("offset").number(r.mean_position - ideal_mean);
        w.key("dither_period");
        r.dither_period > 0.0 ? w.number(r.dither_period) : w.null();
        w.key("limit_cycle");
        if (r.cycle_period > 0) {
            w.begin_object();
            w.key("period").integer(r.cycle_period);
            w.key("period_time").number(loop::time_of(r.cycle_period));
            w.key("start").integer(r.cycle_start);
            w.end_object();
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
    w.finish();
}

}  // namespace study
