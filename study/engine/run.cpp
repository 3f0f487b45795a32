/*
 * Runs one scenario through simulate and folds each step's record, as it arrives, into a summary:
 * verdict, tail bands and counts. History lines, count rows and a flat in-memory record are
 * optional extras of the same pass, each switched on by a non-null pointer. The text and JSON
 * printers then take that summary together with the scenario that produced it, since output names
 * and the tail's length are worked out again from the scenario. Two further functions measure the
 * longest history line and count row by printing extreme values.
 */
#include "run.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>

#include "float_rules.h"
#include "json.h"
#include "loop_json.h"
#include "numbers.h"
#include "output_file.h"
#include "progress.h"

namespace study {

RunSummary run_scenario(const Scenario& scenario, std::FILE* history, std::FILE* counts,
                        bool progress, std::vector<double>* record) {
    // The summary gets the controller, its tables and the design up front because its counts are
    // updated during the simulation.
    RunSummary summary(scenario.controller, tables_of(scenario), scenario.design.get());
    const std::int32_t tail = tail_start(scenario.steps);
    Progress shown(progress, "run", scenario.steps);
    shown.label(variant_name(scenario.controller));
    const Rounding rounding = rounding_of(scenario.controller);
    const ControllerTables tables = tables_of(scenario);
    if (counts != nullptr) {
        write_count_header(counts);
    }
    summary.outputs = output_names(scenario).size();
    summary.verdict = simulate(scenario, false, [&](const auto& r) {
        if (history != nullptr) {
            write_history_line(history, r.t, r.y);
        }
        // The record is flat and is appended to, not cleared: each step adds its time and then its
        // outputs. With three outputs and an empty vector at the start, the nth step from zero
        // begins at index 4n.
        if (record != nullptr) {
            record->push_back(r.t);
            record->insert(record->end(), r.y.begin(), r.y.end());
        }
        using Record = std::decay_t<decltype(r)>;
        constexpr bool kProgramRecord = std::is_same_v<Record, loop::Record<q15>> ||
                                        std::is_same_v<Record, loop::Record<double>>;
        // Decided at compile time, so write_count_row is instantiated just for these two record
        // types. For another type no row is written, and counts holds the header alone.
        if constexpr (kProgramRecord) {
            if (counts != nullptr) {
                write_count_row(counts, r, tables, rounding);
            }
        }
        summary.counts.observe(r);
        // This works as a mask, so kProgressEvery has to be one less than a power of two: with
        // 1023 it would fire at k = 1023, 2047 and so on, advancing 1024 each time.
        if ((r.k & kProgressEvery) == kProgressEvery) {
            shown.advance(kProgressEvery + 1);
        }
        if (r.k >= tail) {
            for (std::size_t c = 0; c < r.y.size(); ++c) {
                summary.tail[c].add(r.y[c]);
            }
        }
    });
    return summary;
}

// The reference points into the design, so it must not be kept longer than the design lives.
const std::vector<std::string>& output_names(const Scenario& scenario) {
    return design_of(scenario).output_names;
}

namespace {

// The bytes `write` prints.
double printed_bytes(const std::function<void(std::FILE*)>& write) {
    return static_cast<double>(printed_text(write).size());
}

// The lowest finite double: in fixed notation it takes a minus sign and 309 digits before the
// point.
constexpr double kWidest = -std::numeric_limits<double>::max();

}  // namespace

double longest_history_line(std::int32_t steps) {
    return printed_bytes([steps](std::FILE* f) {
        loop::write_line(f, loop::kStepSize * steps, {kWidest, kWidest, kWidest});
    });
}

double longest_count_row(std::int32_t steps) {
    loop::Record<double> r;
    r.k = steps;
    r.t = loop::kStepSize * steps;
    r.s.fill(kWidest);
    r.state.fill(kWidest);
    r.command = kWidest;
    return printed_bytes([&r](std::FILE* f) {
        write_count_row(f, r, program_controller_tables(), Rounding::floor);
    });
}

void print_run(std::FILE* out, const Scenario& scenario, const RunSummary& summary) {
    std::fprintf(out, "run of %s: ", variant_name(scenario.controller));
    print_scenario(out, scenario);
    print_verdict(out, summary.verdict);
    std::fprintf(out, "\n");
    print_units(out, scenario);
    std::fprintf(out, "\ntail band, last %d steps\n", scenario.steps - tail_start(scenario.steps));
    const auto& names = output_names(scenario);
    // The names' column: 10 wide, or as wide as a longer name.
    int width = 10;
    // Widths are counted in bytes, so a 13-byte name widens the column to 13 for every row.
    for (const std::string& name : names) {
        width = std::max(width, static_cast<int>(name.size()));
    }
    for (std::size_t c = 0; c < summary.outputs; ++c) {
        const Band& b = summary.tail[c];
        if (b.finite) {
            std::fprintf(out, "%-*s %14s .. %s\n", width, names[c].c_str(),
                         fixed_or_g(b.min, 14, 6).c_str(), fixed_or_g(b.max, 14, 6).c_str());
        } else {
            std::fprintf(out, "%-*s %14s\n", width, names[c].c_str(), "not finite");
        }
    }
    std::fprintf(out, "\ncounts before narrowing to int16, full scale %.0f\n\n", loop::kFullScale);
    summary.counts.print(out);
}

// The limits are written even when finite is false, so a reader should check that flag before
// using them.
void band_json(JsonWriter& w, const Band& b) {
    w.begin_object();
    w.key("min").number(b.min);
    w.key("max").number(b.max);
    w.key("finite").boolean(b.finite);
    w.end_object();
}

void print_run_json(std::FILE* out, const DesignSource& design, const Scenario& scenario,
                    const RunSummary& summary) {
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("run");
    loop_json(w, design, scenario, true);
    w.key("controller").string(variant_name(scenario.controller));
    scenario_json(w, scenario);
    w.key("verdict");
    verdict_json(w, summary.verdict);
    w.key("tail").begin_object();
    w.key("steps").integer(scenario.steps - tail_start(scenario.steps));
    const auto& names = output_names(scenario);
    // The bands sit beside "steps" in the same object, keyed by output name and in the design's
    // order.
    for (std::size_t c = 0; c < summary.outputs; ++c) {
        w.key(names[c]);
        band_json(w, summary.tail[c]);
    }
    w.end_object();
    w.key("counts");
    summary.counts.json(w);
    w.end_object();
    w.finish();
}

}  // namespace study
