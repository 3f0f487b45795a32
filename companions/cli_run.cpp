// pend_study run: one scenario, its time history and its summary.
#include "cli_common.h"
#include "float_rules.h"
#include "run.h"

namespace study::cli {

Subcommand add_run(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    o->output = "pend_run.txt";
    CLI::App* app = parent.add_subcommand(
        "run",
        "One scenario: writes its time history in the form of pend.txt and prints a summary");
    add_reference(app, *o);
    add_initial(app, *o);
    // The same constant is the default of Options::steps, so the help text and the value used
    // agree without setting o->steps here.
    add_steps(app, *o, loop::kSteps);
    add_controller(app, *o);
    add_design(app, *o);
    add_output(app, *o, "the time history (default pend_run.txt)");
    // The closure also captures app, because the refusal check asks it which options were typed.
    // The parent owns that app and must still exist when this runs.
    return {app, [app, o] {
                // Comes before open_output, so a refused combination of options leaves an earlier
                // history file untouched.
                if (const std::string refused = refused_controller_option(app, *o);
                    !refused.empty()) {
                    return bad_input(refused);
                }
                const Scenario s = scenario_of(*o);
                std::FILE* history = open_output(o->output);
                if (history == nullptr) {
                    return 2;
                }
                const RunSummary summary = run_scenario(s, history);
                if (close_output(history, o->output) != 0) {
                    return 1;
                }
                print_design_note(stdout, *o);
                print_run(stdout, s, summary);
                return finish(0);
            }};
}

}  // namespace study::cli
