// How close each count of the loop came to the int16 range, and how often it left it: the three
// sensor counts, then the controller's four state counts and its command, each taken before its
// narrowing to int16. For the ideal controller, its real state and command in counts: what a
// 16-bit controller would have had to hold.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "any_loop.h"
#include "closed_loop.h"
#include "design.h"
#include "scenario.h"

namespace study {

class JsonWriter;

enum class Count : std::uint8_t {
    sensor_angle,
    sensor_position,
    sensor_drive,
    state_0,
    state_1,
    state_2,
    state_3,
    command,
};
inline constexpr std::size_t kCountChannels = 8;
[[nodiscard]] const char* count_name(Count c);

struct ChannelUse {
    double largest = 0.0;  // largest |value| before any wrap or clamp (truncated for sensors)
    std::int64_t beyond =
        0;  // steps where it was outside int16 (wrapped or clamped), or not finite
    std::int32_t first = -1;  // the first such step
};

// The results of the controller's five rows (four states, then the command) before they are
// narrowed to int16, exact in 64 bits: the row sum, its shift by 15, the scale product and its
// shift by 15, rounded as given. Outside int16 the controller wrapped or clamped there.
[[nodiscard]] std::array<std::int64_t, 5> wide_rows(
    const std::array<q15, Controller::kStates>& state,
    const std::array<q15, Controller::kInputs>& input, Rounding rounding);
// The same on a design's tables.
[[nodiscard]] std::array<std::int64_t, 5> wide_rows(
    const ControllerTables& tables, const std::array<q15, Controller::kStates>& state,
    const std::array<q15, Controller::kInputs>& input, Rounding rounding);

// The per-step count log as CSV (run --counts): a header line, then one row a step: the step,
// its time, then for each of the eight counts its value before narrowing to int16 (NAME_wide)
// and after (NAME). Before narrowing, a sensor's count is its q truncated toward zero (which
// may be beyond any integer, inf or nan) and a row's is exact in 64 bits. The ideal controller
// narrows nothing: both columns hold its real value (the q it takes, its state and command).
void write_count_header(std::FILE* out);
// The wide rows are recomputed on the controller's tables, rounded as given.
void write_count_row(std::FILE* out, const loop::Record<q15>& r, const ControllerTables& tables,
                     Rounding rounding);
void write_count_row(std::FILE* out, const loop::Record<double>& r, const ControllerTables& tables,
                     Rounding rounding);

// The most channels a design's log holds: every sensor, controller state and command.
inline constexpr std::size_t kMaxCountChannels = kMaxSensors + kMaxControllerStates + kMaxDrives;
// The channels of a design's log (null: the program's loop): for the program's shape the eight
// of Count, named as count_name names them; for another, the sensors, the controller states and
// the commands, named after the design's outputs and drives ("sensor speed", "state 0",
// "command" or "command voltage").
[[nodiscard]] std::vector<std::string> count_names(const Design* design);

// Watches the records of one run of `controller` and logs every count's use.

class CountLog {
public:
    explicit CountLog(Variant controller) : CountLog(controller, program_controller_tables()) {}
    // A design's loop: its rows recomputed on its tables (the design's), its channels named by
    // count_names.
    CountLog(Variant controller, const ControllerTables& tables, const Design* design = nullptr);

    // A fixed-point step: the sensors' q, then the rows recomputed wide from the state the
    // update read and the counts it took.
    void observe(const loop::Record<q15>& r);
    void observe(const AnyRecord<q15>& r);
    // An ideal step: the sensors' q, then the real state and command.
    void observe(const loop::Record<double>& r);
    void observe(const AnyRecord<double>& r);

    [[nodiscard]] const ChannelUse& operator[](Count c) const {
        return use_[static_cast<std::size_t>(c)];
    }
    [[nodiscard]] std::size_t channels() const { return names_.size(); }
    [[nodiscard]] const ChannelUse& channel(std::size_t c) const { return use_[c]; }
    [[nodiscard]] const std::string& channel_name(std::size_t c) const { return names_[c]; }
    // The first step where any count left int16, and its channel; -1 when none did.
    [[nodiscard]] std::int32_t first_beyond() const { return first_; }
    [[nodiscard]] Count first_beyond_channel() const { return static_cast<Count>(first_channel_); }
    [[nodiscard]] std::size_t first_beyond_index() const { return first_channel_; }

    // The table: largest |count|, share of full scale, headroom in bits, steps beyond int16 and
    // the first of them, one row per count.
    void print(std::FILE* out) const;
    // The same as JSON: {"full_scale", "beyond_int16_means" ("wraps", "clamps", "beyond"),
    // "channels": [{"channel", "largest", "share_percent", "headroom_bits", "beyond_int16",
    // "first_beyond"}]}, with null for a figure that is not finite or has no bound.
    void json(JsonWriter& w) const;

private:
    void note(Count c, double v, std::int32_t k) { note(static_cast<std::size_t>(c), v, k); }
    void note(std::size_t c, double v, std::int32_t k);

    Variant controller_;
    ControllerTables tables_;
    std::vector<std::string> names_;
    std::array<ChannelUse, kMaxCountChannels> use_{};
    std::int32_t first_ = -1;
    std::size_t first_channel_ = 0;
};

}  // namespace study
