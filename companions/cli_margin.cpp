// pend_study margin: the largest reference and initial angle each controller still keeps.
#include "cli_common.h"
#include "float_rules.h"
#include "margin.h"

namespace study::cli {

Subcommand add_margin(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    // No controller option is added here, so the base scenario keeps "fixed", with the design's
    // own overflow and rounding when there is one and wrap and floor otherwise.
    o->steps = 2000;
    CLI::App* app = parent.add_subcommand(
        "margin", "The largest reference and initial angle still kept, for every controller");
    add_reference(app, *o);
    add_initial(app, *o);
    add_steps(app, *o, o->steps);
    add_design(app, *o);
    add_output(app, *o,
               "the peak angle count against the reference, every controller (none by default)");
    return {app, [o] {
                MarginOptions mo;
                mo.base = scenario_of(*o);
                mo.progress = progress_wanted();
                // The && opens a file only when a path was given; an empty path skips the
                // assignment and the run goes on without a sweep file. Status 2 then means that a
                // named file could not be created.
                if (!o->output.empty() && (mo.sweep = open_output(o->output)) == nullptr) {
                    return 2;
                }
                const std::vector<MarginRow> rows = margin(mo);
                // Tests the handle first, since without --output there is nothing to close.
                if (mo.sweep != nullptr && close_output(mo.sweep, o->output) != 0) {
                    return 1;
                }
                print_design_note(stdout, *o);
                print_margin(stdout, mo.base, rows);
                return finish(0);
            }};
}

}  // namespace study::cli
