// The ideal loop as a linear map, and what it says of the rest: its closed-loop poles and the
// rest point it settles to (when it does) for a reference.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "design.h"
#include "plant_analysis.h"

namespace study {

// One step of the ideal loop as it runs: the controller reads the outputs of the step before, so
// its state is s = (x, the plant's n states; y, the p outputs the sensors read next; xc, the k
// controller states), and a step is s' = map s + constant r. With the conversions q = Sq (y - r w)
// (Sq = diag(32768 / sensor range), w the sensors' reference weights) and u = Su v + r g (Su =
// diag(drive range / 32768), g the reference gains), the full-scale gains (Ac, Bc, Cc, Dc) and
// Ky = Su Dc Sq, Kc = Su Cc, h = g - Ky w:
//   x'  = A x + B Ky y + B Kc xc + B h r
//   y'  = C x + D Ky y + D Kc xc + D h r
//   xc' = Bc Sq y + Ac xc - Bc Sq w r
struct ClosedLoopMap {
    std::size_t size = 0;          // n + p + k
    std::vector<double> map;       // size x size, row-major
    std::vector<double> constant;  // size values, per unit of reference
};
[[nodiscard]] ClosedLoopMap ideal_closed_loop(const Design& design);

// The ideal loop's poles (every eigenvalue of the map, largest first; empty when none could be
// found) and, when I - map is not singular, each judged output's rest value less its target
// (in output order).
struct IdealRest {
    std::vector<Eigenvalue> poles;
    std::optional<std::vector<double>> rest_offset;
};
[[nodiscard]] IdealRest ideal_rest(const Design& design, double reference);

}  // namespace study
