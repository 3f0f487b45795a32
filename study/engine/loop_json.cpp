#include "loop_json.h"

#include "design.h"
#include "float_rules.h"
#include "json.h"

namespace study {

namespace {

void arithmetic_of(JsonWriter& w, Variant v) {
    w.key("overflow");
    if (v == Variant::ideal) {
        w.null();
    } else {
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

}  // namespace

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
        w.end_object();
    }
    const Design d = s.design ? *s.design : program_design();
    w.key("arithmetic").begin_object();
    w.key("word_length").integer(d.word_length);
    w.key("state_scale").integer(d.controller.state_scale);
    w.key("output_scale").integer(d.controller.output_scale);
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

}  // namespace study
