// margin: the largest reference, and the largest initial value of a plant state (the program's
// angle), that each controller still keeps, and what happens just past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "count_log.h"
#include "judge.h"
#include "progress.h"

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
    // and the step it was lost at (-1 when only its end was out of band). The channel as the
    // run's count log names it; as a Count only in the program's shape.
    std::int32_t first_wrap = -1;
    Count first_wrap_channel = Count::sensor_angle;
    std::string first_wrap_name;
    LostBy lost_by = LostBy::none;
    std::int32_t lost_step = -1;
    std::int64_t runs = 0;  // the runs judged, the one past the edge included
};
struct MarginRow {
    Variant variant{};
    MarginResult reference;
    MarginResult angle;  // the initial state's search: the angle's, for the program
    // With trials > 1 (MarginOptions): reference and angle are kept where every trial is; these
    // where at least half are (the value past which the share first drops below one half), and
    // the share kept at the scenario itself.
    MarginResult reference_half;
    MarginResult angle_half;
    KeptShare at_scenario;
};
// The search's limits, either way: references in -10..10, angles in -4..4 (the angle sensor's
// full range); a given value beyond them is searched from the limit.
inline constexpr double kReferenceLimit = 10.0;
inline constexpr double kAngleLimit = 4.0;
// Another state's initial value is searched within 4 x the range of the sensor that reads it
// most (the first such output: the largest |C[c][state]|), or within 4 where no output reads it.
inline constexpr double kStateLimitSensorRanges = 4.0;
inline constexpr double kUnsensedStateLimit = 4.0;

// What a search varies: the reference, or the initial value of one of the plant's states, and
// the limit it is searched within either way.
struct MarginQuantity {
    bool by_reference = true;
    std::size_t state = 0;  // the state, when not by_reference
    double limit = kReferenceLimit;
    // The output whose sensor's range sets a state's limit; -1 for the reference, the program's
    // angle, and a state no output reads.
    int sensor = -1;
};
inline constexpr MarginQuantity kReferenceQuantity{};
// The initial value of the scenario's plant state `state` (below its design's states): the
// program's angle search for state 0 of the program and of designs of its form, else the limit
// above.
[[nodiscard]] MarginQuantity state_quantity(const Scenario& scenario, std::size_t state);
// The program's two quantities: the reference, or the initial angle within kAngleLimit.
[[nodiscard]] MarginQuantity program_quantity(bool by_reference);
// Whether the state search is the program's angle search, shown and written as it always was:
// state 0 of the program or of a design of its form.
[[nodiscard]] bool is_program_angle(const Scenario& scenario, std::size_t state);

// The sweep written with --output: references 0.5 to 2.0 in steps of 0.005.
inline constexpr double kSweepFrom = 0.5;
inline constexpr double kSweepStep = 0.005;
inline constexpr int kSweepPoints = 301;

struct MarginOptions {
    Scenario base;
    std::size_t state = 0;       // the plant state whose initial value is searched
    std::FILE* sweep = nullptr;  // peak count of the first sensor against reference, every variant
    bool progress = false;       // a progress line on stderr
    ProgressWatch* watch = nullptr;  // also counts the work done here (null: nowhere)
    unsigned threads = 1;            // the searches (and the sweep's references) run in parallel
    // Each value judged over this many trials (the base's seed, trials 0..trials-1: independent
    // noise streams of a design's seeded effects).
    std::int64_t trials = 1;
};
[[nodiscard]] std::vector<MarginRow> margin(const MarginOptions& options);
// The search for the scenario's controller and one quantity (reference or initial angle).
// Without down_when_lost a lost given value ends the search: lost_at_start, nothing searched.
// Where the lockstep lanes step the scenario, the values it may judge next are judged together
// in them (the next steps, the next levels of the bisection); the answer is the one-at-a-time
// search's, search_margin_scalar, on the scalar loop: the reference it is tested against.
[[nodiscard]] MarginResult search_margin(const Scenario& scenario, const MarginQuantity& quantity,
                                         bool down_when_lost = true);
[[nodiscard]] MarginResult search_margin_scalar(const Scenario& scenario,
                                                const MarginQuantity& quantity,
                                                bool down_when_lost = true);
// Each value judged over `trials` trials of the scenario's seed (trials 0..trials-1, one at a
// time on the scalar loop): kept where every trial is kept, or with `half`, where at least half
// of them are. The run past the edge shown is its first trial lost there.
[[nodiscard]] MarginResult search_margin_trials(const Scenario& scenario,
                                                const MarginQuantity& quantity, std::int64_t trials,
                                                bool half);
// The same for the program's two quantities (program_quantity).
[[nodiscard]] MarginResult search_margin(const Scenario& scenario, bool by_reference,
                                         bool down_when_lost = true);
[[nodiscard]] MarginResult search_margin_scalar(const Scenario& scenario, bool by_reference,
                                                bool down_when_lost = true);
// The most runs a search can judge, the run past the edge included, for an estimate of the work
// before it is done: the walk from the given value to either limit (down, after the values
// above it judged in the first `width`), then the bisection of a step of 0.01, `width` values
// at a time. Without `width`, search_margin's own.
[[nodiscard]] std::int64_t search_runs_bound(const Scenario& scenario,
                                             const MarginQuantity& quantity, bool down_when_lost,
                                             std::size_t width);
[[nodiscard]] std::int64_t search_runs_bound(const Scenario& scenario,
                                             const MarginQuantity& quantity,
                                             bool down_when_lost = true);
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
// The table of margin(options)'s rows: its state search's column is named after the state.
void print_margin(std::FILE* out, const MarginOptions& options, const std::vector<MarginRow>& rows);
// One search as JSON: {"from" (the value searched from), "direction" ("up", "down"), "outcome"
// ("edge", "beyond": kept up to the limit, "none": lost at once or down to the limit), "limit"
// (the search's, -limit searching down), "kept", "lost", "first_beyond_int16": {"step",
// "channel"}, "lost_by", "lost_step"}: kept null for "none", and everything after it null but
// at an edge. With `state`, a "state" key first: the name of the state searched.
void margin_json(JsonWriter& w, const MarginResult& result, double from, double limit,
                 const char* state = nullptr);
// The same figures as JSON, with the design they were run on: each row's "angle" is the state
// search, with "state" (its name) where it is not the program's angle search.
void print_margin_json(std::FILE* out, const DesignSource& design, const MarginOptions& options,
                       const std::vector<MarginRow>& rows);

}  // namespace study
