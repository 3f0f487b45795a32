// The closed loop: sensor conversion, controller, actuator conversion, plant; and the lines of
// the time-history file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "controller.h"
#include "plant.h"

namespace loop {

inline constexpr std::int32_t kSteps = 71;
inline constexpr double kStepSize = 0.01;
inline constexpr double kFullScale = 32768.0;
// Ranges of plant outputs 0 (angle), 1 (position) and 2 (drive), each mapped to full scale.
inline constexpr std::array<double, Plant::kOutputs> kSensorRange = {4.0, 2.0, 1000.0};
inline constexpr double kDriveRange = 1000.0;
inline constexpr double kReference = 0.9;
inline constexpr double kReferenceGain = -223.6;

// q = (32768 * y) / range, each operation rounded to binary64.
[[nodiscard]] double sensor_scale(double y, double range);

// q truncated toward zero; 0 for a q that is not finite or whose truncation lies outside int64,
// tested before any cast.
[[nodiscard]] std::int64_t truncate_to_int64(double q);

// The low 16 bits of the truncated q as a count: beyond int16 it wraps.
[[nodiscard]] q15 to_count(double q);

// (v * 1000) / 32768 + reference * (-223.6), each operation rounded to binary64, in that order;
// the program's reference is 0.9.
[[nodiscard]] double to_drive(double v, double reference = kReference);

// One line of the time history: the time and the three plant outputs after the step.
struct Sample {
    double t;
    std::array<double, Plant::kOutputs> y;
};

// Controller and plant, both from rest, with the conversions between them. The output arrays
// are taken once at construction and point into the members, so the object is not copyable.
class ClosedLoop {
public:
    ClosedLoop();
    ClosedLoop(const ClosedLoop&) = delete;
    ClosedLoop& operator=(const ClosedLoop&) = delete;

    // Runs step k (sensor, controller, actuator, plant) and returns its line.
    [[nodiscard]] Sample step(std::int32_t k);

    // The latest step's scaled sensor values q, before truncation to counts.
    [[nodiscard]] const std::array<double, Plant::kOutputs>& sensed() const { return q_; }
    // The latest step's command count.
    [[nodiscard]] q15 command() const { return command_[0]; }

private:
    Controller controller_;
    Plant plant_;
    const q15* command_;
    const double* y_;
    std::array<double, Plant::kOutputs> q_{};
};

// Steps a loop from rest through the whole run, into memory.
template <class Loop>
[[nodiscard]] std::array<Sample, kSteps> run_steps() {
    Loop steps;
    std::array<Sample, kSteps> samples{};
    for (std::int32_t k = 0; k < kSteps; ++k) {
        samples[static_cast<std::size_t>(k)] = steps.step(k);
    }
    return samples;
}

// The whole fixed-point run into memory.
[[nodiscard]] inline std::array<Sample, kSteps> run() {
    return run_steps<ClosedLoop>();
}

// Writes one line as "%lf %lf %lf %lf" and the bytes CR LF, so the line end is the same on
// every platform (iov is a binary stream).
void write_line(std::FILE* iov, const Sample& sample);

// Closes iov and gives the exit status: 0, or -1 when the close fails or any earlier write
// failed (a write error must not end as success with a truncated file).
[[nodiscard]] int close_history(std::FILE* iov);

}  // namespace loop
