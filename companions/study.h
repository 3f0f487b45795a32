// The study of the loop: one scenario with its summary, the long run of every controller
// (settle), the margin to losing the loop, and the map of initial states that are kept.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "scenario.h"

namespace study {

inline constexpr std::array<const char*, Plant::kOutputs> kOutputName = {"angle", "position",
                                                                         "drive"};

// min..max of a signal.
struct Band {
    double min = HUGE_VAL;
    double max = -HUGE_VAL;
    void add(double v) {
        min = v < min ? v : min;
        max = v > max ? v : max;
    }
};

// How close a count came to the int16 range, and how often it left it.
struct ChannelUse {
    double largest = 0.0;  // largest |value| before any wrap or clamp (truncated for sensors)
    std::int64_t beyond =
        0;  // steps where it was outside int16 (wrapped or clamped), or not finite
    std::int32_t first = -1;  // the first such step
};

// The counts of the loop: the three sensor counts, then the controller's four state counts and
// its command, each taken before its narrowing to int16 (for the ideal controller, its real
// state and command in counts: what a 16-bit controller would have had to hold).
inline constexpr std::size_t kCountChannels = 8;
inline constexpr std::array<const char*, kCountChannels> kCountName = {
    "sensor angle", "sensor position", "sensor drive", "state 0",
    "state 1",      "state 2",         "state 3",      "command"};

// The results of the controller's five rows (four states, then the command) before they are
// narrowed to int16, exact in 64 bits: the row sum, its shift by 15, the scale product and its
// shift by 15, rounded as the mode says. Outside int16 the controller wrapped or clamped there.
[[nodiscard]] std::array<std::int64_t, 5> wide_rows(const std::array<q15, 4>& state,
                                                    const std::array<q15, 3>& input,
                                                    Rounding rounding);

struct RunSummary {
    Verdict verdict;
    std::array<Band, Plant::kOutputs> tail;  // over the last tenth of the run
    std::array<ChannelUse, kCountChannels> count;
    // The first step where any count left int16, and its channel; -1 when none did.
    std::int32_t first_wrap = -1;
    std::size_t first_wrap_channel = 0;
};

// Runs the whole scenario (no early stop), writing each line of the time history to history
// when it is not null.
[[nodiscard]] RunSummary run_scenario(const Scenario& scenario, std::FILE* history);
void print_run(std::FILE* out, const Scenario& scenario, const RunSummary& summary);

// settle: the long run of each controller.
struct SettleRow {
    Variant variant{};
    Verdict verdict;
    bool settled = false;  // kept, and every output's tail band within kSettledBand
    std::array<Band, Plant::kOutputs> tail;
    double mean_position = 0.0;  // over the tail
    double dither_period = 0.0;  // median time between upward crossings of the tail mean; 0: none
    // An exact repeat of the loop's whole state: the period in steps and the first step of the
    // cycle; period 0 when no state repeats within the run.
    std::int64_t cycle_period = 0;
    std::int64_t cycle_start = 0;
};
inline constexpr double kSettledBand = 1e-6;

struct SettleOptions {
    Scenario base;  // reference, initial state and steps; the controller is each in turn
    std::FILE* tail = nullptr;  // the tails of every run, side by side, when not null
    bool progress = false;      // a progress line on stderr
};
[[nodiscard]] std::vector<SettleRow> settle(const SettleOptions& options);
void print_settle(std::FILE* out, const Scenario& base, const std::vector<SettleRow>& rows);

// margin: the largest reference, and the largest initial angle, that are still kept, on a grid
// of 1e-4 (value = n / 10000), found by stepping up from the program's value by 0.01 to the limit
// and then bisecting between the last kept and the first lost step.
struct MarginResult {
    bool lost_at_start = false;  // the program's value itself is lost
    bool beyond = false;         // kept all the way to the limit
    double value = 0.0;          // the largest kept value
    double lost = 0.0;           // value + 1e-4: lost
    // The run at `lost`: its first count beyond int16 (step and channel; -1 when none)
    // and the step it was lost at (-1 when only its end was out of band).
    std::int32_t first_wrap = -1;
    std::size_t first_wrap_channel = 0;
    LostBy lost_by = LostBy::none;
    std::int32_t lost_step = -1;
};
struct MarginRow {
    Variant variant{};
    MarginResult reference;
    MarginResult angle;
};
inline constexpr double kReferenceLimit = 10.0;
inline constexpr double kAngleLimit = 4.0;  // the angle sensor's full range

struct MarginOptions {
    Scenario base;
    std::FILE* sweep = nullptr;  // peak angle count against reference, every variant
    bool progress = false;       // a progress line on stderr
};
[[nodiscard]] std::vector<MarginRow> margin(const MarginOptions& options);
// The search for one variant and one quantity (reference or the initial angle).
[[nodiscard]] MarginResult search_margin(const Scenario& scenario, bool by_reference);
void print_margin(std::FILE* out, const Scenario& base, const std::vector<MarginRow>& rows);

// The cores this process may run on (its CPU affinity where the system has one), at least 1.
[[nodiscard]] unsigned available_cores();

// map: kept or lost over a grid of initial angle against initial angle rate.
inline constexpr std::array<double, 2> kMapAngle = {-0.6, 1.8};
inline constexpr std::array<double, 2> kMapRate = {-20.0, 35.0};
inline constexpr std::array<Variant, 3> kMapVariants = {Variant::wrap_floor,
                                                        Variant::saturate_floor, Variant::ideal};

struct MapOptions {
    Scenario base;  // reference and steps per cell
    int grid = 201;
    unsigned threads = 1;
    bool progress = false;  // a progress line on stderr
};
struct MapResult {
    int grid = 0;
    std::array<Variant, 3> variants{};
    // kept[v][i * grid + j]: angle index j, rate index i.
    std::array<std::vector<std::uint8_t>, 3> kept;
    std::int64_t steps = 0;  // loop steps run in all
    [[nodiscard]] double kept_fraction(std::size_t v) const;
};
[[nodiscard]] double map_angle(int grid, int j);
[[nodiscard]] double map_rate(int grid, int i);
[[nodiscard]] MapResult map(const MapOptions& options);
void write_map(std::FILE* out, const MapResult& result);
void print_map(std::FILE* out, const MapOptions& options, const MapResult& result);

}  // namespace study
