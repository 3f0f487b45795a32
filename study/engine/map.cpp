/*
 * Runs a grid of scenarios, two of whose values vary along the axes, under several controllers,
 * and reports how many trials of each cell were kept. Text becomes axes and controllers first; map
 * then uses lockstep lanes where they can take the scenario and falls back to map_scalar where
 * not. Both start from a zero-filled table and build cells through map_cell, so they share one
 * layout: controller v, then y index times grid plus x index. Threads claim work from atomic
 * counters and write separate cells, so the table needs no lock. The writers read that finished
 * table by the same index.
 */
#include "map.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "float_rules.h"
#include "json.h"
#include "judge.h"
#include "lockstep.h"
#include "loop_json.h"
#include "numbers.h"
#include "progress.h"

namespace study {

// A state axis also falls through to "reference" here, so callers holding a MapAxis must use the
// overload that takes it, which knows the state's own name.
const char* axis_key(Axis axis) {
    switch (axis) {
        case Axis::angle:
            return "angle";
        case Axis::position:
            return "position";
        case Axis::rate:
            return "rate";
        case Axis::velocity:
            return "velocity";
        case Axis::reference:
        case Axis::state:  // named by the design: axis_key(const MapAxis&)
            break;
    }
    return "reference";
}

const char* axis_name(Axis axis) {
    return axis == Axis::rate ? "angle rate" : axis_key(axis);
}

// The grid has grid - 1 intervals, so both ends are grid points; grid must be at least 2 or the
// divisor is zero. With -0.6 to 1.8 on 201 points the spacing is 2.4 / 200 = 0.012, and index 50
// lands on 0.
double axis_value(const MapAxis& axis, int grid, int index) {
    return axis.from + (axis.to - axis.from) * index / (grid - 1);
}

// Finite ends are not enough: -1e308 to 1e308 has a difference beyond the largest double, so the
// width is infinite.
bool axis_finite(const MapAxis& axis, int grid) {
    if (!std::isfinite((axis.to - axis.from) / (grid - 1))) {
        return false;
    }
    // The width can be finite while a point is not, because axis_value multiplies before it
    // divides. From 0 to 1e308 on 201 points the width is 5e305, yet index 2 forms 2e308, which
    // overflows.
    for (int i = 0; i < grid; ++i) {
        if (!std::isfinite(axis_value(axis, grid, i))) {
            return false;
        }
    }
    return true;
}

// The name is a borrowed pointer into the design's strings. A state axis parsed leniently has not
// been given one, so it must be parsed again with the design before its key or name is used.
const char* axis_key(const MapAxis& a) {
    return a.axis == Axis::state ? a.name : axis_key(a.axis);
}

const char* axis_name(const MapAxis& a) {
    return a.axis == Axis::state ? a.name : axis_name(a.axis);
}

// Overwrites one value and leaves the rest of the scenario alone. For a state axis, a.state is the
// index parse_axis found among the design's state names.
void set_axis(Scenario& scenario, const MapAxis& a, double value) {
    switch (a.axis) {
        case Axis::state:
            scenario.initial[a.state] = value;
            return;
        case Axis::angle:
            scenario.initial[plant_state::angle] = value;
            return;
        case Axis::position:
            scenario.initial[plant_state::position] = value;
            return;
        case Axis::rate:
            scenario.initial[plant_state::angle_rate] = value;
            return;
        case Axis::velocity:
            scenario.initial[plant_state::velocity] = value;
            return;
        case Axis::reference:
            break;
    }
    scenario.reference = value;
}

// Tied to the default axes: the answer is a column's angle only in a map whose x axis is still
// kMapX.
double map_angle(int grid, int j) {
    return axis_value(kMapX, grid, j);
}

double map_rate(int grid, int i) {
    return axis_value(kMapY, grid, i);
}

// Both factors become doubles before they are multiplied, so the number of runs cannot overflow an
// integer.
double MapResult::kept_fraction(std::size_t v) const {
    return static_cast<double>(kept_runs(v)) /
           (static_cast<double>(kept[v].size()) * static_cast<double>(trials));
}

// Counts the cells where no trial was lost. For three cells with 3, 2 and 0 kept of 3 trials this
// gives 1, while kept_runs gives 5 and kept_fraction 5/9. With one trial the two counts agree.
std::int64_t MapResult::kept_cells(std::size_t v) const {
    std::int64_t n = 0;
    for (const std::uint8_t k : kept[v]) {
        n += k == trials ? 1 : 0;
    }
    return n;
}

std::int64_t MapResult::kept_runs(std::size_t v) const {
    std::int64_t n = 0;
    for (const std::uint8_t k : kept[v]) {
        n += k;
    }
    return n;
}

namespace {

// Cell i of the map for one controller: y index i / grid, x index i % grid.
Scenario map_cell(const MapOptions& options, Variant v, std::size_t i) {
    const auto grid = static_cast<std::size_t>(options.grid);
    Scenario s = options.base;
    // x varies fastest. With the default axes and grid 201, cell 203 has x index 2 and y index 1:
    // angle -0.576 and rate -19.725. If both axes named the same value, y would win, being set
    // last.
    set_axis(s, options.x, axis_value(options.x, options.grid, static_cast<int>(i % grid)));
    set_axis(s, options.y, axis_value(options.y, options.grid, static_cast<int>(i / grid)));
    s.controller = v;
    return s;
}

// Each cell starts at 0, which reads as lost, so a map stopped early needs no further marking. The
// table gets its full size here, before threads start, because they hold references into it.
MapResult empty_result(const MapOptions& options) {
    MapResult result;
    result.grid = options.grid;
    result.x = options.x;
    result.y = options.y;
    result.variants = options.variants;
    result.trials = options.trials;
    const auto cells =
        static_cast<std::size_t>(options.grid) * static_cast<std::size_t>(options.grid);
    result.kept.assign(result.variants.size(), std::vector<std::uint8_t>(cells, 0));
    return result;
}

// The map's cells of one controller as lockstep cells; counts the steps its runs took, and
// reports the cells done to the progress line a batch at a time.
class MapCells : public Cells {
public:
    MapCells(const MapOptions& options, Variant v, std::vector<std::uint8_t>& kept,
             Progress& progress, CellCounter& counter)
        : options_(options), variant_(v), kept_(kept), progress_(progress), counter_(counter) {}
    // A copy would carry unreported_ along and report those cells a second time from its
    // destructor.
    MapCells(const MapCells&) = delete;
    MapCells& operator=(const MapCells&) = delete;
    // Reports the last partial batch, fewer than 64 cells, so the progress total still comes out
    // right when the cells do not divide evenly.
    ~MapCells() override { progress_.advance(unreported_); }
    [[nodiscard]] Scenario scenario(std::size_t i) const override {
        return map_cell(options_, variant_, i);
    }
    // Threads share kept_ but each has its own MapCells. Writing without a lock relies on an index
    // being finished by one thread only; different bytes of the vector are then separate memory.
    void finish(std::size_t i, const RunEnd& end) override {
        kept_[i] = end.verdict.kept ? 1 : 0;
        steps_ += end.steps;
        if (++unreported_ == kBatch) {
            progress_.advance(unreported_);
            unreported_ = 0;
            // Asked to stop: no lane claims another cell.
            if (options_.watch != nullptr && options_.watch->stopping()) {
                // Moving the counter to its end makes the cells look used up for every thread
                // sharing it. This ends one controller only; the next has its own counter and runs
                // until some thread fills a batch there. Relaxed order suffices because the store
                // publishes no other data.
                counter_.next.store(counter_.count, std::memory_order_relaxed);
            }
        }
    }
    [[nodiscard]] std::int64_t steps() const { return steps_; }

private:
    // Cells between two reports, and so also between two checks for a stop: a larger batch touches
    // the shared progress less often but reacts to a stop later.
    static constexpr std::int64_t kBatch = 64;
    const MapOptions& options_;
    Variant variant_;
    std::vector<std::uint8_t>& kept_;
    Progress& progress_;
    CellCounter& counter_;
    std::int64_t steps_ = 0;
    std::int64_t unreported_ = 0;
};

// Runs work on options.threads threads, the calling one among them.
template <class Work>
void run_threads(const MapOptions& options, const Work& work) {
    // Starts at 1 because the caller is a worker too, so 0 or 1 threads both mean no extra thread.
    // Each thread gets its own copy of work; the callers' lambdas capture by reference, so the
    // copies still share one state.
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < options.threads; ++t) {
        workers.emplace_back(work);
    }
    work();
    // Joining before the return keeps the captured locals alive as long as a worker uses them, and
    // makes the workers' writes visible to the caller without further locking.
    for (std::thread& t : workers) {
        t.join();
    }
}

}  // namespace

// "name:from:to": the axis, or the reason it is not one. NAME is one of the program's axes, or
// with `design` (a design not of the program's shape) one of its states or the reference.
// `lenient` (while the options are parsed, before the design is known) takes any name.
std::string parse_axis(const std::string& text, MapAxis& axis, const Design* design, bool lenient) {
    std::stringstream in(text);
    std::string name;
    std::string from;
    std::string to;
    std::string rest;
    // The last read takes all that remains, so a fourth part shows up as a colon inside it:
    // "angle:0:1:2" leaves "1:2" and is refused. "angle:0:" fails too, as nothing is left to read.
    // On a refusal further down the axis may already be partly changed, so use it only when the
    // returned reason is empty.
    if (!std::getline(in, name, ':') || !std::getline(in, from, ':') || !std::getline(in, to) ||
        to.find(':') != std::string::npos) {
        return "not NAME:FROM:TO: " + text;
    }
    bool known = false;
    if (design != nullptr) {
        const auto& names = design->state_names;
        std::string listed;
        // The loop runs on after a match because it also builds the list of names for the error
        // message.
        for (std::size_t i = 0; i < names.size(); ++i) {
            listed += names[i] + ", ";
            if (name == names[i]) {
                axis.axis = Axis::state;
                axis.state = i;
                // Points into the design's own string, so the design must stay alive and its names
                // unchanged while the axis is in use.
                axis.name = names[i].c_str();
                known = true;
            }
        }
        // Tested after the states, so the word always means the reference, even in a design that
        // has a state of that name.
        if (name == "reference") {
            axis.axis = Axis::reference;
            known = true;
        }
        if (!known) {
            return "not an axis: " + name + " (" + listed + "or reference)";
        }
    } else {
        // kAxes leaves out Axis::state, whose key would also read "reference" and would match that
        // name wrongly.
        for (const Axis a : kAxes) {
            if (name == axis_key(a)) {
                axis.axis = a;
                known = true;
            }
        }
        // Lower-case letters, digits and underscores pass, so "theta_2" is let through and "Theta"
        // is not. The axis's state index and name are left untouched here.
        if (!known && lenient && !name.empty() &&
            std::all_of(name.begin(), name.end(), [](char ch) {
                return (ch >= 'a' && ch <= 'z') || ch == '_' || (ch >= '0' && ch <= '9');
            })) {
            // Perhaps a design's state: checked again once the design is known.
            axis.axis = Axis::state;
            known = true;
        }
        if (!known) {
            return "not an axis: " + name + " (angle, position, rate, velocity or reference)";
        }
    }
    // The pairs hold pointers so that one loop can write into the axis itself. FROM is parsed
    // first, so its error is the one reported when both are bad.
    for (const auto& [value, target] : {std::pair(&from, &axis.from), std::pair(&to, &axis.to)}) {
        if (std::string why = parse_real(*value, *target); !why.empty()) {
            return why;
        }
    }
    // Strictly below: equal ends would give each grid point the same value. A NaN end would
    // compare false and be refused as well.
    return axis.from < axis.to ? std::string() : "FROM must be below TO: " + text;
}

// "name,name,...": the controllers, or the reason.
std::string parse_controllers(const std::string& text, std::vector<Variant>& variants) {
    variants.clear();
    std::stringstream in(text);
    for (std::string name; std::getline(in, name, ',');) {
        bool known = false;
        for (const Variant v : kVariants) {
            if (name == variant_name(v)) {
                known = true;
                // A repeated controller would run the whole grid again and add a second column and
                // row of the same name.
                for (const Variant seen : variants) {
                    if (seen == v) {
                        return "named twice: " + name;
                    }
                }
                variants.push_back(v);
            }
        }
        if (!known) {
            return "not a controller: " + name +
                   " (wrap/floor, wrap/nearest, saturate/floor, saturate/nearest or ideal)";
        }
    }
    // Splitting on commas drops an empty last piece, so "ideal," yields just "ideal" and the
    // trailing comma has to be checked here. Empty text yields no controllers, and testing that
    // first keeps back() from being called on an empty string.
    return variants.empty() || text.back() == ',' ? "not a list of controllers: " + text
                                                  : std::string();
}

// Works on the axes' text, not on parsed axes; what it fills in has the NAME:FROM:TO form
// parse_axis reads. An axis that was given is left as it stands.
void default_map_axes(const Design* named, bool x_given, bool y_given, std::string& x,
                      std::string& y) {
    if (named == nullptr) {
        return;
    }
    // The first two states that the other axis does not take.
    const auto& names = named->state_names;
    const auto name_of = [](const std::string& axis) { return axis.substr(0, axis.find(':')); };
    // With states p, q and r and neither axis given, x becomes "p:-1:1" and y "q:-1:1"; with y
    // given as "p:0:2", x becomes "q:-1:1". A design with a single state runs out of names and the
    // other axis gets the reference.
    const auto first_but = [&](const std::string& taken) {
        for (const std::string& n : names) {
            if (n != taken) {
                return n + ":-1:1";
            }
        }
        return std::string("reference:-1:1");
    };
    if (!x_given) {
        x = first_but(y_given ? name_of(y) : std::string());
    }
    // Must follow the choice of x, since y avoids whatever name x ended up with.
    if (!y_given) {
        y = first_but(name_of(x));
    }
}

MapResult map(const MapOptions& options) {
    // MapCells stores just 1 or 0 for a cell, so several trials per cell need the scalar path,
    // which adds them up.
    if (!lanes_step(options.base) || options.trials > 1) {
        return map_scalar(options);
    }
    const Design* design = options.base.design.get();
    MapResult result = empty_result(options);
    const std::size_t cells = result.kept.empty() ? 0 : result.kept[0].size();
    // Progress advances per cell and controller here, not per row: 201 x 201 cells under three
    // controllers make 121203 runs.
    const std::size_t runs = cells * result.variants.size();
    // The share of the runs done, shown as the scalar map shows its rows'.
    Progress progress(options.progress, "map", static_cast<std::int64_t>(runs),
                      " of " + std::to_string(options.grid) + " rows");
    progress.watch(options.watch);
    // One counter per controller, shared by all threads. They are held by pointer because an
    // atomic counter cannot be moved when a vector grows.
    std::vector<std::unique_ptr<CellCounter>> counters;
    for (std::size_t v = 0; v < result.variants.size(); ++v) {
        counters.push_back(std::make_unique<CellCounter>(cells));
    }
    std::atomic<std::int64_t> steps{0};
    std::atomic<unsigned> threads{0};
    // Each thread runs its lanes on every controller in turn, sharing each one's cells.
    const auto work = [&] {
        ++threads;
        std::int64_t my_steps = 0;
        for (std::size_t v = 0; v < result.variants.size(); ++v) {
            // Made anew for each controller, so its destructor reports the leftover cells before
            // the thread goes on. Threads do not wait for each other between controllers: one may
            // start the next while another still finishes runs of the last.
            MapCells c(options, result.variants[v], result.kept[v], progress, *counters[v]);
            run_lockstep(result.variants[v], design, *counters[v], c);
            my_steps += c.steps();
        }
        // Added once per thread, so the shared atomic is not contended at every cell.
        steps += my_steps;
    };
    run_threads(options, work);
    result.steps = steps;
    result.threads = threads;
    return result;
}

MapResult map_scalar(const MapOptions& options) {
    MapResult result = empty_result(options);
    Progress progress(options.progress, "map", options.grid,
                      " of " + std::to_string(options.grid) + " rows");
    progress.watch(options.watch);
    std::atomic<int> next_row{0};
    std::atomic<std::int64_t> steps{0};
    std::atomic<unsigned> threads{0};
    const auto work = [&] {
        ++threads;
        std::int64_t my_steps = 0;
        // The increment returns the old value, so no two threads get the same row; a thread ends
        // when its number reaches grid.
        for (int i = next_row++; i < options.grid; i = next_row++) {
            // Checked after a row is claimed and before it runs, so that row stays at zero and
            // reads as lost. A row already begun is completed.
            if (options.watch != nullptr && options.watch->stopping()) {
                break;
            }
            for (int j = 0; j < options.grid; ++j) {
                const std::size_t cell =
                    static_cast<std::size_t>(i) * static_cast<std::size_t>(options.grid) +
                    static_cast<std::size_t>(j);
                for (std::size_t v = 0; v < result.variants.size(); ++v) {
                    // Built once per cell and controller; the trials below change nothing but the
                    // trial number, with the base's seed kept.
                    Scenario s = map_cell(options, result.variants[v], cell);
                    int kept = 0;
                    for (int t = 0; t < options.trials; ++t) {
                        s.trial = static_cast<std::uint64_t>(t);
                        // Holds the index of the last record plus one, since k counts from zero: a
                        // last k of 4999 means 5000 steps. It is reset for each trial so that one
                        // run's steps are not counted for another.
                        std::int32_t ran = 0;
                        const Verdict verdict =
                            simulate(s, true, [&](const auto& r) { ran = r.k + 1; });
                        my_steps += ran;
                        kept += verdict.kept ? 1 : 0;
                    }
                    // The byte limits the trials to kMapTrialsLimit: a count of 256 would be
                    // stored as 0.
                    result.kept[v][cell] = static_cast<std::uint8_t>(kept);
                }
            }
            progress.advance(1);
        }
        steps += my_steps;
    };
    run_threads(options, work);
    result.steps = steps;
    result.threads = threads;
    return result;
}

// Takes the slowest controller, so an estimate built on it leans to the long side. An empty list
// gives 0.
double measured_step_seconds(const std::shared_ptr<const Design>& design,
                             std::span<const Variant> variants) {
    double slowest = 0.0;
    for (const Variant v : variants) {
        Scenario s;
        s.steps = 5000;
        s.controller = v;
        s.design = design;
        // Every lane busy, four rounds of lanes of shorter runs.
        const std::vector<Scenario> batch(4 * lockstep_lanes(), s);
        // The step count handed over is every run's full 5000 steps, so the figure holds only if
        // the runs are kept to the end. With 8 lanes that would be 32 runs and 160000 steps.
        slowest =
            std::max(slowest, seconds_per_step(static_cast<double>(batch.size()) * s.steps,
                                               [&] { static_cast<void>(judge_batch(batch)); }));
    }
    return slowest;
}

double measured_step_seconds(const MapOptions& options) {
    return measured_step_seconds(options.base.design, options.variants);
}

namespace {

// The axis's column in the data file: "angle", "angle_rate", ..., "reference".
std::string axis_column(const MapAxis& axis) {
    return column_name(axis_name(axis));
}

}  // namespace

// Lines follow the table's order, x fastest, and the controllers' columns keep the order of
// result.variants, which is also the order of result.kept.
void write_map(std::FILE* out, const MapResult& result) {
    // A header of column names: the two axes, then each controller's kept (1) or lost (0).
    std::fprintf(out, "%s %s", axis_column(result.x).c_str(), axis_column(result.y).c_str());
    for (const Variant v : result.variants) {
        std::fprintf(out, " %s", column_name(variant_name(v)).c_str());
    }
    std::fprintf(out, "\n");
    for (int i = 0; i < result.grid; ++i) {
        for (int j = 0; j < result.grid; ++j) {
            const std::size_t cell =
                static_cast<std::size_t>(i) * static_cast<std::size_t>(result.grid) +
                static_cast<std::size_t>(j);
            std::fprintf(out, "%.6f %.6f", axis_value(result.x, result.grid, j),
                         axis_value(result.y, result.grid, i));
            for (const auto& kept : result.kept) {
                // One trial prints a plain 0 or 1; with more, 2 kept of 3 prints as 0.666667, so
                // the column's format depends on the trials.
                if (result.trials == 1) {
                    std::fprintf(out, " %d", kept[cell]);
                } else {
                    std::fprintf(out, " %.6g", kept[cell] / static_cast<double>(result.trials));
                }
            }
            std::fprintf(out, "\n");
        }
        // A blank line closes each block of constant y, letting a reader tell the grid's rows
        // apart.
        std::fprintf(out, "\n");
    }
}

void print_map(std::FILE* out, const MapOptions& options, const MapResult& result) {
    // When an axis sets the reference, the base's value is overwritten in each cell, so printing
    // it as the map's reference would mislead.
    const bool by_reference = result.x.axis == Axis::reference || result.y.axis == Axis::reference;
    std::fprintf(out, "map: ");
    if (by_reference) {
        std::fprintf(out, "%d x %d scenarios, ", result.grid, result.grid);
    } else {
        std::fprintf(out, "reference %g, %d x %d initial states, ", options.base.reference,
                     result.grid, result.grid);
    }
    for (const MapAxis& a : {result.x, result.y}) {
        std::fprintf(out, "%s %g..%g, ", axis_name(a), a.from, a.to);
    }
    std::fprintf(out, "%d steps each\n", options.base.steps);
    if (result.trials > 1) {
        std::fprintf(out,
                     "%d trials of seed %llu each cell: kept, the share of all the runs kept; in "
                     "every trial, the\nshare of the cells kept in all of theirs\n",
                     result.trials, static_cast<unsigned long long>(options.base.seed));
    }
    print_units(out, options.base);
    std::fprintf(out, "\n");
    if (result.trials == 1) {
        std::fprintf(out, "%-16s %8s\n", "controller", "kept");
    } else {
        std::fprintf(out, "%-16s %8s %16s\n", "controller", "kept", "in every trial");
    }
    for (std::size_t v = 0; v < result.variants.size(); ++v) {
        std::fprintf(out, "%-16s %7.2f%%", variant_name(result.variants[v]),
                     100.0 * result.kept_fraction(v));
        // The two percentages answer different questions: the first counts runs, the second cells
        // that lost none. The second can never be the larger, as a cell with some trials lost
        // still adds to the first.
        if (result.trials > 1) {
            const double every = static_cast<double>(result.kept_cells(v)) /
                                 static_cast<double>(result.kept[v].size());
            std::fprintf(out, " %15.2f%%", 100.0 * every);
        }
        std::fprintf(out, "\n");
    }
}

void print_map_json(std::FILE* out, const DesignSource& design, const MapOptions& options,
                    const MapResult& result) {
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("map");
    // Passing false leaves the overflow and rounding null here, because the rows below each name
    // their own controller.
    loop_json(w, design, options.base, false);
    scenario_json(w, options.base);
    w.key("grid").integer(result.grid);
    for (const auto& [name, a] : {std::pair("x", result.x), std::pair("y", result.y)}) {
        w.key(name).begin_object();
        w.key("axis").string(axis_key(a));
        w.key("from").number(a.from);
        w.key("to").number(a.to);
        w.end_object();
    }
    // Widened before multiplying: from a grid of 46341 the square no longer fits a 32-bit int.
    w.key("cells").integer(static_cast<std::int64_t>(result.grid) * result.grid);
    w.key("rows").begin_array();
    for (std::size_t v = 0; v < result.variants.size(); ++v) {
        w.begin_object();
        controller_json(w, result.variants[v]);
        w.key("kept_cells").integer(result.kept_cells(v));
        w.key("kept_percent").number(100.0 * result.kept_fraction(v));
        // These keys are absent from a map of one trial, so a reader of the JSON must treat them
        // as optional.
        if (result.trials > 1) {
            const std::int64_t runs =
                static_cast<std::int64_t>(result.kept[v].size()) * result.trials;
            // The share is taken over runs, not cells, and is the same ratio as kept_percent but
            // as a fraction; the pair written after it is the low and high end of its interval.
            const KeptShare k = kept_share(result.kept_runs(v), runs);
            w.key("trials").integer(result.trials);
            w.key("kept_runs").integer(k.kept);
            w.key("runs").integer(runs);
            w.key("share_kept").number(k.share);
            w.key("share_kept_wilson95").begin_array();
            w.number(k.low).number(k.high).end_array();
        }
        w.end_object();
    }
    w.end_array();
    // The total over all controllers and trials, counting steps actually run, so runs that end
    // early make it smaller than runs times steps.
    w.key("loop_steps").integer(result.steps);
    w.end_object();
    w.finish();
}

}  // namespace study
