// map: kept or lost over a grid of initial angle against initial angle rate, on several threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "scenario.h"

namespace study {

inline constexpr std::array<double, 2> kMapAngle = {-0.6, 1.8};
inline constexpr std::array<double, 2> kMapRate = {-20.0, 35.0};
inline constexpr std::array<Variant, 3> kMapVariants = {Variant::wrap_floor,
                                                        Variant::saturate_floor, Variant::ideal};

struct MapOptions {
    Scenario base;  // reference and steps per cell
    int grid = 201;
    unsigned threads = 1;   // the threads that run cells, the calling one among them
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
// The initial angle of column j and the initial angle rate of row i.
[[nodiscard]] double map_angle(int grid, int j);
[[nodiscard]] double map_rate(int grid, int i);
// The map in lockstep lanes (lockstep.h), each thread's lanes taking the next cells as their
// runs end; with a design in options.base, the scalar map.
[[nodiscard]] MapResult map(const MapOptions& options);
// The same map, one scalar run after another, each thread taking the next row: the reference
// the lockstep map equals cell for cell.
[[nodiscard]] MapResult map_scalar(const MapOptions& options);
void write_map(std::FILE* out, const MapResult& result);
void print_map(std::FILE* out, const MapOptions& options, const MapResult& result);

}  // namespace study
