/*
 * Writes the parts of a JSON report that say which loop ran: the design's file and shape, its
 * effects, and the scales and arithmetic of its controller. The functions add keys to an object
 * the caller has already opened, except written_json, which writes a value and needs its key
 * written first. Much that does not apply is written as null, so the key is still there, but
 * effects, a split delay and cart-pole parameters are left out altogether. The design part depends
 * on a file being named, whereas the arithmetic part is written for the program's own loop too.
 */
#include "loop_json.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "design.h"
#include "float_rules.h"
#include "json.h"

namespace study {

namespace {

// Adds both keys to the open object, for loop_json and controller_json alike. The ideal controller
// narrows nothing, so neither an overflow nor a rounding rule applies to it.
void arithmetic_of(JsonWriter& w, Variant v) {
    w.key("overflow");
    if (v == Variant::ideal) {
        w.null();
    } else {
        // Only the two saturating variants are named here and everything else falls to "wrap", so
        // a new saturating variant must be added to this test.
        const bool saturate = v == Variant::saturate_floor || v == Variant::saturate_nearest;
        w.string(saturate ? "saturate" : "wrap");
    }
    w.key("rounding");
    if (v == Variant::ideal) {
        w.null();
    } else {
        w.string(rounding_of(v) == Rounding::nearest ? "nearest" : "floor");
    }
}

// The matrix is stored flat, row by row, with cols as the stride as well as the width: in a 2 by 3
// matrix, row 1 column 2 is element 5. Pass the sizes the table is packed with, since a wrong cols
// misplaces every row after the first.
template <class T>
void matrix_json(JsonWriter& w, const char* key, const T& m, std::size_t rows, std::size_t cols) {
    w.key(key).begin_array();
    for (std::size_t i = 0; i < rows; ++i) {
        w.begin_array();
        for (std::size_t j = 0; j < cols; ++j) {
            w.number(m[cols * i + j]);
        }
        w.end_array();
    }
    w.end_array();
}

void names_json(JsonWriter& w, const char* key, const std::vector<std::string>& names) {
    w.key(key).begin_array();
    for (const std::string& n : names) {
        w.string(n);
    }
    w.end_array();
}

// "effects": what a design's loop meets beyond its equations (null for each one off) and the
// seed and trial of its noise; the key is written only for a design with some effect on, so a
// design without them writes what it always has.
void effects_json(JsonWriter& w, const Design& d, const Scenario& s) {
    const Effects& fx = d.effects;
    if (!fx.any()) {
        return;
    }
    // The count comes from the caller, not from the container, so only the entries the plant's
    // sizes call for are written. The cast lets one helper serve different element types.
    const auto list = [&](const auto& values, std::size_t n) {
        w.begin_array();
        for (std::size_t i = 0; i < n; ++i) {
            w.number(static_cast<double>(values[i]));
        }
        w.end_array();
    };
    w.key("effects").begin_object();
    w.key("seed").integer(static_cast<std::int64_t>(s.seed));
    w.key("trial").integer(static_cast<std::int64_t>(s.trial));
    w.key("sensor_noise");
    if (fx.sensor_noise_on()) {
        list(fx.sensor_noise, d.plant.outputs);
    } else {
        w.null();
    }
    w.key("adc_bits");
    // Bit counts go out as integers, which is why this loop does not use the list helper, whose
    // values are written as doubles.
    if (fx.adc_on()) {
        w.begin_array();
        for (std::size_t c = 0; c < d.plant.outputs; ++c) {
            w.integer(fx.adc_bits[c]);
        }
        w.end_array();
    } else {
        w.null();
    }
    w.key("delay");
    fx.delay_on() ? w.number(fx.delay) : w.null();
    // A linear plant's sample split by a fraction of a sample's delay: the holds of its two
    // parts as run (A and B of each), for a reader to check and run again.
    if (fx.delay != std::floor(fx.delay) && !d.cart_pole) {
        // A delay of 1.5 samples differs from its floor of 1 and gets the split; a delay of 2 or 0
        // does not. A cart-pole gets none at any delay.
        const PlantTables& p = d.plant;
        w.key("split").begin_object();
        // The pairs hold pointers, so the two parts are read in place and their matrices are not
        // copied. Both use the plant's own state and input counts.
        for (const auto& [key, part] :
             {std::pair{"first", &fx.first_part}, std::pair{"rest", &fx.rest_part}}) {
            w.key(key).begin_object();
            matrix_json(w, "A", part->a, p.states, p.states);
            matrix_json(w, "B", part->b, p.states, p.inputs);
            w.end_object();
        }
        w.end_object();
    }
    w.key("disturbance");
    if (fx.disturbance_on()) {
        // The kind is known to be on at this point, so whatever is neither a step nor a pulse is
        // written as noise.
        const bool step = fx.disturbance == DisturbanceKind::step;
        const bool pulse = fx.disturbance == DisturbanceKind::pulse;
        w.begin_object();
        w.key("kind").string(step ? "step" : pulse ? "pulse" : "noise");
        w.key("size");
        list(fx.disturbance_size, d.plant.inputs);
        w.key("at").number(fx.disturbance_at);
        // The width is written as a number for a pulse alone; the key stays for the other kinds,
        // with null.
        w.key("width");
        pulse ? w.number(fx.disturbance_width) : w.null();
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
}

}  // namespace

// Adds its keys to the design object loop_json has open. The shape's drives and sensors appear as
// "inputs" and "outputs", the same words the names and the plant use.
void design_shape_json(JsonWriter& w, const Design& d) {
    const Shape shape = d.shape();
    w.key("shape").begin_object();
    w.key("states").integer(static_cast<std::int64_t>(shape.states));
    w.key("inputs").integer(static_cast<std::int64_t>(shape.drives));
    w.key("outputs").integer(static_cast<std::int64_t>(shape.sensors));
    w.key("controller_states").integer(static_cast<std::int64_t>(shape.controller_states));
    w.end_object();
    w.key("sample_time").number(d.sample_time);
    w.key("continuous").boolean(d.continuous);
    w.key("names").begin_object();
    names_json(w, "states", d.state_names);
    names_json(w, "inputs", d.input_names);
    names_json(w, "outputs", d.output_names);
    w.end_object();
    // The discrete plant the loop runs on: a continuous one's zero-order hold.
    const PlantTables& p = d.plant;
    w.key("plant").begin_object();
    // The sizes must follow the plant's packing: A is states by states, B states by inputs, C
    // outputs by states and D outputs by inputs.
    matrix_json(w, "A", p.a, p.states, p.states);
    matrix_json(w, "B", p.b, p.states, p.inputs);
    matrix_json(w, "C", p.c, p.outputs, p.states);
    matrix_json(w, "D", p.d, p.outputs, p.inputs);
    w.end_object();
    // A cart-pole's parameters: the loop runs it, the plant above being its linearization.
    if (d.cart_pole) {
        const CartPole& c = *d.cart_pole;
        w.key("cart_pole").begin_object();
        w.key("cart_mass").number(c.cart_mass);
        w.key("pole_mass").number(c.pole_mass);
        w.key("pole_length").number(c.pole_length);
        w.key("pole_inertia").number(c.pole_inertia);
        w.key("gravity").number(c.gravity);
        w.key("cart_friction").number(c.cart_friction);
        w.key("pivot_friction").number(c.pivot_friction);
        w.key("substeps").integer(c.substeps);
        w.end_object();
    }
}

// An empty file name stands for nothing written and gives null in place of the object.
void written_json(JsonWriter& w, const DesignSource& written) {
    if (written.file.empty()) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("file").string(written.file);
    w.key("sha256").string(written.sha256);
    w.end_object();
}

// With one_controller false the report covers no single controller, so overflow and rounding are
// null. They are null for the ideal controller as well, so those keys alone do not tell the two
// cases apart.
void loop_json(JsonWriter& w, const DesignSource& design, const Scenario& s, bool one_controller) {
    w.key("design");
    if (design.file.empty()) {
        w.null();
    } else {
        w.begin_object();
        w.key("file").string(design.file);
        w.key("sha256").string(design.sha256);
        w.key("quantization");
        design.note.empty() ? w.null() : w.string(design.note);
        // This reads the scenario's own pointer, not design_of, so the program's built-in design
        // is never described under a file's name.
        if (s.design) {
            design_shape_json(w, *s.design);
            effects_json(w, *s.design, s);
        }
        w.end_object();
    }
    // Where the scenario has no design, this gives the program's own, so the word length, scales
    // and ranges are written even when "design" is null.
    const Design& d = design_of(s);
    w.key("arithmetic").begin_object();
    w.key("word_length").integer(d.word_length);
    scales_json(w, d.controller);
    w.key("sensor_range").begin_array();
    for (std::size_t c = 0; c < d.plant.outputs; ++c) {
        const double r = d.sensor_range[c];
        w.number(r);
    }
    w.end_array();
    if (one_controller) {
        arithmetic_of(w, s.controller);
    } else {
        w.key("overflow").null();
        w.key("rounding").null();
    }
    w.end_object();
}

void controller_json(JsonWriter& w, Variant controller) {
    w.key("controller").string(variant_name(controller));
    arithmetic_of(w, controller);
}

// Each key takes one of two forms, and a reader must accept both: a single integer where the rows
// share a scale, or an array with one integer a row.
void scales_json(JsonWriter& w, const ControllerTables& t) {
    const auto one = [&](const char* key, std::optional<std::int32_t> shared, const auto& scale,
                         std::size_t rows) {
        w.key(key);
        // This tests whether a shared scale is present, not its value, so a shared scale of 0
        // would still be written as an integer.
        if (shared) {
            w.integer(*shared);
            return;
        }
        w.begin_array();
        for (std::size_t i = 0; i < rows; ++i) {
            w.integer(scale[i]);
        }
        w.end_array();
    };
    // State scales run over the controller's states and output scales over its outputs, so the two
    // arrays can differ in length.
    one("state_scale", shared_state_scale(t), t.state_scale, t.states);
    one("output_scale", shared_output_scale(t), t.output_scale, t.outputs);
}

}  // namespace study
