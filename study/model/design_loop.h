// A design's loop: the table controller (or the ideal one on the design's gains), the design's
// conversions and its plant, on the program's loop::Loop.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>

#include "closed_loop.h"
#include "design.h"
#include "plant.h"
#include "table_controller.h"

namespace study {

// The program's conversion operations with a design's ranges and reference gain, for a design of
// the program's shape (its sensors are not weighted by the reference).
struct DesignConversions {
    std::array<double, Plant::kOutputs> sensor_range = loop::kSensorRange;
    double drive_range = loop::kDriveRange;
    double reference_gain = loop::kReferenceGain;

    [[nodiscard]] double sense(double y, std::size_t c) const {
        return loop::sensor_scale(y, sensor_range[c]);
    }
    [[nodiscard]] double drive(double command, double reference) const {
        return loop::drive_on(command, drive_range, reference * reference_gain);
    }
};
[[nodiscard]] inline DesignConversions conversions_of(const Design& d) {
    return {{d.sensor_range[0], d.sensor_range[1], d.sensor_range[2]},
            d.drive_range[0],
            d.reference_gain[0]};
}

// The plant of the program's shape on a design's tables: Plant's rows on run-time tables, so on
// the program's tables it gives Plant's bits.
using TablePlant = LinearPlant<PlantTables>;

// The sensing that goes with an overflow mode: wrapped counts, or clamped.
template <Overflow O>
using CountsOf = std::conditional_t<O == Overflow::wrap, loop::WrappedCounts, loop::ClampedCounts>;

template <Overflow O, Rounding R>
using TableLoop = loop::Loop<TableController<O, R>, CountsOf<O>, DesignConversions, TablePlant>;
using TableIdealLoop =
    loop::Loop<TableIdealController, loop::RealValues, DesignConversions, TablePlant>;

template <Overflow O, Rounding R>
[[nodiscard]] TableLoop<O, R> table_loop(const Design& d, double reference,
                                         const std::array<double, Plant::kStates>& initial = {}) {
    return {reference, TableController<O, R>(d.controller, {}), TablePlant(d.plant, initial),
            conversions_of(d)};
}
// The ideal loop of a design: its tables' real gains, or the gains given.
[[nodiscard]] inline TableIdealLoop table_ideal_loop(
    const Design& d, const RealGains& gains, double reference,
    const std::array<double, Plant::kStates>& initial) {
    return {reference, TableIdealController(gains, {}), TablePlant(d.plant, initial),
            conversions_of(d)};
}

}  // namespace study
