// What every result's JSON says of the loop it ran: the design (the file as given and the
// SHA-256 of its bytes, or null for the program's own loop) and the arithmetic (the tables' word
// length and scales, the sensor ranges, the overflow and the rounding).
#pragma once

#include <string>

#include "design.h"
#include "scenario.h"

namespace study {

class JsonWriter;

// Where a design came from; an empty file is the program's own loop.
struct DesignSource {
    std::string file;    // as given on the command line
    std::string sha256;  // of the file's bytes, in hexadecimal
    std::string note;    // how its real gains were quantized; empty for a design of counts
};

// A design's shape and plant, keys in the design's object: "shape": {"states", "inputs",
// "outputs", "controller_states"}, "sample_time", "continuous", "names": {"states", "inputs",
// "outputs"}, "plant": {"A", "B", "C", "D"} (the discrete plant as run, each number the
// shortest that reads back to its double); for a cart-pole, "plant" is its linearization and
// "cart_pole" {"cart_mass", "pole_mass", "pole_length", "pole_inertia", "gravity",
// "cart_friction", "pivot_friction", "substeps"} the plant the loop runs.
void design_shape_json(JsonWriter& w, const Design& design);

// "design": null, or {"file", "sha256", "quantization"} (the note, null for counts) and the
// design's shape and plant (design_shape_json); then
// "arithmetic": {"word_length", "state_scale", "output_scale", "sensor_range": [angle,
// position, drive], "overflow", "rounding"}, of the scenario's design (the program's without
// one). With `one_controller` the overflow and rounding are the scenario's controller's (null
// for the ideal one); without, null: each row of the result names its own (controller_json).
void loop_json(JsonWriter& w, const DesignSource& design, const Scenario& scenario,
               bool one_controller);

// A file a subcommand wrote, as the value of the key being written: null when none was written
// (an empty file), else {"file", "sha256"}.
void written_json(JsonWriter& w, const DesignSource& written);

// "controller" (variant_name), "overflow" ("wrap", "saturate") and "rounding" ("floor",
// "nearest"), both null for the ideal controller: keys in the object being written.
void controller_json(JsonWriter& w, Variant controller);
// The keys "state_scale" and "output_scale": each the number every row of its kind shares, or
// when the rows differ an array of the rows' scales (k state rows, m command rows).
void scales_json(JsonWriter& w, const ControllerTables& tables);

}  // namespace study
