// pend_study settle: the long run of every controller.
#include "cli_common.h"
#include "float_rules.h"
#include "settle.h"

namespace study::cli {

Subcommand add_settle(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    // Set before add_steps, which is handed this value as the step count.
    o->steps = 10000;
    CLI::App* app = parent.add_subcommand(
        "settle", "The long run of every controller: bands, offset, dither and limit cycle");
    add_reference(app, *o);
    add_initial(app, *o);
    add_steps(app, *o, o->steps);
    add_design(app, *o);
    add_output(app, *o, "the last tenth of every run, side by side (none by default)");
    // The callback holds its own shared_ptr, so the options outlive this function and still exist
    // when the subcommand runs.
    return {app, [o] {
                SettleOptions so;
                so.base = scenario_of(*o);
                so.progress = progress_wanted();
                // Opened before the runs, so a path that fails to open ends the command with 2
                // before the long work starts.
                if (!o->output.empty() && (so.tail = open_output(o->output)) == nullptr) {
                    return 2;
                }
                const std::vector<SettleRow> rows = settle(so);
                // Closed before the printing, so a failed close returns 1 with no table.
                if (so.tail != nullptr && close_output(so.tail, o->output) != 0) {
                    return 1;
                }
                print_design_note(stdout, *o);
                print_settle(stdout, so.base, rows);
                return finish(0);
            }};
}

}  // namespace study::cli
