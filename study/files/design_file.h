// Design files: a whole loop in TOML, read with toml++ and checked key by key, and written back
// with counts and scales.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "design.h"

namespace study {

// Bad input in a design file: what() is one line, "FILE:LINE: KEY: REASON".
struct DesignError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The design in `text`, read as the file `name`. Throws DesignError on a syntax error, an unknown
// key, a missing or misshapen table, a count outside int16, a scale outside 1..2^31-1, a range
// not finite and positive, a non-finite entry, or counts and real gains both given. Real gains
// are quantized (quantize(), the design's word length) and kept as given_gains.
[[nodiscard]] Design parse_design(std::string_view text, const std::string& name);
// The same from a file. Only a regular file of at most kDesignFileLimit bytes is read (a
// directory, a device or a FIFO is refused without waiting for a writer); a file that cannot be
// read is named with the reason, "FILE: cannot read: WHY".
[[nodiscard]] Design read_design(const std::string& path);
// A design is a page or two of text: a file far larger is none, and reading it whole would cost
// time and memory for nothing.
inline constexpr long long kDesignFileLimit = 1024LL * 1024;

// What a written design holds of a cart-pole's plant: the model itself, or its linearization at
// upright held over each sample (pend_study linearize).
enum class PlantForm { as_given, linearized };

// The design as a file: `comment` (each line as a TOML comment), then every key with the
// design's value, the controller as counts and scales, and every effect that is on. Reading it
// back gives the same design (without given_gains) bit for bit. A cart-pole is written as
// [plant] model = "cart-pole" with every parameter, or with `linearized` as the linear tables
// A, B, C and D of its linearization. A plant whose delay has a fraction of a sample is written
// in continuous time (its continuous A and B, or the cart-pole's Jacobian), which that fraction
// splits; any other linear plant as its discrete tables.
[[nodiscard]] std::string design_text(const Design& design, const std::string& comment,
                                      PlantForm form = PlantForm::as_given);

// What the tool did with a design given as real gains, one line: the word length and the scales
// it chose; empty for a design given as counts.
[[nodiscard]] std::string quantization_note(const Design& design);

// What a design's loop meets beyond its equations, one line, its figures as the design file gives
// them: "effects: sensor noise 0.001, 0.002, 0; ADC bits 12, 14, 16; delay 1 sample; disturbance
// pulse 0.5 from 0.2 s for 0.05 s; seed S" (each part only when on); empty without effects.
[[nodiscard]] std::string effects_note(const Design& design, std::uint64_t seed);

}  // namespace study
