// map: kept or lost over a grid of two of a scenario's values (by default the initial angle
// against the initial angle rate), for several controllers, on several threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "progress.h"
#include "scenario.h"

namespace study {

struct DesignSource;

// What an axis of the map sets: one of the initial state's four values, or the reference; for a
// design not of the program's shape, its state `state` by the design's name of it.
enum class Axis { angle, position, rate, velocity, reference, state };
inline constexpr std::array<Axis, 5> kAxes = {Axis::angle, Axis::position, Axis::rate,
                                              Axis::velocity, Axis::reference};
// Its name on the command line ("angle", "position", "rate", "velocity", "reference") and in
// the tables ("angle", "position", "angle rate", "velocity", "reference").
[[nodiscard]] const char* axis_key(Axis axis);
[[nodiscard]] const char* axis_name(Axis axis);

struct MapAxis {
    Axis axis = Axis::angle;
    double from = 0.0;
    double to = 1.0;
    std::size_t state = 0;       // Axis::state: the state's index
    const char* name = nullptr;  // and its name, the design's (which outlives the axis)
    [[nodiscard]] bool same_value(const MapAxis& other) const {
        return axis == other.axis && (axis != Axis::state || state == other.state);
    }
};
// The axis's key and table name: axis_key and axis_name, or the design's name of its state.
[[nodiscard]] const char* axis_key(const MapAxis& axis);
[[nodiscard]] const char* axis_name(const MapAxis& axis);
inline constexpr MapAxis kMapX = {Axis::angle, -0.6, 1.8};
inline constexpr MapAxis kMapY = {Axis::rate, -20.0, 35.0};
inline constexpr std::array<double, 2> kMapAngle = {kMapX.from, kMapX.to};
inline constexpr std::array<double, 2> kMapRate = {kMapY.from, kMapY.to};
inline constexpr std::array<Variant, 3> kMapVariants = {Variant::wrap_floor,
                                                        Variant::saturate_floor, Variant::ideal};

// "name:from:to": the axis, or the reason it is not one. NAME is one of the program's axes, or
// with `design` (a design not of the program's shape) one of its states or the reference.
// `lenient` (before the design is known) takes any name a state could have.
[[nodiscard]] std::string parse_axis(const std::string& text, MapAxis& axis,
                                     const Design* design = nullptr, bool lenient = false);
// "name,name,...": the controllers (variant_name's), each at most once, or the reason.
[[nodiscard]] std::string parse_controllers(const std::string& text,
                                            std::vector<Variant>& variants);
// A design not of the program's shape (`named`; null: the program's axes stand) names its own
// states: each axis not given becomes one of its first two states that the other does not take
// (or the reference), from -1 to 1.
void default_map_axes(const Design* named, bool x_given, bool y_given, std::string& x,
                      std::string& y);

// The value of grid point `index` of `grid` points from `from` to `to`.
[[nodiscard]] double axis_value(const MapAxis& axis, int grid, int index);
// Whether every grid point of the axis and the width of a cell are finite: an axis spanning
// more than the largest double has neither.
[[nodiscard]] bool axis_finite(const MapAxis& axis, int grid);
// Sets the axis's value in a scenario.
void set_axis(Scenario& scenario, const MapAxis& axis, double value);

struct MapOptions {
    Scenario base;  // reference and steps per cell; the values the axes do not set
    MapAxis x = kMapX;
    MapAxis y = kMapY;
    std::vector<Variant> variants{kMapVariants.begin(), kMapVariants.end()};
    int grid = 201;
    unsigned threads = 1;   // the threads that run cells, the calling one among them
    bool progress = false;  // a progress line on stderr
    // Also counts the work done here (null: nowhere); its stop ends the map early, every cell
    // not yet run then lost.
    ProgressWatch* watch = nullptr;
    // Each cell run over this many trials (the base's seed, trials 0..trials-1: independent
    // noise streams of a design's seeded effects), one run at a time; at most kMapTrialsLimit.
    int trials = 1;
};
inline constexpr int kMapTrialsLimit = 255;
struct MapResult {
    int grid = 0;
    MapAxis x;
    MapAxis y;
    std::vector<Variant> variants;
    // kept[v][i * grid + j]: x index j, y index i: the trials kept (0 or 1 with one trial).
    std::vector<std::vector<std::uint8_t>> kept;
    int trials = 1;
    std::int64_t steps = 0;  // loop steps run in all
    unsigned threads = 0;    // the threads that ran cells
    // The share of the runs kept (every cell's trials), and the cells kept in every trial.
    [[nodiscard]] double kept_fraction(std::size_t v) const;
    [[nodiscard]] std::int64_t kept_cells(std::size_t v) const;
    [[nodiscard]] std::int64_t kept_runs(std::size_t v) const;
};
// The default axes' values: the initial angle of column j and the initial angle rate of row i.
[[nodiscard]] double map_angle(int grid, int j);
[[nodiscard]] double map_rate(int grid, int i);
// The map in lockstep lanes (lockstep.h), each thread's lanes taking the next cells as their
// runs end; with a design in options.base the lanes do not take, the scalar map.
[[nodiscard]] MapResult map(const MapOptions& options);
// The same map, one scalar run after another, each thread taking the next row: the reference
// the lockstep map equals cell for cell.
[[nodiscard]] MapResult map_scalar(const MapOptions& options);
// The seconds one loop step of the map's slowest controller takes here, for the estimate of a
// map's time: measured on short kept runs of the program's scenario on the map's design, in
// lockstep lanes as map runs them (every lane busy).
[[nodiscard]] double measured_step_seconds(const MapOptions& options);
// The same for any controllers on a design (null: the program's loop): the rate of
// judge_batch, which the margin's searches share.
[[nodiscard]] double measured_step_seconds(const std::shared_ptr<const Design>& design,
                                           std::span<const Variant> variants);
// The data file: the two axes, then each controller's kept (1) or lost (0), or with trials the
// share of the cell's trials kept.
void write_map(std::FILE* out, const MapResult& result);
void print_map(std::FILE* out, const MapOptions& options, const MapResult& result);
// The same figures as JSON, with the design they were run on.
void print_map_json(std::FILE* out, const DesignSource& design, const MapOptions& options,
                    const MapResult& result);

}  // namespace study
