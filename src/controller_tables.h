// The controller's coefficient tables, shared by the fixed-point controller and by the ideal
// (binary64) model that is compared with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fixed_point.h"

namespace controller_tables {

// The controller's sizes: its states, its inputs (the sensors) and its outputs (the commands).
inline constexpr std::size_t kStates = 4;
inline constexpr std::size_t kInputs = 3;
inline constexpr std::size_t kOutputs = 1;

// Coefficients in Q15: an entry e of A or B stands for the real gain
// (e / 32768) * (kStateScale / 32768); an entry of C or D for (e / 32768) * (kOutputScale / 32768).
// Row i of A starts at entry 4i, row i of B at entry 3i.
// clang-format off
inline constexpr std::array<q15, 16> kA = {
     1417,      0,   2257,      0,
        0,   4811,      0,   1327,
    -5025,      0,   7140,      0,
        0,  -2447,      0,   8464,
};
inline constexpr std::array<q15, 12> kB = {
     9284,      0,  -4783,
       -6,   6365,   1962,
     4291,      0, -16311,
      -38,   3634,  12988,
};
inline constexpr std::array<q15, 4> kC = {
     1367,   1564,   7940,   9145,
};
inline constexpr std::array<q15, 3> kD = {
     7233,   3566,  -1951,
};
// clang-format on

// Q15 scale factors that restore the coefficients' true size, one per equation.
inline constexpr std::int32_t kStateScale = 122955;
inline constexpr std::int32_t kOutputScale = 153480;

}  // namespace controller_tables
