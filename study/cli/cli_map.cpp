// pend_study map: kept or lost over a grid of initial states.
#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>

#include "cli_common.h"
#include "float_rules.h"
#include "map.h"
#include "progress.h"

namespace study::cli {

namespace {

// The texts hold the defaults until parsing replaces them. The two given flags are needed because
// the text alone cannot tell: someone may type --x angle:-0.6:1.8, which equals the default.
struct MapCommand {
    Options o;
    std::string x = "angle:-0.6:1.8";
    std::string y = "rate:-20:35";
    std::string controllers = "wrap/floor,saturate/floor,ideal";
    bool x_given = false;
    bool y_given = false;
    int trials = 1;
};

// Checks the form of an axis while the command line is parsed; an empty string means accepted, as
// CLI11 expects. No design is passed, since it may come later on the line. The axis parsed here is
// dropped, and map_command parses the text again with the design's state names.
const CLI::Validator kAxis(
    [](const std::string& text) {
        MapAxis axis;
        return parse_axis(text, axis, nullptr, true);
    },
    "");

// Only the verdict is kept; map_command parses the same text again to fill its own list.
const CLI::Validator kControllers(
    [](const std::string& text) {
        std::vector<Variant> variants;
        return parse_controllers(text, variants);
    },
    "");

// Turns the parsed options into a map run. Everything cheap to refuse comes first: axes, then
// files, then the time estimate, and only then the long computation.
int map_command(const MapCommand& c) {
    MapOptions mo;
    mo.base = scenario_of(c.o);
    mo.grid = c.o.grid;
    mo.threads = c.o.threads;
    mo.trials = c.trials;
    mo.progress = progress_wanted();
    // A design not of the program's shape names its own states; its default axes are its first
    // two states (or its one state and the reference), each from -1 to 1.
    const Design* named =
        c.o.design && !has_program_shape(*c.o.design) ? c.o.design.get() : nullptr;
    // Copies, because the defaults may be rewritten for this design while the command stays const.
    std::string x = c.x;
    std::string y = c.y;
    default_map_axes(named, c.x_given, c.y_given, x, y);
    // The tuples hold pointers so that the parsed axis lands in mo itself. The text is read after
    // the defaults are settled, and the first bad axis ends the command.
    for (const auto& [option, text, axis] :
         {std::tuple("--x", &x, &mo.x), std::tuple("--y", &y, &mo.y)}) {
        if (std::string why = parse_axis(*text, *axis, named); !why.empty()) {
            return bad_input(std::string(option) + ": " + why);
        }
    }
    // The reason is dropped because kControllers has already accepted any typed list, and the
    // default is a fixed list of known names.
    static_cast<void>(parse_controllers(c.controllers, mo.variants));
    // Two axes on one value would set it twice in each cell, leaving one axis without effect.
    if (mo.x.same_value(mo.y)) {
        return bad_input(std::string("--x and --y: both set the ") + axis_name(mo.x));
    }
    // This needs the grid size, so it cannot be part of kAxis. Ends that are finite can still span
    // too much: -1e308 to 1e308 is 2e308 wide, above the largest double of about 1.8e308.
    for (const auto& [option, text, axis] :
         {std::tuple("--x", x, mo.x), std::tuple("--y", y, mo.y)}) {
        if (!axis_finite(axis, mo.grid)) {
            return bad_input(std::string(option) + ": " + text + ": on a grid of " +
                             std::to_string(mo.grid) +
                             ", its cells' values or width are not finite");
        }
    }
    Outputs outputs(c.o);
    std::FILE* out = nullptr;
    if (!outputs.add("--output", c.o.output, out) || !outputs.add_results()) {
        return 2;
    }
    // At most every cell runs every step with every controller; the threads share it.
    const double work = static_cast<double>(mo.grid) * mo.grid *
                        static_cast<double>(mo.variants.size()) * mo.base.steps * mo.trials;
    // With the defaults the work is 201 x 201 cells x 3 controllers x 1000 steps x 1 trial, about
    // 1.21e8 loop steps. At 10 ns a step on 4 threads that is about 0.3 s. The product is taken in
    // double because large grids would overflow an int.
    const double step = measured_step_seconds(mo);
    // Threads beyond the cores do not shorten the estimate. The run itself still gets the number
    // asked for.
    const unsigned threads = std::min(mo.threads, available_cores());
    const double seconds = work * step / threads;
    char estimate[200];
    std::snprintf(estimate, sizeof estimate,
                  "%d x %d cells, %zu controllers, %d steps: up to %.3g loop steps, about %s "
                  "at %.0f ns a step on %u threads",
                  mo.grid, mo.grid, mo.variants.size(), mo.base.steps, work,
                  clock_text(seconds).c_str(), step * 1e9, threads);
    // A nonzero value is already the exit status and is passed on before the map starts.
    if (const int refused = over_limit(c.o, seconds, 0.0, estimate); refused != 0) {
        return refused;
    }
    const MapResult result = map(mo);
    if (out != nullptr) {
        write_map(out, result);
    }
    return outputs.finish(
        {[&](std::FILE* f) {
             print_design_note(f, c.o);
             print_map(f, mo, result);
         },
         [&](std::FILE* f) { print_map_json(f, design_source(c.o), mo, result); }});
}

}  // namespace

// Sets this command's defaults, registers its options and returns the callback. The defaults come
// first because add_steps is handed the current step count.
Subcommand add_map(CLI::App& parent) {
    auto c = std::make_shared<MapCommand>();
    Options& o = c->o;
    o.steps = 1000;
    o.output = "pend_map.dat";
    o.threads = available_cores();
    CLI::App* app = parent.add_subcommand(
        "map",
        "Kept or lost over a grid of two values: initial angle against angle rate by default");
    add_reference(app, o);
    add_steps(app, o, o.steps);
    add_design(app, o);
    add_seed(app, o);
    add_integer(app, "--trials", c->trials, 1, kMapTrialsLimit,
                "the trials each cell runs, each its own noise streams of --seed: the data file "
                "then holds each cell's share kept, 1 to 255 (default 1)");
    add_integer(app, "--grid", o.grid, 2, 4001, "cells per side, 2 to 4001 (default 201)");
    // The text goes straight into the command's string, and kAxis refuses a malformed one before
    // the callback runs. Whether a name belongs to the design is settled later.
    app->add_option("--x", c->x,
                    "the x axis and its range, NAME:FROM:TO with FROM below TO, NAME one of "
                    "angle, position, rate (angle rate), velocity (the initial state's) or "
                    "reference; for a design of another shape one of its states (by default its "
                    "first, -1 to 1) or reference (default angle:-0.6:1.8)")
        ->check(kAxis)
        ->type_name("NAME:FROM:TO");
    app->add_option("--y", c->y,
                    "the y axis, as --x, on another value; for a design of another shape by "
                    "default its second state, or the reference, -1 to 1 (default rate:-20:35)")
        ->check(kAxis)
        ->type_name("NAME:FROM:TO");
    app->add_option("--controllers", c->controllers,
                    "the controllers mapped, any of wrap/floor, wrap/nearest, saturate/floor, "
                    "saturate/nearest, ideal, each at most once (default "
                    "wrap/floor,saturate/floor,ideal)")
        ->check(kControllers)
        ->type_name("NAME,...");
    add_threads(app, o);
    add_output(app, o, "the kept/lost grid (default pend_map.dat)");
    add_format(app, o);
    add_yes(app, o);
    // The counts mean something only after parsing, so they are read in the callback and not at
    // registration.
    return {app, [app, c] {
                c->x_given = app->count("--x") > 0;
                c->y_given = app->count("--y") > 0;
                return map_command(*c);
            }};
}

}  // namespace study::cli
