// A design of the whole loop: the controller's Q15 tables and scales, its arithmetic, the sensor
// ranges, the drive range and reference gain, and the plant. The program's loop is one design
// (program_design()); the study runs any other on the same loop with run-time tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "closed_loop.h"
#include "controller_kernel.h"
#include "plant.h"

namespace study {

inline constexpr std::size_t kStateRows = Controller::kStates;
inline constexpr std::size_t kInputColumns = Controller::kInputs;

// The controller's tables, row-major as in controller_tables.h: an entry e of A or B stands for
// (e / 32768) x (state_scale / 32768), one of C or D for (e / 32768) x (output_scale / 32768).
struct ControllerTables {
    std::array<q15, kStateRows * kStateRows> a{};
    std::array<q15, kStateRows * kInputColumns> b{};
    std::array<q15, kStateRows> c{};
    std::array<q15, kInputColumns> d{};
    std::int32_t state_scale = 1;
    std::int32_t output_scale = 1;
    bool operator==(const ControllerTables&) const = default;
};

// The plant's row-major tables: row i of A starts at entry 4i, row o of C at entry 4o.
struct PlantTables {
    std::array<double, Plant::kStates * Plant::kStates> a{};
    std::array<double, Plant::kStates> b{};
    std::array<double, Plant::kOutputs * Plant::kStates> c{};
    std::array<double, Plant::kOutputs> d{};
};
// The tables Plant runs on.
[[nodiscard]] const PlantTables& program_plant_tables();

// Real gains in the same layout: what the counts and scales stand for.
struct RealGains {
    std::array<double, kStateRows * kStateRows> a{};
    std::array<double, kStateRows * kInputColumns> b{};
    std::array<double, kStateRows> c{};
    std::array<double, kInputColumns> d{};
};

struct Design {
    ControllerTables controller;
    Overflow overflow = Overflow::wrap;
    Rounding rounding = Rounding::floor;
    std::array<double, Plant::kOutputs> sensor_range = loop::kSensorRange;
    double drive_range = loop::kDriveRange;
    double reference_gain = loop::kReferenceGain;
    PlantTables plant = program_plant_tables();
    // The real gains the file gave, when it gave them instead of counts, and the coefficient
    // word length they were quantized to.
    std::optional<RealGains> given_gains;
    int word_length = 16;
};

// The program's tables, from controller_tables.h.
[[nodiscard]] const ControllerTables& program_controller_tables();
// The program's loop as a design.
[[nodiscard]] Design program_design();

// What the tables stand for: (e / 32768) x (scale / 32768), exact in binary64.
[[nodiscard]] RealGains real_gains(const ControllerTables& tables);
// The design's reference gains for a requantization: the given ones, else those of its tables.
[[nodiscard]] RealGains source_gains(const Design& design);

// The state equation's row i (i < 4) or the output equation's (i == 4): its entries of the two
// tables, the states' first.
[[nodiscard]] std::array<q15, kStateRows + kInputColumns> row_entries(const ControllerTables& t,
                                                                      std::size_t i);
[[nodiscard]] std::array<double, kStateRows + kInputColumns> row_gains(const RealGains& g,
                                                                       std::size_t i);

// The largest |row sum| the tables allow, as the kernel's static_assert computes it: the sum of
// the row's |entries| times 2^15.
[[nodiscard]] std::int64_t largest_row_sum(const ControllerTables& t, std::size_t i);
// The first row (0..3 a state's, 4 the output's) whose sum could leave int32; -1 when none.
[[nodiscard]] int row_that_may_overflow(const ControllerTables& t);
// "state row 2", "output row".
[[nodiscard]] std::string row_name(std::size_t i);

// Quantization of real gains to coefficient words of `bits` bits (2..16), each equation's scale
// chosen so that its largest |gain| uses the full range: scale = ceil(m 2^30 / (2^(16-bits)
// (2^(bits-1) - 1))) for the largest |gain| m, and each entry the nearest multiple of
// 2^(16-bits) to gain x 2^30 / scale, so the largest lies within 2^(bits-1) - 1 words. An
// equation whose gains are all zero gets scale 1. Empty when a scale would exceed 2^31 - 1.
struct Quantized {
    ControllerTables tables;
    bool fits = true;
    std::string why;  // when it does not fit
};
[[nodiscard]] Quantized quantize(const RealGains& gains, int bits);
// The same, but where a row's sum could then leave int32 (largest_row_sum), its equation's scale
// is raised to the smallest that keeps every row within it: tables the compile-time kernel takes.
[[nodiscard]] Quantized quantize_within_int32(const RealGains& gains, int bits);

// The unstable mode of the plant's angle subsystem (angle and angle rate) that the judge's
// recovery test watches: z = angle_weight x angle + rate_weight x rate, growing by
// growth_per_drive x (lambda - 1) per unit drive.
struct UnstableMode {
    bool present = false;
    double angle_weight = 0.0;
    double rate_weight = 0.0;
    double growth_per_drive = 0.0;
};
// The program's plant's, decoupled from the cart: w the left eigenvector of its eigenvalue
// lambda = 1.09983, so that one sample takes z to lambda z + b u with |b| = 0.025422;
// growth_per_drive is |b| / (lambda - 1).
inline constexpr UnstableMode kProgramUnstableMode{true, 0.9522957362605379, 0.10007546402590398,
                                                   0.25465152460377355};
// A plant's: the program's for the program's plant; for another, computed when its angle and
// rate rows read only each other and have a real eigenvalue above 1; none otherwise (the
// recovery test is then off).
[[nodiscard]] UnstableMode unstable_mode(const PlantTables& plant);

}  // namespace study
