/*
 * Settles which controller, design and tables a scenario runs with, and writes the scenario out as
 * text or JSON. A null design stands for the program's own, so the functions that take a scenario
 * test the pointer before they follow it. Text and JSON both branch on has_program_shape: the
 * program's shape gets fixed state names, another shape the names its design carries.
 */
#include "scenario.h"

#include "design.h"
#include "float_rules.h"
#include "json.h"

namespace study {

const char* variant_name(Variant variant) {
    switch (variant) {
        case Variant::wrap_floor:
            return "wrap/floor";
        case Variant::wrap_nearest:
            return "wrap/nearest";
        case Variant::saturate_floor:
            return "saturate/floor";
        case Variant::saturate_nearest:
            return "saturate/nearest";
        case Variant::ideal:
            break;
    }
    // The ideal case breaks out of the switch to here. With no default label, a compiler can still
    // warn when a new enumerator is left out.
    return "ideal";
}

const char* overflow_word(Variant variant) {
    switch (variant) {
        case Variant::wrap_floor:
        case Variant::wrap_nearest:
            return "wraps";
        case Variant::saturate_floor:
        case Variant::saturate_nearest:
            return "clamps";
        case Variant::ideal:
            break;
    }
    return "beyond";
}

Rounding rounding_of(Variant variant) {
    return variant == Variant::wrap_nearest || variant == Variant::saturate_nearest
               ? Rounding::nearest
               : Rounding::floor;
}

Variant chosen_variant(const Design* design, bool ideal, const std::string& overflow,
                       const std::string& rounding) {
    // The ideal choice wins over both strings, which are then not read.
    if (ideal) {
        return Variant::ideal;
    }
    // An empty string defers to the design; without a design it compares unequal to "nearest" and
    // gives floor, as does any other unknown word.
    const bool nearest = design != nullptr && rounding.empty()
                             ? design->rounding == Rounding::nearest
                             : rounding == "nearest";
    // Resolved apart from the rounding: a saturate/nearest design with overflow "wrap" and an
    // empty rounding runs as wrap/nearest.
    const bool saturate = design != nullptr && overflow.empty()
                              ? design->overflow == Overflow::saturate
                              : overflow == "saturate";
    if (saturate) {
        return nearest ? Variant::saturate_nearest : Variant::saturate_floor;
    }
    return nearest ? Variant::wrap_nearest : Variant::wrap_floor;
}

const Design& design_of(const Scenario& scenario) {
    // The reference points into the scenario's shared design, so it is good only while some owner
    // keeps that design alive.
    return scenario.design ? *scenario.design : program_design();
}

const ControllerTables& tables_of(const Scenario& scenario) {
    return scenario.design ? scenario.design->controller : program_controller_tables();
}

void print_scenario(std::FILE* out, const Scenario& s) {
    if (s.design && !has_program_shape(*s.design)) {
        const Design& d = *s.design;
        std::fprintf(out, "reference %g, initial", s.reference);
        for (std::size_t i = 0; i < d.plant.states; ++i) {
            // The first state follows "initial" without a comma, as in "initial a 1, b 2".
            std::fprintf(out, "%s %s %g", i == 0 ? "" : ",", d.state_names[i].c_str(),
                         s.initial[i]);
        }
        std::fprintf(out, ", %d steps\n", s.steps);
        return;
    }
    std::fprintf(
        out, "reference %g, initial angle %g, position %g, angle rate %g, velocity %g, %d steps\n",
        s.reference, s.initial[0], s.initial[1], s.initial[2], s.initial[3], s.steps);
}

void print_units(std::FILE* out, const Scenario& scenario) {
    if (scenario.design && !has_program_shape(*scenario.design)) {
        return;
    }
    std::fprintf(out,
                 "units (assumed; the model states none): angle rad, position m, rates per "
                 "second, drive its own\nthe plant is linear: beyond about 0.3 rad of angle it "
                 "describes no real pendulum\n");
}

void scenario_json(JsonWriter& w, const Scenario& s) {
    // The caller must already have an object open, since this writes a key into it.
    w.key("scenario").begin_object();
    w.key("reference").number(s.reference);
    w.key("initial").begin_object();
    if (s.design && !has_program_shape(*s.design)) {
        const Design& d = *s.design;
        for (std::size_t i = 0; i < d.plant.states; ++i) {
            w.key(d.state_names[i]).number(s.initial[i]);
        }
        // Closes "initial" first, so that "steps" lands beside it in the "scenario" object.
        w.end_object();
        w.key("steps").integer(s.steps);
        w.end_object();
        return;
    }
    for (std::size_t i = 0; i < Plant::kStates; ++i) {
        w.key(plant_state::kNames[i]).number(s.initial[i]);
    }
    w.end_object();
    w.key("steps").integer(s.steps);
    w.end_object();
}

}  // namespace study
