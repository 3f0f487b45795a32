// pend_study map: kept or lost over a grid of initial states.
#include <string>

#include "cli_common.h"
#include "float_rules.h"
#include "map.h"
#include "progress.h"

namespace study::cli {

Subcommand add_map(CLI::App& parent) {
    // The options hold references into this object, and after the return only the closure owns it.
    // The caller must therefore keep the returned Subcommand until parsing is over.
    auto o = std::make_shared<Options>();
    // These defaults are set before the options are added because the help texts quote o->steps
    // and o->threads at that moment.
    o->steps = 1000;
    o->output = "pend_map.dat";
    o->threads = available_cores();
    CLI::App* app = parent.add_subcommand(
        "map", "Kept or lost over a grid of initial angle against initial angle rate");
    add_reference(app, *o);
    add_steps(app, *o, o->steps);
    add_design(app, *o);
    // Work grows with the square of this number: the default 201 gives 40401 cells, and 4001 gives
    // about 16 million.
    app->add_option("--grid", o->grid, "cells per side, 2 to 4001 (default 201)")
        ->check(kInteger)
        ->check(CLI::Range(2, 4001));
    app->add_option(
           "--threads", o->threads,
           "worker threads, 1 to 1024 (default every core: " + std::to_string(o->threads) + ")")
        ->check(kInteger)
        ->check(CLI::Range(1, 1024));
    add_output(app, *o, "the kept/lost grid (default pend_map.dat)");
    return {app, [o] {
                MapOptions mo;
                mo.base = scenario_of(*o);
                mo.grid = o->grid;
                mo.threads = o->threads;
                mo.progress = progress_wanted();
                std::FILE* out = open_output(o->output);
                if (out == nullptr) {
                    return 2;
                }
                const MapResult result = map(mo);
                write_map(out, result);
                // The file is closed before anything is printed, so a failed write ends with
                // status 1 and no table on standard output.
                if (close_output(out, o->output) != 0) {
                    return 1;
                }
                print_design_note(stdout, *o);
                print_map(stdout, mo, result);
                return finish(0);
            }};
}

}  // namespace study::cli
