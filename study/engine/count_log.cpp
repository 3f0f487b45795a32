/*
 * Measures how large the loop's counts grow against int16, and logs them step by step as CSV. A
 * fixed-point record holds its states and commands already narrowed, so their wide values are
 * computed again in int64 from the states and sensor counts the step began with; a floating-point
 * record is used as it stands. The observe overloads pass every value to note, which gathers peaks
 * and overflows for print and json to read after the run. Names and figures share one index, in
 * the order sensors, states, commands.
 */
#include "count_log.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "float_rules.h"
#include "json.h"
#include "numbers.h"

namespace study {

namespace {

// Beyond int16 after truncation toward zero, or not finite.
bool beyond_int16(double q) {
    // Truncation gives the limits their shape: -32768.9 becomes -32768 and 32767.9 becomes 32767,
    // which both fit. A NaN fails both comparisons, so the negated form counts it as beyond;
    // testing for the outside directly would miss it.
    return !(q > -32769.0 && q < 32768.0);
}

// Drops 15 fraction bits. The floor case shifts alone and goes toward minus infinity; otherwise
// half a unit is added first. 49152, which is 1.5, gives 1 by floor and 2 to nearest; -16384,
// which is -0.5, gives -1 and 0.
std::int64_t wide_shift(std::int64_t a, Rounding rounding) {
    return rounding == Rounding::floor ? a >> 15 : (a + (std::int64_t{1} << 14)) >> 15;
}

// Row i on its scale as the fixed-point update computes it before narrowing: the controllers'
// exact row sum, the shift, the scale product and the shift again, all far inside int64:
// |sum| <= (k + p) x 2^30 < 2^35, and the shifted sum (< 2^20) times a scale (< 2^31) < 2^51.
template <class X, class U>
std::int64_t wide_row(const ControllerTables& t, std::size_t i, const X& x, const U& u,
                      std::int64_t scale, Rounding rounding) {
    // The two shifts cannot be merged into one by 30 bits, since the first drops bits before the
    // scale is applied. With floor, a sum of 65536 and a scale of 49152 go to 2, then 98304, then
    // 3.
    return wide_shift(wide_shift(row_sum(t, i, x, u), rounding) * scale, rounding);
}

// Indexed by the value of Count, so the order here must follow the enum. It is also the column
// order of the CSV log, which write_count_row has to match.
constexpr std::array<const char*, kCountChannels> kCountName = {
    "sensor angle", "sensor position", "sensor drive", "state 0",
    "state 1",      "state 2",         "state 3",      "command"};

// Turns a state's index into its Count, so the observers need not assume that the enum's values
// are adjacent.
constexpr std::array<Count, Controller::kStates> kStateCount = {Count::state_0, Count::state_1,
                                                                Count::state_2, Count::state_3};
constexpr std::array<Count, Plant::kOutputs> kSensorCount = {
    Count::sensor_angle, Count::sensor_position, Count::sensor_drive};

}  // namespace

// Two columns a name, the wide count before the narrowed one: "sensor angle" becomes
// sensor_angle_wide and sensor_angle. With step and time that makes 18 columns, and both forms of
// write_count_row must fill them all.
void write_count_header(std::FILE* out) {
    std::fprintf(out, "step,time");
    for (const char* name : kCountName) {
        std::string column(name);
        std::replace(column.begin(), column.end(), ' ', '_');
        std::fprintf(out, ",%s_wide,%s", column.c_str(), column.c_str());
    }
    std::fprintf(out, "\n");
}

// Writes the sensors from the record, where their wide values are kept, and the states and the
// command from rows computed again with the given tables and rounding. Those two must be the ones
// the run used, or the wide columns will not belong to the narrowed ones.
void write_count_row(std::FILE* out, const loop::Record<q15>& r, const ControllerTables& tables,
                     Rounding rounding) {
    std::fprintf(out, "%d,%.2f", r.k, r.t);
    for (std::size_t c = 0; c < r.q.size(); ++c) {
        // The wide value is cut toward zero to compare with the integer beside it. It is printed
        // from the double, because a run that is lost may pass the range of any integer type.
        std::fprintf(out, ",%s,%d", shortest(std::trunc(r.q[c])).c_str(), r.s[c]);
    }
    // The rows start from r.from, the states before the update; r.state is what they became after
    // it and would give the wrong sums.
    const auto rows = wide_rows(tables, r.from, r.s, rounding);
    for (std::size_t i = 0; i < r.state.size(); ++i) {
        std::fprintf(out, ",%lld,%d", static_cast<long long>(rows[i]), r.state[i]);
    }
    std::fprintf(out, ",%lld,%d\n", static_cast<long long>(rows[Controller::kStates]), r.command);
}

// Nothing is narrowed in floating point, so each value is printed twice to keep the columns of the
// fixed-point log. The tables and the rounding are taken unused, which lets a caller treat both
// record types alike.
void write_count_row(std::FILE* out, const loop::Record<double>& r,
                     const ControllerTables& /*tables*/, Rounding /*rounding*/) {
    std::fprintf(out, "%d,%.2f", r.k, r.t);
    const auto both = [out](double v) {
        const std::string text = shortest(v);
        std::fprintf(out, ",%s,%s", text.c_str(), text.c_str());
    };
    for (const double q : r.s) {
        both(q);
    }
    for (const double x : r.state) {
        both(x);
    }
    both(r.command);
    std::fprintf(out, "\n");
}

const char* count_name(Count c) {
    return kCountName[static_cast<std::size_t>(c)];
}

std::array<std::int64_t, 5> wide_rows(const std::array<q15, Controller::kStates>& state,
                                      const std::array<q15, Controller::kInputs>& input,
                                      Rounding rounding) {
    return wide_rows(program_controller_tables(), state, input, rounding);
}

// Gives the four state rows, then the command's at index 4. The table keeps the output row right
// after the state rows, and it takes its scale from output_scale instead of state_scale. This
// holds for the program's shape alone; other shapes go through the AnyRecord observer.
std::array<std::int64_t, 5> wide_rows(const ControllerTables& t,
                                      const std::array<q15, Controller::kStates>& state,
                                      const std::array<q15, Controller::kInputs>& input,
                                      Rounding rounding) {
    constexpr std::size_t n = Controller::kStates;
    std::array<std::int64_t, 5> rows{};
    for (std::size_t i = 0; i < n; ++i) {
        rows[i] = wide_row(t, i, state, input, t.state_scale[i], rounding);
    }
    rows[n] = wide_row(t, n, state, input, t.output_scale[0], rounding);
    return rows;
}

// The order has to match the indices the AnyRecord observers pass to note. With two sensors, three
// states and one command, the sensors are 0 and 1, the states 2 to 4 and the command 5.
std::vector<std::string> count_names(const Design* design) {
    if (design == nullptr || has_program_shape(*design)) {
        return {kCountName.begin(), kCountName.end()};
    }
    std::vector<std::string> names;
    for (const std::string& name : design->output_names) {
        names.push_back("sensor " + name);
    }
    for (std::size_t i = 0; i < design->controller.states; ++i) {
        names.push_back("state " + std::to_string(i));
    }
    for (const std::string& name : design->input_names) {
        // A lone command goes by the plain word, as in the program's own list; several need their
        // names to be told apart.
        names.push_back(design->input_names.size() == 1 ? std::string("command")
                                                        : "command " + name);
    }
    return names;
}

CountLog::CountLog(Variant controller, const ControllerTables& tables, const Design* design)
    : controller_(controller), tables_(tables), names_(count_names(design)) {}

// A design's rows as the fixed-point update computes them before narrowing (wide_row).
void CountLog::observe(const AnyRecord<q15>& r) {
    const ControllerTables& t = tables_;
    const std::size_t k = t.states;
    const std::size_t p = t.inputs;
    const Rounding rounding = rounding_of(controller_);
    for (std::size_t c = 0; c < r.q.size(); ++c) {
        note(c, r.q[c], r.k);
    }
    for (std::size_t i = 0; i < k; ++i) {
        // By the bounds given at wide_row the result stays below 2^36, so the double holds it
        // exactly.
        note(p + i, static_cast<double>(wide_row(t, i, r.from, r.s, t.state_scale[i], rounding)),
             r.k);
    }
    // Output j is row k + j of the tables but channel p + k + j of the log, since the sensors come
    // first there.
    for (std::size_t j = 0; j < t.outputs; ++j) {
        note(p + k + j,
             static_cast<double>(wide_row(t, k + j, r.from, r.s, t.output_scale[j], rounding)),
             r.k);
    }
}

void CountLog::observe(const AnyRecord<double>& r) {
    const std::size_t p = r.q.size();
    for (std::size_t c = 0; c < p; ++c) {
        note(c, r.q[c], r.k);
    }
    for (std::size_t i = 0; i < r.state.size(); ++i) {
        note(p + i, r.state[i], r.k);
    }
    for (std::size_t j = 0; j < r.commands.size(); ++j) {
        note(p + r.state.size() + j, r.commands[j], r.k);
    }
}

// Keeps, for channel c at step k, the largest magnitude, the number of values beyond int16 and the
// first step with one. The magnitude is that of the truncated value, so 0.7 counts as zero.
void CountLog::note(std::size_t c, double v, std::int32_t k) {
    ChannelUse& use = use_[c];
    const double m = std::fabs(std::trunc(v));  // may be far beyond any integer type
    // The second test is true for NaN alone. Once stored, a NaN stays, because no later value
    // compares greater than it.
    if (m > use.largest || m != m) {
        use.largest = m;
    }
    // Tested on the signed value, not on the magnitude: -32768 fits in int16 and 32768 does not.
    if (beyond_int16(v)) {
        ++use.beyond;
        if (use.first < 0) {
            use.first = k;
        }
        // A negative step means none so far. Within one step the channel noted first is taken as
        // the first to go beyond, so the order in which the observers call note matters.
        if (first_ < 0) {
            first_ = k;
            first_channel_ = c;  // an index of names_
        }
    }
}

// The sensors first: their conversion comes before the controller's rows.
void CountLog::observe(const loop::Record<q15>& r) {
    for (std::size_t c = 0; c < r.q.size(); ++c) {
        note(kSensorCount[c], r.q[c], r.k);
    }
    // The same recomputation as in the CSV log, with the rounding that belongs to the observed
    // controller.
    const auto rows = wide_rows(tables_, r.from, r.s, rounding_of(controller_));
    for (std::size_t i = 0; i < kStateCount.size(); ++i) {
        note(kStateCount[i], static_cast<double>(rows[i]), r.k);
    }
    note(Count::command, static_cast<double>(rows[Controller::kStates]), r.k);
}

void CountLog::observe(const loop::Record<double>& r) {
    for (std::size_t c = 0; c < r.q.size(); ++c) {
        note(kSensorCount[c], r.q[c], r.k);
    }
    for (std::size_t i = 0; i < kStateCount.size(); ++i) {
        note(kStateCount[i], r.state[i], r.k);
    }
    note(Count::command, r.command, r.k);
}

void CountLog::print(std::FILE* out) const {
    // The channels' column: 16 wide, or as wide as a longer name.
    int width = 16;
    for (const std::string& name : names_) {
        width = std::max(width, static_cast<int>(name.size()));
    }
    std::fprintf(out, "%-*s %15s %14s %14s %8s %8s\n", width, "count", "largest |count|",
                 "of full scale", "headroom", overflow_word(controller_), "first at");
    for (std::size_t c = 0; c < names_.size(); ++c) {
        const ChannelUse& use = use_[c];
        const char* name = names_[c].c_str();
        // This test comes first because a NaN would fail the comparison with zero and reach the
        // logarithm. The branches leave the line open for the last column, which is added below
        // them all.
        if (!std::isfinite(use.largest)) {
            // A count that went past every number: no share and no headroom to give.
            std::fprintf(out, "%-*s %15s %14s %14s %8lld", width, name, "not finite", "-", "-",
                         static_cast<long long>(use.beyond));
        } else if (use.largest == 0.0) {
            // Never off zero: the headroom has no bound.
            std::fprintf(out, "%-*s %15.0f %13.2f%% %14s %8lld", width, name, use.largest, 0.0, "-",
                         static_cast<long long>(use.beyond));
        } else {
            // Past 1e12 counts (a run long lost) the figures are shown with four digits.
            const bool huge = !(use.largest < 1e12);
            // Headroom is the base-2 logarithm of full scale over the peak: a quarter of full
            // scale shows 25.00% and 2.00 bits, twice full scale 200.00% and -1.00 bits.
            std::fprintf(out,
                         huge ? "%-*s %15.4g %13.4g%% %9.2f bits %8lld"
                              : "%-*s %15.0f %13.2f%% %9.2f bits %8lld",
                         width, name, use.largest, 100.0 * use.largest / loop::kFullScale,
                         std::log2(loop::kFullScale / use.largest),
                         static_cast<long long>(use.beyond));
        }
        if (use.first >= 0) {
            std::fprintf(out, " %8d\n", use.first);
        } else {
            std::fprintf(out, " %8s\n", "-");
        }
    }
}

void CountLog::json(JsonWriter& w) const {
    w.begin_object();
    w.key("full_scale").number(loop::kFullScale);
    w.key("beyond_int16_means").string(overflow_word(controller_));
    w.key("channels").begin_array();
    for (std::size_t c = 0; c < names_.size(); ++c) {
        const ChannelUse& use = use_[c];
        w.begin_object();
        w.key("channel").string(names_[c]);
        w.key("largest").number(use.largest);
        w.key("share_percent").number(100.0 * use.largest / loop::kFullScale);
        w.key("headroom_bits").number(std::log2(loop::kFullScale / use.largest));
        w.key("beyond_int16").integer(use.beyond);
        w.key("first_beyond");
        // Null stands for no overflow, which keeps it apart from an overflow at step 0.
        use.first >= 0 ? w.integer(use.first) : w.null();
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

}  // namespace study
