// The closed loop, written once: sensor conversion, controller, actuator conversion, plant. The
// program runs it with its fixed-point Controller; the ideal run, the study, the target's host
// side and the benchmarks run the same Loop with another controller or another way of sensing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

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

// q truncated toward zero and clamped to int16; NaN gives 0. Tested before the cast, so no
// unrepresentable double is ever converted.
[[nodiscard]] q15 to_clamped_count(double q);

// A command's drive on a range: (v * range) / 32768 + reference_term, each operation rounded to
// binary64, in that order; reference_term is the reference times its gain. Every loop converts
// its commands so, the program's and a design's of any shape.
[[nodiscard]] inline double drive_on(double v, double range, double reference_term) {
    const double quotient = (v * range) / kFullScale;
    return quotient + reference_term;
}

// (v * 1000) / 32768 + reference * (-223.6), each operation rounded to binary64, in that order;
// the program's reference is 0.9.
[[nodiscard]] double to_drive(double v, double reference = kReference);

// The time of step k: k * 0.01, never accumulated.
[[nodiscard]] constexpr double time_of(std::int64_t k) {
    return static_cast<double>(k) * kStepSize;
}

// How a controller takes the sensors' scaled values q: as counts converted the program's way
// (wrapping), as clamped counts, or (a controller on real values) as they are.
struct WrappedCounts {
    using Value = q15;
    static Value input(double q) { return to_count(q); }
};
struct ClampedCounts {
    using Value = q15;
    static Value input(double q) { return to_clamped_count(q); }
};
struct RealValues {
    using Value = double;
    static Value input(double q) { return q; }
};

// The conversions between the plant and the counts: the program's ranges and reference gain, as
// constants. A design's loop (the study's) has its own, with the same operations.
struct ProgramConversions {
    static double sense(double y, std::size_t c) { return sensor_scale(y, kSensorRange[c]); }
    static double drive(double command, double reference) { return to_drive(command, reference); }
};

// One step of the loop as every watcher sees it. Value is what the controller computes on: q15
// counts for a fixed-point controller, double for one on real values.
template <class Value>
struct Record {
    std::int32_t k = 0;
    double t = 0.0;                                  // time of the step, k * 0.01
    std::array<double, Plant::kOutputs> q{};         // sensed: scaled plant outputs
    std::array<Value, Controller::kInputs> s{};      // what the controller took (counts, or q)
    std::array<Value, Controller::kStates> from{};   // controller state the update read
    std::array<Value, Controller::kStates> state{};  // controller state after the update
    Value command{};                                 // the controller's output
    double drive = 0.0;                              // the plant's input
    std::array<double, Plant::kOutputs> y{};         // plant outputs after the step
    std::array<double, Plant::kStates> x{};          // plant state after the step
};

// The closed loop of controller C, fed through Sense, with the plant from `initial` and the
// reference's term in every drive. Holds its parts by value and no pointer into itself, so it
// is copyable whenever C is (the study's cycle search copies it to rewind). Conv converts
// between the plant and the counts and P is the plant: the program's by default, a design's in
// the study.
template <class C, class Sense, class Conv = ProgramConversions, class P = Plant>
class Loop {
public:
    using Controller = C;
    using Value = typename Sense::Value;
    using Record = loop::Record<Value>;
    static_assert(P::kStates == Plant::kStates && P::kOutputs == Plant::kOutputs);

    Loop(double reference, const std::array<double, Plant::kStates>& initial, const C& controller)
        : controller_(controller), plant_(initial), reference_(reference) {}
    Loop(double reference, const std::array<double, Plant::kStates>& initial)
        : Loop(reference, initial, C(std::array<Value, C::kStates>{})) {}
    // A loop of a given controller, plant (with its initial state) and conversions.
    Loop(double reference, const C& controller, const P& plant, const Conv& conversions)
        : controller_(controller),
          plant_(plant),
          reference_(reference),
          conversions_(conversions) {}

    // Runs the next step: samples the plant into the controller's inputs, updates the
    // controller, turns its output into the drive and updates the plant.
    Record step() {
        Record r;
        r.k = k_;
        r.t = time_of(k_);
        const double* y = plant_.outputs();
        for (std::size_t c = 0; c < r.q.size(); ++c) {
            r.q[c] = conversions_.sense(y[c], c);
            r.s[c] = Sense::input(r.q[c]);
        }
        r.from = controller_.state();
        controller_.update(r.s);
        r.command = controller_.outputs()[0];
        r.drive = conversions_.drive(static_cast<double>(r.command), reference_);
        plant_.update({r.drive});
        r.y = {y[0], y[1], y[2]};
        r.x = plant_.state();
        r.state = controller_.state();
        ++k_;
        return r;
    }

    [[nodiscard]] const C& controller() const { return controller_; }
    [[nodiscard]] const P& plant() const { return plant_; }
    [[nodiscard]] const Conv& conversions() const { return conversions_; }
    // The number of the step the next call runs.
    [[nodiscard]] std::int32_t next_step() const { return k_; }

private:
    C controller_;
    P plant_;
    double reference_;
    std::int32_t k_ = 0;
    [[no_unique_address]] Conv conversions_{};
};

// The program's loop: its Controller on the program's counts, from rest, reference 0.9.
using ProgramLoop = Loop<Controller, WrappedCounts>;
static_assert(std::is_copy_constructible_v<ProgramLoop> && std::is_copy_assignable_v<ProgramLoop>);

[[nodiscard]] inline ProgramLoop program_loop() {
    return ProgramLoop(kReference, std::array<double, Plant::kStates>{});
}

// A whole run of a loop's first kSteps steps, into memory.
template <class L>
[[nodiscard]] std::array<typename L::Record, kSteps> run_steps(L l) {
    std::array<typename L::Record, kSteps> records{};
    for (auto& r : records) {
        r = l.step();
    }
    return records;
}

// The whole fixed-point run into memory.
[[nodiscard]] inline std::array<ProgramLoop::Record, kSteps> run() {
    return run_steps(program_loop());
}

// Writes one line, the time and the three plant outputs, as "%lf %lf %lf %lf" and the bytes
// CR LF, so the line end is the same on every platform (iov is a binary stream).
void write_line(std::FILE* iov, double t, const std::array<double, Plant::kOutputs>& y);

// Closes iov and gives the exit status: 0, or -1 when the close fails or any earlier write
// failed (a write error must not end as success with a truncated file).
[[nodiscard]] int close_history(std::FILE* iov);

}  // namespace loop
