/*
 * Runs each controller in turn on the same scenario and measures how it ends up: the bands and
 * means of its outputs over the tail, the time between upward crossings of one output's mean, and
 * any exact repeat of the loop's state. settle gathers one row per controller, and the printers
 * only read those rows. They take offsets by finding the ideal controller's row among them, so the
 * scenario passed to a printer must be the one the rows were made from. Whether the design has the
 * program's form decides the output names, the output the dither is timed on, the table's layout
 * and some of the JSON fields.
 */
#include "settle.h"

#include <algorithm>
#include <string>

#include "cycle.h"
#include "float_rules.h"
#include "ideal_closed_loop.h"
#include "json.h"
#include "loop_json.h"
#include "numbers.h"
#include "progress.h"
#include "scenario_loop.h"

namespace study {

// Takes its vector by value because finding the middle reorders it.
double median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    const auto mid = static_cast<std::ptrdiff_t>(v.size() / 2);
    // A full sort is not needed: this puts the element of rank mid in its place and leaves nothing
    // larger in front of it, which the even case below relies on.
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    const double upper = v[static_cast<std::size_t>(mid)];
    if (v.size() % 2 != 0) {
        return upper;
    }
    // An even count here is at least 2, so the front half is not empty, and its largest element is
    // the lower of the middle two. For {4, 1, 3, 2}, mid is 2, upper is 3, lower is 2 and the
    // median 2.5.
    const double lower = *std::max_element(v.begin(), v.begin() + mid);
    return (lower + upper) / 2.0;
}

// Collects the gaps between successive upward crossings and returns their median, so one odd gap
// hardly moves the result. Crossings at samples 3, 8 and 14 with a sample time of 0.01 give gaps
// of 0.05 and 0.06, and a period of 0.055.
double dither_period(const std::vector<double>& samples, double mean, double sample_time) {
    std::vector<double> gaps;
    std::int64_t last_up = -1;
    for (std::size_t k = 1; k < samples.size(); ++k) {
        // A sample equal to the mean counts as above it, so a signal that touches the mean from
        // above and leaves upward again makes no crossing. A constant signal makes none either,
        // and comparisons with NaN are false.
        if (samples[k - 1] < mean && samples[k] >= mean) {
            // The first crossing only starts the timing; -1 marks that there has been none yet.
            if (last_up >= 0) {
                gaps.push_back(static_cast<double>(static_cast<std::int64_t>(k) - last_up) *
                               sample_time);
            }
            last_up = static_cast<std::int64_t>(k);
        }
    }
    return median(std::move(gaps));
}

namespace {

// Whether the scenario's loop has the program's form, which settle judges on its position and
// names by the program's outputs.
bool program_form(const Scenario& s) {
    // A null design stands for the program's own, so it must be tested before the pointer is
    // followed.
    return !s.design || has_program_form(*s.design);
}

// The names settle gives the outputs: the program's in its form, else the design's.
std::vector<std::string> settle_output_names(const Scenario& s) {
    if (program_form(s)) {
        return {plant_output::kNames.begin(), plant_output::kNames.end()};
    }
    return design_of(s).output_names;
}

// The tails of every run side by side: the time, then every output of each controller, under a
// line naming the columns (time wrap_floor_angle wrap_floor_position ...). tails holds
// [step][controller][output].
void write_tails(std::FILE* out, const Scenario& base, std::int32_t tail,
                 const std::vector<double>& tails) {
    const std::vector<std::string> names = settle_output_names(base);
    const double sample_time = design_of(base).sample_time;
    std::fprintf(out, "time");
    for (const Variant v : kVariants) {
        for (const std::string& output : names) {
            std::fprintf(out, " %s_%s", column_name(variant_name(v)).c_str(), output.c_str());
        }
    }
    std::fprintf(out, "\n");
    const std::size_t width = kVariants.size() * names.size();
    // The number of steps is recovered from the flat array, which must therefore hold whole steps
    // of every controller's outputs.
    const std::size_t length = tails.size() / width;
    for (std::size_t k = 0; k < length; ++k) {
        // Row k is step tail + k of the run, so the times continue the run's own clock and do not
        // restart at 0.
        std::fprintf(out, "%.*f", time_digits(sample_time),
                     static_cast<double>(tail + static_cast<std::int64_t>(k)) * sample_time);
        for (std::size_t i = 0; i < width; ++i) {
            std::fprintf(out, " %.9g", tails[k * width + i]);
        }
        std::fprintf(out, "\n");
    }
}

}  // namespace

// Each controller runs from its own copy of the base scenario, with only the controller changed.
// One simulation feeds the tail's figures through its callback, then the cycle search runs on the
// same scenario. The means divide by the tail's length, so the run must have at least one step
// from tail_start on.
std::vector<SettleRow> settle(const SettleOptions& options) {
    const std::int32_t steps = options.base.steps;
    const std::int32_t tail = tail_start(steps);
    const auto tail_length = static_cast<std::size_t>(steps - tail);
    const Design& design = design_of(options.base);
    const bool form = program_form(options.base);
    const std::size_t outputs = form ? Plant::kOutputs : design.plant.outputs;
    // The output the dither is timed on: the position in the program's form, else the first
    // judged output (none when nothing is judged).
    const std::ptrdiff_t dithered =
        form ? 1
             : (design.judged.empty() ? -1 : static_cast<std::ptrdiff_t>(design.judged[0].output));
    std::vector<SettleRow> rows;
    std::vector<double> tails;  // [step][controller][output]
    // The buffer is sized only when a file is wanted; the callback below tests whether it is empty
    // to know if it should store samples.
    if (options.tail != nullptr) {
        tails.resize(tail_length * kVariants.size() * outputs);
    }
    // Each controller's run, then its cycle search (at most about 6 steps a step of the run).
    const std::int64_t per_variant = 7 * static_cast<std::int64_t>(steps);
    Progress progress(options.progress, "settle",
                      per_variant * static_cast<std::int64_t>(kVariants.size()));
    progress.watch(options.watch);
    for (std::size_t n = 0; n < kVariants.size(); ++n) {
        progress.label(variant_name(kVariants[n]));
        // What this controller has reported so far, by the simulation and the cycle search
        // together; the top-up at the end of the loop needs it.
        std::int64_t counted = 0;
        const auto count = [&](std::int64_t work) {
            counted += work;
            progress.advance(work);
        };
        SettleRow row;
        row.variant = kVariants[n];
        row.outputs = outputs;
        Scenario s = options.base;
        s.controller = row.variant;
        std::vector<double> samples;
        samples.reserve(tail_length);
        std::array<double, kMaxSensors> sums{};
        row.verdict = simulate(s, false, [&](const auto& r) {
            // The constant serves as a bit mask, which needs it to be one less than a power of
            // two. With 1023, for example, this would hold at k = 1023, 2047 and so on, reporting
            // 1024 steps each time. It comes before the tail test so that the early steps are
            // counted too.
            if ((r.k & kProgressEvery) == kProgressEvery) {
                count(kProgressEvery + 1);
            }
            if (r.k < tail) {
                return;
            }
            // The layout is step, then controller, then output, which lets write_tails print each
            // line from one stretch of the array. With 5 controllers and 3 outputs, controller 1
            // at the tail's step 2 would start at (2 x 5 + 1) x 3 = 33.
            const std::size_t at =
                (static_cast<std::size_t>(r.k - tail) * kVariants.size() + n) * outputs;
            for (std::size_t c = 0; c < outputs; ++c) {
                row.tail[c].add(r.y[c]);
                sums[c] += r.y[c];
                if (!tails.empty()) {
                    tails[at + c] = r.y[c];
                }
            }
            if (dithered >= 0) {
                samples.push_back(r.y[static_cast<std::size_t>(dithered)]);
            }
        });
        for (std::size_t c = 0; c < outputs; ++c) {
            // Divides by the tail's full length and not by a count of samples, so the mean holds
            // only if the callback ran for every step of the tail.
            row.mean[c] = sums[c] / static_cast<double>(tail_length);
        }
        row.mean_position = form ? row.mean[1] : 0.0;
        // Must follow the means, since the crossings are taken about this output's mean.
        if (dithered >= 0) {
            row.dither_period = dither_period(samples, row.mean[static_cast<std::size_t>(dithered)],
                                              design.sample_time);
        }
        row.settled = row.verdict.kept;
        for (std::size_t c = 0; c < outputs; ++c) {
            // The same band applies to every output, whatever its unit: a spread of 4e-7 passes
            // and one of 2e-6 does not. A NaN difference fails the comparison, so it counts as not
            // settled.
            row.settled = row.settled && row.tail[c].max - row.tail[c].min <= kSettledBand;
        }
        // A run that went non-finite is lost, and its repeating NaN state is no limit cycle.
        const auto same = [](const auto& a, const auto& b) { return same_loop_state(a, b); };
        // The search works on the loop itself and not on the recorded samples, because equal
        // outputs do not prove that the whole state repeats. It is given the run's number of steps
        // as its limit and reports its work through the same count.
        const Cycle cycle =
            row.verdict.not_finite_from >= 0
                ? Cycle{}
                : with_loop(s, [&](const auto& l) { return find_cycle(l, steps, same, count); });
        row.cycle_period = cycle.period;
        row.cycle_start = cycle.start;
        rows.push_back(row);
        // Fills up this controller's share so that the next one starts at its own: with 32000 of
        // 70000 counted, it adds 38000. If the work went past the estimate, 0 is added, never a
        // negative amount.
        count(per_variant > counted ? per_variant - counted : 0);
    }
    // Written only after the last run, since each line holds a sample from every controller.
    if (options.tail != nullptr) {
        write_tails(options.tail, options.base, tail, tails);
    }
    return rows;
}

namespace {

// The widest a band's or the offset's "%f" form may be before the %g form takes over: columns
// of 9 and 10 that a few more digits may overflow, readably.
constexpr int kWidest = 12;

}  // namespace

namespace {

// A band's cell, or "not finite", in a column of `width` (at least 21).
void print_band(std::FILE* out, const Band& b, int width) {
    if (b.finite) {
        const std::string min = fixed_or_g(b.min, kWidest, 6);
        const std::string max = fixed_or_g(b.max, kWidest, 6);
        // The minimum takes 10 characters and the dots 2, so the maximum is padded to width - 12:
        // 9 characters in a column of 21. The other branch fills the same width, which keeps the
        // later columns in line.
        std::fprintf(out, " %10s..%-*s", min.c_str(), width - 12, max.c_str());
    } else {
        std::fprintf(out, " %10s%*s", "not finite", width - 10, "");
    }
}

// The ideal controller's row: the one every offset from the ideal loop is taken from.
const SettleRow* ideal_row(const std::vector<SettleRow>& rows) {
    for (const SettleRow& r : rows) {
        if (r.variant == Variant::ideal) {
            return &r;
        }
    }
    return nullptr;
}

// The mean of a judged output over the ideal controller's tail.
double ideal_mean(const std::vector<SettleRow>& rows, std::size_t output) {
    const SettleRow* ideal = ideal_row(rows);
    // Without an ideal row the mean is taken as 0, and an offset from it is then the output's own
    // mean.
    return ideal != nullptr ? ideal->mean[output] : 0.0;
}

// A design of another shape: a band per output; each judged output's tail mean less its target
// and less the ideal loop's; the dither of the first judged output, and the limit cycle.
void print_any_settle(std::FILE* out, const Scenario& base, const std::vector<SettleRow>& rows) {
    const Design& d = design_of(base);
    const std::vector<std::string>& names = d.output_names;
    const std::vector<JudgedOutput> judged = judged_in_output_order(d);
    const int digits = time_digits(d.sample_time);
    std::fprintf(out, "settle: ");
    print_scenario(out, base);
    std::fprintf(out,
                 "bands over the last %d steps; offsets: each judged output's mean less its "
                 "target, and less the ideal loop's mean\n",
                 base.steps - tail_start(base.steps));
    if (judged.empty()) {
        std::fprintf(out, "no output is judged: no offset, no dither\n");
    } else {
        std::fprintf(out, "dither: of %s\n", names[judged[0].output].c_str());
    }
    std::fprintf(out, "\n%-16s %-8s", "controller", "settled");
    std::vector<int> widths;
    for (const std::string& name : names) {
        const std::string heading = name + " band";
        // 21 is the least print_band can fill, and a longer heading widens its column. The widths
        // are kept by output index for the rows below.
        widths.push_back(std::max(21, static_cast<int>(heading.size())));
        std::fprintf(out, " %-*s", widths.back(), heading.c_str());
    }
    std::fprintf(out, " %9s %s\n", "dither", "limit cycle");
    for (const SettleRow& r : rows) {
        // "lost" means the verdict was not kept; "no" is a run that was kept but whose tail moved
        // more than the settled band.
        const char* settled = r.settled ? "yes" : (r.verdict.kept ? "no" : "lost");
        std::fprintf(out, "%-16s %-8s", variant_name(r.variant), settled);
        for (std::size_t c = 0; c < r.outputs; ++c) {
            print_band(out, r.tail[c], widths[c]);
        }
        if (r.dither_period > 0.0) {
            // The number's 7 characters and the " s" make up the 9 of the heading and of the dash.
            std::fprintf(out, " %7.*f s", digits, r.dither_period);
        } else {
            std::fprintf(out, " %9s", "-");
        }
        if (r.cycle_period > 0) {
            std::fprintf(out, " period %lld steps (%.*f s) from step %lld\n",
                         static_cast<long long>(r.cycle_period), digits,
                         static_cast<double>(r.cycle_period) * d.sample_time,
                         static_cast<long long>(r.cycle_start));
        } else {
            std::fprintf(out, " none\n");
        }
    }
    if (judged.empty()) {
        return;
    }
    std::fprintf(out, "\n%-16s", "offset");
    std::vector<int> columns;
    for (const JudgedOutput& j : judged) {
        // Each judged output gets two columns, and the rows below must give their values in this
        // same order: target first, then ideal.
        for (const char* from : {" - target", " - ideal"}) {
            const std::string heading = names[j.output] + from;
            columns.push_back(std::max(kWidest + 2, static_cast<int>(heading.size())));
            std::fprintf(out, " %*s", columns.back(), heading.c_str());
        }
    }
    std::fprintf(out, "\n");
    for (const SettleRow& r : rows) {
        std::fprintf(out, "%-16s", variant_name(r.variant));
        // Walks the widths in the order the headings stored them, starting again for each row.
        std::size_t column = 0;
        for (const JudgedOutput& j : judged) {
            const double mean = r.mean[j.output];
            for (const double from :
                 {judged_target(d, j, base.reference), ideal_mean(rows, j.output)}) {
                std::fprintf(out, " %*s", columns[column++],
                             fixed_or_g(mean - from, kWidest, 6).c_str());
            }
        }
        std::fprintf(out, "\n");
    }
}

}  // namespace

void print_settle(std::FILE* out, const Scenario& base, const std::vector<SettleRow>& rows) {
    if (!program_form(base)) {
        print_any_settle(out, base, rows);
        return;
    }
    std::fprintf(out, "settle: ");
    print_scenario(out, base);
    std::fprintf(out, "bands over the last %d steps; offset: mean position less the ideal loop's\n",
                 base.steps - tail_start(base.steps));
    print_units(out, base);
    std::fprintf(out, "\n");
    std::fprintf(out, "%-16s %-8s %-21s %-21s %-21s %10s %9s %s\n", "controller", "settled",
                 "angle band", "position band", "drive band", "offset", "dither", "limit cycle");
    double ideal_mean = 0.0;
    // The ideal mean is found in a pass of its own, so the offsets do not depend on where the
    // ideal row stands in the list.
    for (const SettleRow& r : rows) {
        if (r.variant == Variant::ideal) {
            ideal_mean = r.mean_position;
        }
    }
    for (const SettleRow& r : rows) {
        const char* settled = r.settled ? "yes" : (r.verdict.kept ? "no" : "lost");
        std::fprintf(out, "%-16s %-8s", variant_name(r.variant), settled);
        // The heading above has three fixed band columns, so the rows here must carry exactly the
        // program's outputs in that order.
        for (std::size_t c = 0; c < r.outputs; ++c) {
            const Band& b = r.tail[c];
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

namespace {

// "limit_cycle": {"period", "period_time", "start"}, or null when none.
void cycle_json(JsonWriter& w, const SettleRow& r, double sample_time) {
    w.key("limit_cycle");
    // The key is written in both cases, so a reader finds null and not a missing field when no
    // state repeated.
    if (r.cycle_period > 0) {
        w.begin_object();
        w.key("period").integer(r.cycle_period);
        w.key("period_time").number(static_cast<double>(r.cycle_period) * sample_time);
        w.key("start").integer(r.cycle_start);
        w.end_object();
    } else {
        w.null();
    }
}

// "ideal_loop": the ideal loop's poles and its rest point less each judged output's target.
void ideal_loop_json(JsonWriter& w, const Design& d, double reference) {
    // Worked out from the design and the reference alone, so it does not depend on how any of the
    // runs went.
    const IdealRest rest = ideal_rest(d, reference);
    w.key("ideal_loop").begin_object();
    w.key("poles").begin_array();
    for (const Eigenvalue& e : rest.poles) {
        w.begin_object();
        w.key("re").number(e.re);
        w.key("im").number(e.im);
        w.key("magnitude").number(e.magnitude);
        w.end_object();
    }
    w.end_array();
    w.key("rest_offset");
    if (rest.rest_offset) {
        w.begin_object();
        // The offsets are matched to outputs by position, so this list must have the same order
        // and length as the one ideal_rest filled them from.
        const std::vector<JudgedOutput> judged = judged_in_output_order(d);
        for (std::size_t i = 0; i < judged.size(); ++i) {
            w.key(d.output_names[judged[i].output]).number((*rest.rest_offset)[i]);
        }
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
}

}  // namespace

void print_settle_json(std::FILE* out, const DesignSource& design, const Scenario& base,
                       const std::vector<SettleRow>& rows) {
    const Design& d = design_of(base);
    const bool form = program_form(base);
    const std::vector<std::string> names = settle_output_names(base);
    const SettleRow* ideal = ideal_row(rows);
    const double ideal_position = ideal != nullptr ? ideal->mean_position : 0.0;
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
        for (std::size_t c = 0; c < r.outputs; ++c) {
            w.key(names[c]);
            band_json(w, r.tail[c]);
        }
        w.end_object();
        if (form) {
            w.key("mean_position").number(r.mean_position);
            w.key("offset").number(r.mean_position - ideal_position);
        } else {
            w.key("judged").begin_object();
            for (const JudgedOutput& j : judged_in_output_order(d)) {
                // With a mean of 0.203, a target of 0.2 and an ideal mean of 0.201, from_target is
                // 0.003 and from_ideal 0.002: the second leaves out the error that the ideal loop
                // has as well.
                const double target = judged_target(d, j, base.reference);
                w.key(names[j.output]).begin_object();
                w.key("mean").number(r.mean[j.output]);
                w.key("target").number(target);
                w.key("from_target").number(r.mean[j.output] - target);
                w.key("from_ideal").number(r.mean[j.output] - ideal_mean(rows, j.output));
                w.end_object();
            }
            w.end_object();
        }
        w.key("dither_period");
        // A period of 0 means fewer than two upward crossings, or no output to time, so it is
        // written as null and not as a measured time.
        r.dither_period > 0.0 ? w.number(r.dither_period) : w.null();
        cycle_json(w, r, d.sample_time);
        w.end_object();
    }
    w.end_array();
    ideal_loop_json(w, d, base.reference);
    w.end_object();
    w.finish();
}

}  // namespace study
