// margin: the largest reference, and the largest initial angle, that each controller still
// keeps, and what happens just past them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "count_log.h"
#include "judge.h"

namespace study {

class JsonWriter;
struct DesignSource;

// On a grid of 1e-4 (value = n / 10000), found by stepping from the given value by 0.01 (up
// while it is kept, down when the given value is lost) to the limit and then bisecting between
// the last kept and the first lost step. Either way the answer is the largest kept value of the
// edge found: the value is kept and the value 1e-4 above it is lost.
struct MarginResult {
    bool searched_down = false;  // the given value is lost: the search went down from it
    bool lost_at_start = false;  // lost at the given value and, searched down, to the limit
    bool beyond = false;         // kept all the way up to the limit
    double value = 0.0;          // the largest kept value
    double lost = 0.0;           // value + 1e-4: lost
    // The run at `lost`: its first count beyond int16 (step and channel; -1 when none)
    // and the step it was lost at (-1 when only its end was out of band).
    std::int32_t first_wrap = -1;
    Count first_wrap_channel = Count::sensor_angle;
    LostBy lost_by = LostBy::none;
    std::int32_t lost_step = -1;
    std::int64_t runs = 0;  // the runs judged, the one past the edge included
};
struct MarginRow {
    Variant variant{};
    MarginResult reference;
    MarginResult angle;
};
// The search's limits, either way: references in -10..10, angles in -4..4 (the angle sensor's
// full range); a given value beyond them is searched from the limit.
inline constexpr double kReferenceLimit = 10.0;
inline constexpr double kAngleLimit = 4.0;

// The sweep written with --output: references 0.5 to 2.0 in steps of 0.005.
inline constexpr double kSweepFrom = 0.5;
inline constexpr double kSweepStep = 0.005;
inline constexpr int kSweepPoints = 301;

struct MarginOptions {
    Scenario base;
    std::FILE* sweep = nullptr;  // peak angle count against reference, every variant
    bool progress = false;       // a progress line on stderr
    unsigned threads = 1;        // the searches (and the sweep's references) run in parallel
};
[[nodiscard]] std::vector<MarginRow> margin(const MarginOptions& options);
// The search for the scenario's controller and one quantity (reference or initial angle).
// Without down_when_lost a lost given value ends the search: lost_at_start, nothing searched.
// Where the lockstep lanes step the scenario, the values it may judge next are judged together
// in them (the next steps, the next levels of the bisection); the answer is the one-at-a-time
// search's, search_margin_scalar, on the scalar loop: the reference it is tested against.
[[nodiscard]] MarginResult search_margin(const Scenario& scenario, bool by_reference,
                                         bool down_when_lost = true);
[[nodiscard]] MarginResult search_margin_scalar(const Scenario& scenario, bool by_reference,
                                                bool down_when_lost = true);
// The most runs a search can judge, the run past the edge included, for an estimate of the work
// before it is done: the walk from the given value to either limit (down, after the values
// above it judged in the first `width`), then the bisection of a step of 0.01, `width` values
// at a time. Without `width`, search_margin's own.
[[nodiscard]] std::int64_t search_runs_bound(const Scenario& scenario, bool by_reference,
                                             bool down_when_lost, std::size_t width);
[[nodiscard]] std::int64_t search_runs_bound(const Scenario& scenario, bool by_reference,
                                             bool down_when_lost = true);
// The most runs margin(options) can make, each of options.base.steps at most: every search of
// every controller, and the sweep when it is written.
[[nodiscard]] std::int64_t margin_runs_bound(const MarginOptions& options);
// The work margin(options) may do: its runs and loop steps at most, and the seconds they would
// take here on options.threads threads at the rates measured on short kept runs of the program's
// scenario on the base's design (the searches' in lockstep lanes, the sweep's one run at a time).
struct MarginWork {
    std::int64_t runs = 0;
    double steps = 0.0;
    double seconds = 0.0;
    double search_step_seconds = 0.0;
    double sweep_step_seconds = 0.0;  // 0 without the sweep
    unsigned threads = 1;             // the threads the estimate divides the work among
};
[[nodiscard]] MarginWork margin_work(const MarginOptions& options);
void print_margin(std::FILE* out, const Scenario& base, const std::vector<MarginRow>& rows);
// One search as JSON: {"from" (the value searched from), "direction" ("up", "down"), "outcome"
// ("edge", "beyond": kept up to the limit, "none": lost at once or down to the limit), "limit"
// (the search's, -limit searching down), "kept", "lost", "first_beyond_int16": {"step",
// "channel"}, "lost_by", "lost_step"}: kept null for "none", and everything after it null but
// at an edge.
void margin_json(JsonWriter& w, const MarginResult& result, double from, double limit);
// The same figures as JSON, with the design they were run on.
void print_margin_json(std::FILE* out, const DesignSource& design, const Scenario& base,
                       const std::vector<MarginRow>& rows);

}  // namespace study
