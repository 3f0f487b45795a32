// pend_study map: kept or lost over a grid of initial states.
#include <string>

#include "cli_common.h"
#include "float_rules.h"
#include "map.h"
#include "progress.h"

namespace study::cli {

Subcommand add_map(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    o->steps = 1000;
    o->output = "pend_map.dat";
    o->threads = available_cores();
    CLI::App* app = parent.add_subcommand(
        "map", "Kept or lost over a grid of initial angle against initial angle rate");
    add_reference(app, *o);
    add_steps(app, *o, o->steps);
    add_integer(app, "--grid", o->grid, 2, 4001, "cells per side, 2 to 4001 (default 201)");
    add_threads(app, *o);
    add_output(app, *o, "the kept/lost grid (default pend_map.dat)");
    return {app, [o] {
                MapOptions mo;
                mo.base = scenario_of(*o);
                mo.grid = o->grid;
                mo.threads = o->threads;
                mo.progress = progress_wanted();
                Outputs outputs(*o);
                std::FILE* out = nullptr;
                if (!outputs.add("--output", o->output, out) || !outputs.add_results()) {
                    return 2;
                }
                const MapResult result = map(mo);
                if (out != nullptr) {
                    write_map(out, result);
                }
                return outputs.finish({[&](std::FILE* f) { print_map(f, mo, result); },
                                       [&](std::FILE* f) { print_map(f, mo, result); }});
            }};
}

}  // namespace study::cli
