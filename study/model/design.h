// A design of the whole loop: the controller's Q15 tables and scales, its arithmetic, the sensor
// ranges, the drive range and reference gain, and the plant. The program's loop is one design
// (program_design()); the study runs any other on the same loop with run-time tables.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cart_pole.h"
#include "closed_loop.h"
#include "controller_kernel.h"
#include "plant.h"
#include "plant_analysis.h"
#include "shape.h"

namespace study {

// The program's shape, in which every program-shape tool (scale, wordlength, the program's loop)
// reads a design's tables.
inline constexpr std::size_t kStateRows = Controller::kStates;
inline constexpr std::size_t kInputColumns = Controller::kInputs;

// The controller's tables, each row-major and packed at the start of its array (row i of A at
// entry k i, of B at p i, of C at k i, of D at p i), the rest zero; for the program's shape the
// layout of controller_tables.h. An entry e of row i of A or B stands for (e / 32768) x
// (state_scale[i] / 32768), one of row j of C or D for (e / 32768) x (output_scale[j] / 32768).
// Every row may have its own scale; the entries past the rows are 1, except that with no state
// rows (k = 0) state_scale[0] keeps the one number a design file gave.
template <std::size_t N>
constexpr std::array<std::int32_t, N> every_row(std::int32_t s) {
    std::array<std::int32_t, N> a{};
    a.fill(s);
    return a;
}
struct ControllerTables {
    std::array<q15, kMaxControllerStates * kMaxControllerStates> a{};
    std::array<q15, kMaxControllerStates * kMaxSensors> b{};
    std::array<q15, kMaxDrives * kMaxControllerStates> c{};
    std::array<q15, kMaxDrives * kMaxSensors> d{};
    std::array<std::int32_t, kMaxControllerStates> state_scale = every_row<kMaxControllerStates>(1);
    std::array<std::int32_t, kMaxDrives> output_scale = every_row<kMaxDrives>(1);
    std::size_t states = kStateRows;     // k
    std::size_t inputs = kInputColumns;  // p, the sensors
    std::size_t outputs = 1;             // m, the commands
    bool operator==(const ControllerTables&) const = default;
};

// The plant's tables, packed row-major in the same way: row i of A at entry n i, of B at m i,
// of C at n i, of D at m i.
struct PlantTables {
    std::array<double, kMaxPlantStates * kMaxPlantStates> a{};
    std::array<double, kMaxPlantStates * kMaxDrives> b{};
    std::array<double, kMaxSensors * kMaxPlantStates> c{};
    std::array<double, kMaxSensors * kMaxDrives> d{};
    std::size_t states = Plant::kStates;
    std::size_t inputs = Plant::kInputs;
    std::size_t outputs = Plant::kOutputs;
    bool operator==(const PlantTables&) const = default;
};
// The tables Plant runs on.
[[nodiscard]] const PlantTables& program_plant_tables();

// Real gains in the controller's layout: what the counts and scales stand for, each gain on
// counts / 32768 (full scale).
struct RealGains {
    std::array<double, kMaxControllerStates * kMaxControllerStates> a{};
    std::array<double, kMaxControllerStates * kMaxSensors> b{};
    std::array<double, kMaxDrives * kMaxControllerStates> c{};
    std::array<double, kMaxDrives * kMaxSensors> d{};
    std::size_t states = kStateRows;
    std::size_t inputs = kInputColumns;
    std::size_t outputs = 1;
    bool operator==(const RealGains&) const = default;
};

// What kept means for one output: within tolerance of its target over the run's last tenth.
struct JudgedOutput {
    std::size_t output = 0;
    bool target_is_reference = false;  // the target is the reference (times the sensor's weight)
    double target = 0.0;               // else this value
    double tolerance = 0.05;
};

// What the loop meets beyond its equations, each off by default (a design without them runs as
// it always has): noise on what the sensors read, an ADC coarser than the count, a late
// actuator and a force on the plant's inputs. The noise is seeded (noise.h): a scenario's seed
// and trial choose its streams.
enum class DisturbanceKind { none, step, pulse, noise };
struct Effects {
    // Sensor c reads y[c] + sensor_noise[c] x a normal deviate (stream c), in the output's
    // units, before the conversion to counts; 0: none.
    std::array<double, kMaxSensors> sensor_noise{};
    // Sensor c's ADC resolves adc_bits[c] bits (1..16): the count's low 16 - adc_bits[c] bits
    // are cleared (two's complement, so the count is floored to a multiple of 2^(16 - bits)).
    // The ideal controller reads real values and has no ADC.
    std::array<int, kMaxSensors> adc_bits{16, 16, 16, 16, 16, 16, 16, 16};
    // The drive applied `delay` samples after it was commanded (>= 0): its whole part is a
    // queue of past drives (zero before the first), a fraction f holds the older drive for the
    // first f of the sample and the newer for the rest.
    double delay = 0.0;
    // With a fraction, a linear plant's two parts of the sample: the holds (A and B) over
    // f x sample_time and over the rest, in PlantTables' layout; or the cart-pole's substeps of
    // the first part (f x substeps, a whole number).
    PlantTables first_part;
    PlantTables rest_part;
    int first_substeps = 0;
    // Added to each drive the plant takes: a step of disturbance_size from disturbance_at
    // (seconds), a pulse of it for disturbance_width seconds from then, or from then on noise of
    // that deviation (stream kDisturbanceStream + j).
    DisturbanceKind disturbance = DisturbanceKind::none;
    std::array<double, kMaxDrives> disturbance_size{};
    double disturbance_at = 0.0;
    double disturbance_width = 0.0;

    [[nodiscard]] bool sensor_noise_on() const {
        return std::any_of(sensor_noise.begin(), sensor_noise.end(),
                           [](double s) { return s != 0.0; });
    }
    [[nodiscard]] bool adc_on() const {
        return std::any_of(adc_bits.begin(), adc_bits.end(), [](int b) { return b != 16; });
    }
    [[nodiscard]] bool delay_on() const { return delay != 0.0; }
    [[nodiscard]] bool disturbance_on() const { return disturbance != DisturbanceKind::none; }
    [[nodiscard]] bool any() const {
        return sensor_noise_on() || adc_on() || delay_on() || disturbance_on();
    }
    bool operator==(const Effects&) const = default;
};

struct Design {
    ControllerTables controller;
    Overflow overflow = Overflow::wrap;
    Rounding rounding = Rounding::floor;
    std::array<double, kMaxSensors> sensor_range{4.0, 2.0, 1000.0};
    // Sensor c converts y[c] - reference x sensor_reference[c] (the error form of a tracking
    // loop); 0 for the program's sensors.
    std::array<double, kMaxSensors> sensor_reference{};
    std::array<double, kMaxDrives> drive_range{loop::kDriveRange};
    std::array<double, kMaxDrives> reference_gain{loop::kReferenceGain};
    PlantTables plant = program_plant_tables();
    // A nonlinear cart-pole plant ([plant] model = "cart-pole") runs instead of the linear tables,
    // which then hold its linearization at upright, discretized at sample_time: the judge's
    // unstable modes, settle's closed-loop analysis and pend_study linearize use that.
    // Its outputs are rows of C and D that each pick one state or the drive.
    std::optional<CartPole> cart_pole;
    // Seconds per step: the time of step k is k x sample_time.
    double sample_time = loop::kStepSize;
    // The plant's state at step 0 (n values).
    std::array<double, kMaxPlantStates> initial{};
    std::vector<std::string> state_names{plant_state::kNames.begin(), plant_state::kNames.end()};
    std::vector<std::string> input_names{"drive"};
    std::vector<std::string> output_names{plant_output::kNames.begin(), plant_output::kNames.end()};
    // The judged outputs and each output's bound (lost once |y| exceeds it; HUGE_VAL for none).
    std::vector<JudgedOutput> judged{{0, false, 0.0, 0.05}, {1, true, 0.0, 0.05}};
    std::array<double, kMaxSensors> bound{HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL,
                                          HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL};
    // The plant was given in continuous time and discretized at sample_time; continuous_plant
    // keeps the tables as given (A and B in continuous time), which a delay's fraction splits
    // and a written design with that fraction restates.
    bool continuous = false;
    PlantTables continuous_plant;
    // The real gains the file gave, when it gave them instead of counts, and the coefficient
    // word length they were quantized to.
    std::optional<RealGains> given_gains;
    int word_length = 16;
    // The discrete plant's unstable modes, which the judge's recovery test watches in a design
    // not of the program's shape (one of that shape has the program's test, UnstableMode).
    std::vector<PlantMode> modes;
    // The gains were given in the plant's units, with each controller state's full scale.
    bool physical_gains = false;
    std::array<double, kMaxControllerStates> state_range{};
    // The file gave no state_range: each state's was chosen by its worst-case bound
    // (filter_bounds on the physical gains and the sensor ranges).
    bool state_range_chosen = false;
    Effects effects;

    [[nodiscard]] Shape shape() const {
        return {plant.states, plant.inputs, plant.outputs, controller.states};
    }
};

// Whether the design has the program's shape and a linear plant, the kind the program-shape
// tools (and the program's loop) take.
[[nodiscard]] inline bool has_program_shape(const Design& d) {
    return d.shape() == kProgramShape && !d.cart_pole;
}
// Whether it runs on the program's loop with run-time tables (design_loop.h) and in the lanes:
// the program's shape, its sample time and sensors that read the outputs as they are, with no
// effects (which run on study::AnyLoop alone).
[[nodiscard]] inline bool has_program_form(const Design& d) {
    const auto unweighted = [](double w) { return w == 0.0; };
    return has_program_shape(d) && d.sample_time == loop::kStepSize &&
           std::all_of(d.sensor_reference.begin(), d.sensor_reference.end(), unweighted) &&
           !d.effects.any();
}

// Row i's scale: state row i's (i < k), else command row i - k's.
[[nodiscard]] inline std::int32_t row_scale(const ControllerTables& t, std::size_t i) {
    return i < t.states ? t.state_scale[i] : t.output_scale[i - t.states];
}
// The scale every state row (every command row) shares, when they share one: with no state
// rows, the one state_scale[0] holds. Empty when two rows differ.
[[nodiscard]] std::optional<std::int32_t> shared_state_scale(const ControllerTables& t);
[[nodiscard]] std::optional<std::int32_t> shared_output_scale(const ControllerTables& t);
// Every state row's scale (every command row's) set to s, the rest of the entries as above.
void set_state_scale(ControllerTables& t, std::int32_t s);
void set_output_scale(ControllerTables& t, std::int32_t s);
// The scales as text: the shared one, or the rows' separated by commas ("122955,98000").
[[nodiscard]] std::string state_scale_text(const ControllerTables& t);
[[nodiscard]] std::string output_scale_text(const ControllerTables& t);

// The program's tables, from controller_tables.h.
[[nodiscard]] const ControllerTables& program_controller_tables();
// The program's loop as a design, made once.
[[nodiscard]] const Design& program_design();

// What the tables stand for: (e / 32768) x (scale / 32768), exact in binary64.
[[nodiscard]] RealGains real_gains(const ControllerTables& tables);
// Gains in the plant's units (u = C xc + D y, xc' = A xc + B y) as full-scale gains on counts:
// each entry times its column's full scale (a controller state's range, or a sensor's) over its
// row's (a controller state's range, or the drive's), in that order of operations.
[[nodiscard]] RealGains full_scale_gains(const RealGains& g, const Design& d);
// The design's reference gains for a requantization: the given ones, else those of its tables.
[[nodiscard]] RealGains source_gains(const Design& design);

// The worst case of the controller's equations xc' = A xc + B e, u = C xc + D e (g's layout and
// sizes) from xc = 0 with every input |e_c| <= range[c]: state i is at most the sum over n >= 0
// and c of |(A^n B)[i][c]| range[c], command j at most the sum over c of |D[j][c]| range[c] plus
// the sum over n and c of |(C A^n B)[j][c]| range[c] (the l1 norms of the impulse responses). The
// sum over n stops once a power's terms add less than 1e-17 of the largest state's sum; not
// bounded (every figure HUGE_VAL) when A's powers do not die out within a million steps.
struct FilterBounds {
    bool bounded = true;
    std::vector<double> states;    // k
    std::vector<double> commands;  // m
};
[[nodiscard]] FilterBounds filter_bounds(const RealGains& g, std::span<const double> range);

// Row i: a state equation's (i < k) or output j's (i == k + j): its entries of the two tables,
// the states' first (k + p entries).
using RowEntries = Bounded<q15, kMaxControllerStates + kMaxSensors>;
using RowGains = Bounded<double, kMaxControllerStates + kMaxSensors>;
[[nodiscard]] RowEntries row_entries(const ControllerTables& t, std::size_t i);
[[nodiscard]] RowGains row_gains(const RealGains& g, std::size_t i);

// Row i of a controller's (a, b) on the state counts x (k values) and the input counts u (p
// values): the entries of a (row-major, rows of k) times x, then of b (rows of p) times u, summed
// exactly in 64 bits: the one row sum of every run-time controller. A Q15 controller takes its
// low 32 bits (the kernel's sum modulo 2^32), the Q31 controller and the count log the whole.
template <class A, class B, class X, class U>
[[nodiscard]] constexpr std::int64_t row_sum(const A& a, const B& b, std::size_t k, std::size_t p,
                                             std::size_t i, const X& x, const U& u) {
    // Exact: at most k + p products of |entry| <= 2^15 and |count| <= 2^31.
    static_assert((kMaxControllerStates + kMaxSensors) * (std::uint64_t{1} << 46) <
                  (std::uint64_t{1} << 63));
    std::int64_t s = 0;
    for (std::size_t j = 0; j < k; ++j) {
        s += std::int64_t{a[k * i + j]} * x[j];
    }
    for (std::size_t c = 0; c < p; ++c) {
        s += std::int64_t{b[p * i + c]} * u[c];
    }
    return s;
}
// Row r of the tables' k state rows and then their m output rows.
template <class X, class U>
[[nodiscard]] constexpr std::int64_t row_sum(const ControllerTables& t, std::size_t r, const X& x,
                                             const U& u) {
    return r < t.states ? row_sum(t.a, t.b, t.states, t.inputs, r, x, u)
                        : row_sum(t.c, t.d, t.states, t.inputs, r - t.states, x, u);
}

// The largest |row sum| the tables allow, as the kernel's static_assert computes it: the sum of
// the row's |entries| times 2^15.
[[nodiscard]] std::int64_t largest_row_sum(const ControllerTables& t, std::size_t i);
// The first row (0..k-1 a state's, then the outputs') whose sum could leave int32; -1 when none.
[[nodiscard]] int row_that_may_overflow(const ControllerTables& t);
// "state row 2", "output row" (one command) or "output row 1".
[[nodiscard]] std::string row_name(const ControllerTables& t, std::size_t i);

// Quantization of real gains to coefficient words of `bits` bits (2..16), each row's scale
// chosen so that that row's largest |gain| uses the full range (a state row over its entries of
// A and B, a command row over C and D): scale = ceil(m 2^30 / (2^(16-bits) (2^(bits-1) - 1)))
// for the row's largest |gain| m, and each entry the nearest multiple of 2^(16-bits) to
// gain x 2^30 / its row's scale, so the largest lies within 2^(bits-1) - 1 words. A row of
// small gains so keeps the bits a scale shared with larger rows would take from it. A row whose
// gains are all zero gets scale 1. Does not fit when a scale would exceed 2^31 - 1.
struct Quantized {
    ControllerTables tables;
    bool fits = true;
    std::string why;  // when it does not fit
};
[[nodiscard]] Quantized quantize(const RealGains& gains, int bits);
// The same, but where a row's sum could then leave int32 (largest_row_sum), that row's scale is
// raised to the smallest that keeps its sum within it: tables the compile-time kernel takes.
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
