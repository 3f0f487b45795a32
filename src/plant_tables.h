// The plant's tables: Plant runs on them, the study's designs take them as the default plant,
// and the study's lockstep lanes step the same model in the same order.
#pragma once

#include <array>

namespace plant_tables {

// Row-major binary64 tables, each entry the double nearest the decimal written; row i of A
// starts at entry 4i, row o of C at entry 4o.
// clang-format off
inline constexpr std::array<double, 16> kA = {
     1.004530917,      0.0,  0.0100150985,     0.0,
    -0.0001130852937,  1.0, -3.768372393e-07,  0.01,
     0.9068671693,     0.0,  1.004530917,      0.0,
    -0.02263412261,    0.0, -0.0001130852937,  1.0,
};
inline constexpr std::array<double, 4> kB = {
    -0.002313229468,
     0.0003081305201,
    -0.2320207355,
     0.03083046783,
};
inline constexpr std::array<double, 12> kC = {
     1.0,              0.0,  0.0,              0.0,
     0.0,              1.0,  0.0,              0.0,
     0.0,              0.0,  0.0,              0.0,
};
inline constexpr std::array<double, 3> kD = {
    -0.0003848408621,
     5.1337681e-05,
     1.0,
};
// clang-format on

}  // namespace plant_tables
