// pend_study run: one scenario, its time history and its summary.
#include "cli_common.h"
#include "float_rules.h"
#include "run.h"

namespace study::cli {

namespace {

int run_command(const CLI::App* app, const Options& o) {
    if (const std::string refused = refused_controller_option(app, o); !refused.empty()) {
        return bad_input(refused);
    }
    const Scenario s = scenario_of(o);
    Outputs outputs(o);
    std::FILE* history = nullptr;
    if (!outputs.add("--output", o.output, history) || !outputs.add_results()) {
        return 2;
    }
    const RunSummary summary = run_scenario(s, history);
    return outputs.finish({[&](std::FILE* out) { print_run(out, s, summary); },
                           [&](std::FILE* out) { print_run_json(out, s, summary); }});
}

}  // namespace

Subcommand add_run(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    o->output = "pend_run.txt";
    CLI::App* app = parent.add_subcommand(
        "run",
        "One scenario: writes its time history in the form of pend.txt and prints a summary");
    add_reference(app, *o);
    add_initial(app, *o);
    add_steps(app, *o, loop::kSteps);
    add_controller(app, *o);
    add_output(app, *o, "the time history (default pend_run.txt)");
    add_format(app, *o);
    return {app, [app, o] { return run_command(app, *o); }};
}

}  // namespace study::cli
