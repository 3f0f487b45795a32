// A scenario of the closed loop: the reference, the plant's initial state, the number of steps and
// the controller. A plain value: the loop it runs is made in scenario_loop.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "closed_loop.h"
#include "controller_kernel.h"
#include "plant.h"
#include "shape.h"

namespace study {

class JsonWriter;
struct ControllerTables;
struct Design;

// The controller choice: a fixed-point controller with its overflow (which also decides how the
// sensor counts are made: wrapped as the program does, or clamped) and its rounding, or the
// ideal binary64 one. wrap/floor is the program's.
enum class Variant { wrap_floor, wrap_nearest, saturate_floor, saturate_nearest, ideal };
inline constexpr std::array<Variant, 5> kVariants = {Variant::wrap_floor, Variant::wrap_nearest,
                                                     Variant::saturate_floor,
                                                     Variant::saturate_nearest, Variant::ideal};

// "wrap/floor", ..., "ideal".
[[nodiscard]] const char* variant_name(Variant variant);
// What the controller does at a count beyond int16: "wraps", "clamps", or for the ideal
// controller (which has no int16) "beyond".
[[nodiscard]] const char* overflow_word(Variant variant);
// Its rounding (floor for the ideal controller, which never shifts).
[[nodiscard]] Rounding rounding_of(Variant variant);
// The controller a run takes: the ideal one, or the fixed-point one with `overflow` ("wrap",
// "saturate") and `rounding` ("floor", "nearest"), each when empty the design's own (without a
// design, the program's wrap and floor).
[[nodiscard]] Variant chosen_variant(const Design* design, bool ideal, const std::string& overflow,
                                     const std::string& rounding);

struct Scenario {
    double reference = loop::kReference;
    // The plant's state at step 0, in its state order (the program's: angle, position, angle
    // rate, cart velocity); entries past the design's states are zero.
    std::array<double, kMaxPlantStates> initial{};
    std::int32_t steps = loop::kSteps;
    Variant controller = Variant::wrap_floor;
    // The loop's design; null for the program's own, run on the compile-time kernel.
    std::shared_ptr<const Design> design;
    // The noise streams of a design with seeded effects (noise.h): the run's seed and its trial
    // among runs of that seed.
    std::uint64_t seed = 1;
    std::uint64_t trial = 0;
};

// The first four entries of the initial state: the program's plant's.
[[nodiscard]] inline std::array<double, Plant::kStates> program_initial(const Scenario& s) {
    return {s.initial[0], s.initial[1], s.initial[2], s.initial[3]};
}

// The scenario's design, or the program's.
[[nodiscard]] const Design& design_of(const Scenario& scenario);
// The scenario's controller tables: its design's, or the program's.
[[nodiscard]] const ControllerTables& tables_of(const Scenario& scenario);

// "reference R, initial angle A, position P, angle rate W, velocity V, N steps" and a newline.
void print_scenario(std::FILE* out, const Scenario& scenario);
// The two lines every study table carries under its heading: the units the figures are read in
// (the model's files state none: radians and metres are the natural reading of such a model)
// and where the linear model stops describing a real pendulum.
// A design of another shape is in the units its file states: nothing is printed for it.
void print_units(std::FILE* out, const Scenario& scenario);

// "scenario": {"reference", "initial": {"angle", "position", "angle_rate", "velocity"},
// "steps"}, a key and its object in the object being written.
void scenario_json(JsonWriter& w, const Scenario& scenario);

}  // namespace study
