#include "margin.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>

#include "design.h"
#include "float_rules.h"
#include "json.h"
#include "lockstep.h"
#include "loop_json.h"
#include "map.h"
#include "numbers.h"
#include "parallel.h"
#include "progress.h"
#include "run.h"

namespace study {

namespace {

// A step of the walk, 0.01, on the grid n / 10000.
constexpr std::int64_t kStride = 100;

// The levels of the bisection judged together in `width` values: as many whole levels as they
// hold (2^levels - 1 midpoints).
std::size_t bisection_levels(std::size_t width) {
    std::size_t levels = 1;
    while (((std::size_t{2} << levels) - 1) <= width) {
        ++levels;
    }
    return levels;
}

// The search on the grid n / 10000, written once for any number of probes judged at a time:
// kept_of(ns) judges the values ns[i] / 10000 together. Every probe the one-at-a-time search would
// judge next is among them (the next steps of the walk, the next levels of the bisection), and the
// walk through their verdicts is that search's own, so the answer is the same for any `width`.
// The quantity's value in the scenario, within its limits: where a search starts.
double start_of(const Scenario& scenario, const MarginQuantity& q) {
    return std::clamp(q.by_reference ? scenario.reference : scenario.initial[q.state], -q.limit,
                      q.limit);
}

template <class KeptOf>
MarginResult search_on_grid(const Scenario& scenario, const MarginQuantity& q, bool down_when_lost,
                            std::size_t width, KeptOf&& kept_of) {
    const double limit_value = q.limit;
    const double start = start_of(scenario, q);
    const std::int64_t limit = std::llround(limit_value * 1e4);
    width = std::max<std::size_t>(width, 1);
    std::vector<std::int64_t> probes;
    std::int64_t runs = 0;
    const auto judged = [&](const std::vector<std::int64_t>& ns) {
        runs += static_cast<std::int64_t>(ns.size());
        return kept_of(std::span<const std::int64_t>(ns));
    };
    // The walk from `from` in steps of 0.01 towards `to` (either way), up to `width` values, the
    // given value first when there is one.
    const auto walk = [&](std::optional<std::int64_t> first, std::int64_t from, std::int64_t to) {
        probes.clear();
        if (first) {
            probes.push_back(*first);
        }
        for (std::int64_t n = from; probes.size() < width && n != to;) {
            n = to > n ? std::min(n + kStride, to) : std::max(n - kStride, to);
            probes.push_back(n);
        }
        return judged(probes);
    };
    MarginResult result;
    // lo kept, hi lost, once the edge is found.
    std::int64_t lo = std::llround(start * 1e4);
    std::int64_t hi = lo;
    std::vector<char> kept = walk(lo, lo, limit);
    std::size_t next = 1;  // the verdict of the next probe, in `kept`
    if (kept[0]) {
        while (true) {
            if (hi >= limit) {
                result.beyond = true;
                result.value = static_cast<double>(limit) / 10000.0;
                result.runs = runs;
                return result;
            }
            if (next == kept.size()) {
                kept = walk(std::nullopt, hi, limit);
                next = 0;
            }
            hi = probes[next];
            if (!kept[next++]) {
                break;
            }
            lo = hi;
        }
    } else if (!down_when_lost) {
        result.lost_at_start = true;
        result.runs = runs;
        return result;
    } else {
        result.searched_down = true;
        while (true) {
            if (lo <= -limit) {
                result.lost_at_start = true;
                result.value = static_cast<double>(-limit) / 10000.0;
                result.runs = runs;
                return result;
            }
            if (next == kept.size() || probes[next] > lo) {  // the first batch's steps went up
                kept = walk(std::nullopt, lo, -limit);
                next = 0;
            }
            lo = probes[next];
            if (kept[next++]) {
                break;
            }
            hi = lo;
        }
    }
    // Bisection, the midpoints of the next levels judged together.
    const std::size_t levels = bisection_levels(width);
    const auto midpoints = [&](auto&& self, std::int64_t a, std::int64_t b, std::size_t depth) {
        if (depth == 0 || b - a <= 1) {
            return;
        }
        const std::int64_t mid = a + (b - a) / 2;
        probes.push_back(mid);
        self(self, a, mid, depth - 1);
        self(self, mid, b, depth - 1);
    };
    while (hi - lo > 1) {
        probes.clear();
        midpoints(midpoints, lo, hi, levels);
        kept = judged(probes);
        for (std::size_t level = 0; level < levels && hi - lo > 1; ++level) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            const auto at = std::find(probes.begin(), probes.end(), mid);
            (kept[static_cast<std::size_t>(at - probes.begin())] ? lo : hi) = mid;
        }
    }
    result.value = static_cast<double>(lo) / 10000.0;
    result.lost = static_cast<double>(hi) / 10000.0;
    result.runs = runs;
    return result;
}

// The scenario with value n / 10000 as its reference or its initial state. Values on that grid
// are each the double nearest their four-decimal form, so a printed answer read back is the very
// value searched.
Scenario at_grid(const Scenario& scenario, const MarginQuantity& q, std::int64_t n) {
    Scenario s = scenario;
    const double x = static_cast<double>(n) / 10000.0;
    (q.by_reference ? s.reference : s.initial[q.state]) = x;
    return s;
}

// What the run just past the edge shows: its first count beyond int16 and how it was lost.
MarginResult with_run_past(const Scenario& scenario, const MarginQuantity& q, MarginResult result) {
    if (result.beyond || result.lost_at_start) {
        return result;
    }
    const RunSummary past =
        run_scenario(at_grid(scenario, q, std::llround(result.lost * 1e4)), nullptr);
    result.first_wrap = past.counts.first_beyond();
    result.first_wrap_channel = past.counts.first_beyond_channel();
    if (result.first_wrap >= 0) {
        result.first_wrap_name = past.counts.channel_name(past.counts.first_beyond_index());
    }
    result.lost_by = past.verdict.by;
    result.lost_step = past.verdict.step;
    ++result.runs;
    return result;
}

}  // namespace

MarginQuantity state_quantity(const Scenario& scenario, std::size_t state) {
    MarginQuantity q{false, state, kAngleLimit, -1};
    if (is_program_angle(scenario, state)) {
        return q;
    }
    const Design& d = design_of(scenario);
    const PlantTables& p = d.plant;
    double most = 0.0;
    for (std::size_t c = 0; c < p.outputs; ++c) {
        const double read = std::fabs(p.c[c * p.states + state]);
        if (read > most) {
            most = read;
            q.sensor = static_cast<int>(c);
        }
    }
    q.limit = q.sensor >= 0
                  ? kStateLimitSensorRanges * d.sensor_range[static_cast<std::size_t>(q.sensor)]
                  : kUnsensedStateLimit;
    return q;
}

MarginQuantity program_quantity(bool by_reference) {
    return by_reference ? kReferenceQuantity : MarginQuantity{false, 0, kAngleLimit, -1};
}

bool is_program_angle(const Scenario& scenario, std::size_t state) {
    return state == 0 && (!scenario.design || has_program_form(*scenario.design));
}

MarginResult search_margin(const Scenario& scenario, const MarginQuantity& q, bool down_when_lost) {
    const std::size_t width = lanes_step(scenario) ? lockstep_lanes() : 1;
    std::vector<Scenario> batch;
    const auto kept_of = [&](std::span<const std::int64_t> ns) {
        batch.clear();
        for (const std::int64_t n : ns) {
            batch.push_back(at_grid(scenario, q, n));
        }
        std::vector<char> kept;
        for (const RunEnd& end : judge_batch(batch)) {
            kept.push_back(end.verdict.kept ? 1 : 0);
        }
        return kept;
    };
    return with_run_past(scenario, q, search_on_grid(scenario, q, down_when_lost, width, kept_of));
}

MarginResult search_margin_scalar(const Scenario& scenario, const MarginQuantity& q,
                                  bool down_when_lost) {
    const auto kept_of = [&](std::span<const std::int64_t> ns) {
        std::vector<char> kept;
        for (const std::int64_t n : ns) {
            kept.push_back(judge(at_grid(scenario, q, n)).kept ? 1 : 0);
        }
        return kept;
    };
    return with_run_past(scenario, q, search_on_grid(scenario, q, down_when_lost, 1, kept_of));
}

MarginResult search_margin_trials(const Scenario& scenario, const MarginQuantity& q,
                                  std::int64_t trials, bool half) {
    const auto kept_of = [&](std::span<const std::int64_t> ns) {
        std::vector<char> kept;
        for (const std::int64_t n : ns) {
            Scenario s = at_grid(scenario, q, n);
            std::int64_t count = 0;
            for (std::int64_t t = 0; t < trials; ++t) {
                s.trial = static_cast<std::uint64_t>(t);
                count += judge(s).kept ? 1 : 0;
            }
            kept.push_back((half ? 2 * count >= trials : count == trials) ? 1 : 0);
        }
        return kept;
    };
    const MarginResult found = search_on_grid(scenario, q, true, 1, kept_of);
    // The run past the edge shown is its first trial lost there.
    Scenario past = scenario;
    if (!found.beyond && !found.lost_at_start) {
        Scenario s = at_grid(scenario, q, std::llround(found.lost * 1e4));
        for (std::int64_t t = 0; t < trials; ++t) {
            s.trial = static_cast<std::uint64_t>(t);
            if (!judge(s).kept) {
                past.trial = s.trial;
                break;
            }
        }
    }
    MarginResult r = with_run_past(past, q, found);
    r.runs = r.runs * trials;
    return r;
}

MarginResult search_margin(const Scenario& scenario, bool by_reference, bool down_when_lost) {
    return search_margin(scenario, program_quantity(by_reference), down_when_lost);
}

MarginResult search_margin_scalar(const Scenario& scenario, bool by_reference,
                                  bool down_when_lost) {
    return search_margin_scalar(scenario, program_quantity(by_reference), down_when_lost);
}

std::int64_t search_runs_bound(const Scenario& scenario, const MarginQuantity& q,
                               bool down_when_lost, std::size_t width) {
    const double start = start_of(scenario, q);
    const std::int64_t limit = std::llround(q.limit * 1e4);
    const std::int64_t from = std::llround(start * 1e4);
    width = std::max<std::size_t>(width, 1);
    const auto strides = [](std::int64_t distance) { return (distance + kStride - 1) / kStride; };
    // Kept where it starts: the given value, then the walk up to the limit. Lost: the given
    // value, the rest of the first batch above it, then the walk down to the limit.
    const std::int64_t up = 1 + strides(limit - from);
    const std::int64_t ahead = std::min(static_cast<std::int64_t>(width) - 1, up - 1);
    const std::int64_t down = down_when_lost ? 1 + ahead + strides(from + limit) : up;
    // The bisection halves a stride down to 1 (7 times for 100), `levels` of it a batch.
    std::int64_t halvings = 0;
    for (std::int64_t gap = kStride; gap > 1; gap = (gap + 1) / 2) {
        ++halvings;
    }
    const auto levels = static_cast<std::int64_t>(bisection_levels(width));
    const std::int64_t batches = (halvings + levels - 1) / levels;
    const std::int64_t bisection = batches * ((std::int64_t{1} << levels) - 1);
    return std::max(up, down) + bisection + 1;  // and the run past the edge
}

std::int64_t search_runs_bound(const Scenario& scenario, const MarginQuantity& q,
                               bool down_when_lost) {
    return search_runs_bound(scenario, q, down_when_lost,
                             lanes_step(scenario) ? lockstep_lanes() : 1);
}

std::int64_t search_runs_bound(const Scenario& scenario, bool by_reference, bool down_when_lost,
                               std::size_t width) {
    return search_runs_bound(scenario, program_quantity(by_reference), down_when_lost, width);
}

std::int64_t search_runs_bound(const Scenario& scenario, bool by_reference, bool down_when_lost) {
    return search_runs_bound(scenario, program_quantity(by_reference), down_when_lost);
}

std::int64_t margin_runs_bound(const MarginOptions& options) {
    std::int64_t runs = 0;
    const MarginQuantity state = state_quantity(options.base, options.state);
    for (const Variant v : kVariants) {
        Scenario s = options.base;
        s.controller = v;
        const std::int64_t searches =
            search_runs_bound(s, kReferenceQuantity) + search_runs_bound(s, state);
        // With trials: the every-trial and the half searches, one run at a time, each value
        // over every trial, and the trials of the scenario itself.
        runs += options.trials == 1 ? searches : 2 * searches * options.trials + options.trials;
    }
    const auto sweep = static_cast<std::int64_t>(kSweepPoints * kVariants.size());
    return runs + (options.sweep != nullptr ? sweep : 0);
}

namespace {

// The peak |count| of the first sensor (the program's angle) in the scenario's run: what the
// sweep records of each reference.
double peak_first_count(const Scenario& s) {
    double peak = 0.0;
    static_cast<void>(simulate(
        s, true, [&](const auto& r) { peak = std::max(peak, std::fabs(std::trunc(r.q[0]))); }));
    return peak;
}

}  // namespace

MarginWork margin_work(const MarginOptions& options) {
    MarginWork w;
    w.runs = margin_runs_bound(options);
    w.steps = static_cast<double>(w.runs) * options.base.steps;
    w.search_step_seconds = measured_step_seconds(options.base.design, kVariants);
    const auto sweep_runs = options.sweep != nullptr ? kSweepPoints * kVariants.size() : 0;
    for (std::size_t v = 0; v < kVariants.size() && sweep_runs > 0; ++v) {
        Scenario s;
        s.steps = 20000;
        s.controller = kVariants[v];
        s.design = options.base.design;
        w.sweep_step_seconds =
            std::max(w.sweep_step_seconds,
                     seconds_per_step(s.steps, [&] { static_cast<void>(peak_first_count(s)); }));
    }
    // The ten searches, then the sweep's references, shared out to the threads.
    w.threads = std::max(1U, std::min({options.threads, available_cores(),
                                       static_cast<unsigned>(2 * kVariants.size())}));
    const double sweep_steps = static_cast<double>(sweep_runs) * options.base.steps;
    w.seconds =
        ((w.steps - sweep_steps) * w.search_step_seconds + sweep_steps * w.sweep_step_seconds) /
        w.threads;
    return w;
}

namespace {

// The peak |count| of the first sensor of each controller against the reference, the references
// shared out to the threads.
void write_sweep(std::FILE* out, const Scenario& base, unsigned threads, Progress& progress) {
    std::vector<std::array<double, kVariants.size()>> peaks(kSweepPoints);
    progress.label("sweep");
    parallel_for(peaks.size(), threads, [&](std::size_t n) {
        for (std::size_t v = 0; v < kVariants.size(); ++v) {
            Scenario s = base;
            s.controller = kVariants[v];
            s.reference = kSweepFrom + static_cast<double>(n) * kSweepStep;
            peaks[n][v] = peak_first_count(s);
        }
        progress.advance(1);
    });
    std::fprintf(out, "reference");
    const std::string first = column_name(output_names(base)[0]);
    for (const Variant v : kVariants) {
        std::fprintf(out, " %s_peak_%s_count", column_name(variant_name(v)).c_str(), first.c_str());
    }
    std::fprintf(out, "\n");
    for (int n = 0; n < kSweepPoints; ++n) {
        std::fprintf(out, "%.3f", kSweepFrom + n * kSweepStep);
        for (const double peak : peaks[static_cast<std::size_t>(n)]) {
            std::fprintf(out, " %.0f", peak);
        }
        std::fprintf(out, "\n");
    }
}

// The widest the value's "%.4f" form may be before the %g form takes over: a column of 9 that
// a few more digits may overflow, readably.
constexpr int kWidest = 12;

// The widths of a search's columns: the value's and the first wrap's. The program's are 9 and
// 14; a name longer than any of the program's own (its state angle_rate, its channel sensor
// position) widens its column to the name, so the program's tables keep every byte.
struct CellWidths {
    int value = 9;
    int wrap = 14;
};
constexpr std::size_t kProgramLongestState = 10;    // angle_rate
constexpr std::size_t kProgramLongestChannel = 15;  // sensor position
// The wrap's step before its channel: up to 10000000 steps, and a space.
constexpr int kWrapStepWidth = 9;

// The value, then for the run 1e-4 above it the first wrap and the step it was lost at.
void print_margin_cell(std::FILE* out, const MarginResult& r, double limit, CellWidths widths) {
    if (r.lost_at_start || r.beyond) {
        char text[32];
        std::snprintf(text, sizeof text, "beyond %g", limit);
        std::fprintf(out, "  %*s %-*s %-8s", widths.value, r.beyond ? text : "none", widths.wrap,
                     "-", "-");
        return;
    }
    const std::string wrap =
        r.first_wrap >= 0 ? std::to_string(r.first_wrap) + " " + r.first_wrap_name : "none";
    char lost[24] = "at end";
    if (r.lost_step >= 0) {
        std::snprintf(lost, sizeof lost, "%d", r.lost_step);
    }
    std::fprintf(out, "  %*s %-*s %-8s", widths.value, fixed_or_g(r.value, kWidest, 4).c_str(),
                 widths.wrap, wrap.c_str(), lost);
}

// Work units for the progress line: a search costs about as much as eight of the sweep's
// references.
constexpr std::int64_t kSearchWork = 8;

// The name of the scenario's plant state `state`.
const std::string& state_name(const Scenario& s, std::size_t state) {
    return design_of(s).state_names[state];
}

}  // namespace

std::vector<MarginRow> margin(const MarginOptions& options) {
    // Each row's variant is set here, once: the row's two searches run on different threads
    // and write only their own halves.
    std::vector<MarginRow> rows(kVariants.size());
    for (std::size_t v = 0; v < rows.size(); ++v) {
        rows[v].variant = kVariants[v];
    }
    const bool trials = options.trials > 1;
    const std::size_t searches = (trials ? 4 : 2) * kVariants.size();
    Progress progress(options.progress, "margin",
                      kSearchWork * static_cast<std::int64_t>(searches) +
                          (options.sweep != nullptr ? kSweepPoints : 0));
    progress.watch(options.watch);
    const MarginQuantity state = state_quantity(options.base, options.state);
    const std::string& name = state_name(options.base, options.state);
    // Task 2v searches variant v's reference, task 2v + 1 its initial state; with trials,
    // tasks 2V + 2v and 2V + 2v + 1 the same where half the trials are kept.
    parallel_for(searches, options.threads, [&](std::size_t task) {
        const std::size_t v = (task / 2) % kVariants.size();
        const bool by_reference = task % 2 == 0;
        const bool half = task >= 2 * kVariants.size();
        progress.label(std::string(variant_name(kVariants[v])) + " " +
                       (by_reference ? std::string("reference") : name));
        Scenario s = options.base;
        s.controller = kVariants[v];
        const MarginQuantity& q = by_reference ? kReferenceQuantity : state;
        MarginRow& row = rows[v];
        if (!trials) {
            (by_reference ? row.reference : row.angle) = search_margin(s, q);
        } else if (!half) {
            (by_reference ? row.reference : row.angle) =
                search_margin_trials(s, q, options.trials, false);
        } else {
            (by_reference ? row.reference_half : row.angle_half) =
                search_margin_trials(s, q, options.trials, true);
        }
        progress.advance(kSearchWork);
    });
    if (trials) {
        parallel_for(rows.size(), options.threads, [&](std::size_t v) {
            Scenario s = options.base;
            s.controller = kVariants[v];
            std::int64_t kept = 0;
            for (std::int64_t t = 0; t < options.trials; ++t) {
                s.trial = static_cast<std::uint64_t>(t);
                kept += judge(s).kept ? 1 : 0;
            }
            rows[v].at_scenario = kept_share(kept, options.trials);
        });
    }
    if (options.sweep != nullptr) {
        write_sweep(options.sweep, options.base, options.threads, progress);
    }
    return rows;
}

namespace {

// With trials: the share of the trials kept at the scenario itself (its 95% Wilson interval),
// and the largest values that keep at least half of them.
void print_trials(std::FILE* out, const MarginOptions& options, const std::vector<MarginRow>& rows,
                  const std::string& name, double state_limit, CellWidths reference_widths,
                  CellWidths state_widths) {
    std::fprintf(out,
                 "\n%lld trials of seed %llu each value (the table above: kept in every trial); "
                 "kept at the scenario\nitself, share and 95%% Wilson interval; then the largest "
                 "values kept in at least half the trials\n",
                 static_cast<long long>(options.trials),
                 static_cast<unsigned long long>(options.base.seed));
    std::fprintf(out, "%-16s  %6s %-15s  %*s %-*s %-8s  %*s %-*s %-8s\n", "controller", "kept",
                 "interval", reference_widths.value, "reference", reference_widths.wrap,
                 "first wrap", "lost at", state_widths.value, name.c_str(), state_widths.wrap,
                 "first wrap", "lost at");
    for (const MarginRow& r : rows) {
        const KeptShare& k = r.at_scenario;
        char interval[32];
        std::snprintf(interval, sizeof interval, "%.3f..%.3f", k.low, k.high);
        std::fprintf(out, "%-16s  %6.3f %-15s", variant_name(r.variant), k.share, interval);
        print_margin_cell(out, r.reference_half, kReferenceLimit, reference_widths);
        print_margin_cell(out, r.angle_half, state_limit, state_widths);
        std::fprintf(out, "\n");
    }
}

bool programs_values(const Scenario& base) {
    return base.reference == loop::kReference && base.initial[plant_state::angle] == 0.0;
}

}  // namespace

void print_margin(std::FILE* out, const MarginOptions& options,
                  const std::vector<MarginRow>& rows) {
    const Scenario& base = options.base;
    const bool program_angle = is_program_angle(base, options.state);
    const MarginQuantity state = state_quantity(base, options.state);
    const std::string& name = state_name(base, options.state);
    std::fprintf(out, "margin: ");
    print_scenario(out, base);
    bool down = false;
    for (const MarginRow& r : rows) {
        down = down || r.reference.searched_down || r.angle.searched_down;
    }
    if (program_angle && programs_values(base) && !down) {
        std::fprintf(out,
                     "largest value still kept, to 1e-4 (stepping up by 0.01 from the program's "
                     "value, then bisecting);\nin the run 1e-4 above it: the step and channel of "
                     "the first count (a sensor's or the controller's)\nbeyond int16, and the step "
                     "the loop was lost at\n");
    } else {
        std::fprintf(
            out,
            "largest value still kept, to 1e-4 (stepping by 0.01 from the given value, up "
            "where it is kept\nand down where it is lost, then bisecting); in the run 1e-4 "
            "above it: the step and channel\nof the first count (a sensor's or the "
            "controller's) beyond int16, and the step the loop was lost at\n");
    }
    if (!program_angle) {
        std::fprintf(out, "the initial %s searched within -%g..%g: ", name.c_str(), state.limit,
                     state.limit);
        if (state.sensor >= 0) {
            const auto c = static_cast<std::size_t>(state.sensor);
            std::fprintf(out, "%g x the range of sensor %s, %g\n", kStateLimitSensorRanges,
                         output_names(base)[c].c_str(), state.limit / kStateLimitSensorRanges);
        } else {
            std::fprintf(out, "no output reads it\n");
        }
    }
    print_units(out, base);
    std::fprintf(out, "\n");
    CellWidths reference_widths;
    std::size_t longest_channel = 0;
    for (const MarginRow& r : rows) {
        for (const MarginResult* m : {&r.reference, &r.angle}) {
            longest_channel = std::max(longest_channel, m->first_wrap_name.size());
        }
    }
    if (longest_channel > kProgramLongestChannel) {
        reference_widths.wrap = kWrapStepWidth + static_cast<int>(longest_channel);
    }
    CellWidths state_widths = reference_widths;
    if (name.size() > kProgramLongestState) {
        state_widths.value = static_cast<int>(name.size());
    }
    std::fprintf(out, "%-16s  %*s %-*s %-8s  %*s %-*s %-8s\n", "controller", reference_widths.value,
                 "reference", reference_widths.wrap, "first wrap", "lost at", state_widths.value,
                 name.c_str(), state_widths.wrap, "first wrap", "lost at");
    for (const MarginRow& r : rows) {
        std::fprintf(out, "%-16s", variant_name(r.variant));
        print_margin_cell(out, r.reference, kReferenceLimit, reference_widths);
        print_margin_cell(out, r.angle, state.limit, state_widths);
        std::fprintf(out, "\n");
    }
    if (options.trials > 1) {
        print_trials(out, options, rows, name, state.limit, reference_widths, state_widths);
    }
    if (!down) {
        return;
    }
    std::fprintf(out, "\nsearched down, the given value being lost:\n");
    for (const MarginRow& r : rows) {
        for (const bool by_reference : {true, false}) {
            const MarginResult& m = by_reference ? r.reference : r.angle;
            if (!m.searched_down) {
                continue;
            }
            const double limit = by_reference ? kReferenceLimit : state.limit;
            std::fprintf(out, "  %s %s", variant_name(r.variant),
                         by_reference ? "reference" : name.c_str());
            if (m.lost_at_start) {
                std::fprintf(out, ": none kept down to %g", -limit);
            }
            std::fprintf(out, "\n");
        }
    }
}

void margin_json(JsonWriter& w, const MarginResult& r, double from, double limit,
                 const char* state) {
    w.begin_object();
    if (state != nullptr) {
        w.key("state").string(state);
    }
    w.key("from").number(from);
    w.key("direction").string(r.searched_down ? "down" : "up");
    w.key("outcome").string(r.beyond ? "beyond" : (r.lost_at_start ? "none" : "edge"));
    w.key("limit").number(r.searched_down ? -limit : limit);
    const bool edge = !r.beyond && !r.lost_at_start;
    if (edge) {
        w.key("kept").number(r.value);
        w.key("lost").number(r.lost);
        w.key("first_beyond_int16");
        if (r.first_wrap >= 0) {
            w.begin_object();
            w.key("step").integer(r.first_wrap);
            w.key("channel").string(r.first_wrap_name);
            w.end_object();
        } else {
            w.null();
        }
        w.key("lost_by").string(lost_by_key(r.lost_by));
        w.key("lost_step");
        r.lost_step >= 0 ? w.integer(r.lost_step) : w.null();
    } else {
        w.key("kept");
        r.beyond ? w.number(r.value) : w.null();
        w.key("lost").null();
        w.key("first_beyond_int16").null();
        w.key("lost_by").null();
        w.key("lost_step").null();
    }
    w.end_object();
}

void print_margin_json(std::FILE* out, const DesignSource& design, const MarginOptions& options,
                       const std::vector<MarginRow>& rows) {
    const Scenario& base = options.base;
    const MarginQuantity state = state_quantity(base, options.state);
    const char* name =
        is_program_angle(base, options.state) ? nullptr : state_name(base, options.state).c_str();
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("margin");
    loop_json(w, design, base, false);
    scenario_json(w, base);
    w.key("resolution").number(1e-4);
    w.key("stride").number(0.01);
    w.key("rows").begin_array();
    for (const MarginRow& r : rows) {
        w.begin_object();
        controller_json(w, r.variant);
        w.key("reference");
        margin_json(w, r.reference, start_of(base, kReferenceQuantity), kReferenceLimit);
        w.key("angle");
        margin_json(w, r.angle, start_of(base, state), state.limit, name);
        if (options.trials > 1) {
            w.key("trials").integer(options.trials);
            w.key("kept_at_scenario").integer(r.at_scenario.kept);
            w.key("share_kept").number(r.at_scenario.share);
            w.key("share_kept_wilson95").begin_array();
            w.number(r.at_scenario.low).number(r.at_scenario.high).end_array();
            w.key("reference_half");
            margin_json(w, r.reference_half, start_of(base, kReferenceQuantity), kReferenceLimit);
            w.key("angle_half");
            margin_json(w, r.angle_half, start_of(base, state), state.limit, name);
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
    w.finish();
}

}  // namespace study
