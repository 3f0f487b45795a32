// pend_study run: one scenario, its time history and its summary.
#include "cli_common.h"
#include "float_rules.h"
#include "run.h"

namespace study::cli {

namespace {

// Options are refused before any output is added, so bad input leaves no file behind. The order
// after that is fixed: outputs, size estimate, limit, run, results. A nonzero return before finish
// is the exit status.
int run_command(const CLI::App* app, const Options& o) {
    if (const std::string refused = refused_controller_option(app, o); !refused.empty()) {
        return bad_input(refused);
    }
    if (const std::string refused = refused_initial(o); !refused.empty()) {
        return bad_input(refused);
    }
    // write_count_row lays out a fixed set of sensors, states and one command, which a design of
    // another shape would not fit. Without a design the program's own shape holds.
    if (o.design && !has_program_shape(*o.design) && !o.counts.empty()) {
        return bad_input(
            "--counts: the count log's rows are written for designs of the program's shape");
    }
    const Scenario s = scenario_of(o);
    Outputs outputs(o);
    std::FILE* history = nullptr;
    std::FILE* counts = nullptr;
    // The first add that fails ends the chain, and the command leaves with the status for bad
    // input. A handle still null afterwards means that file was not asked for.
    if (!outputs.add("--output", o.output, history) || !outputs.add("--counts", o.counts, counts) ||
        !outputs.add_results()) {
        return 2;
    }
    // The files' size at most: every line at its widest (a run that blows up may print the
    // largest finite values at every step).
    const double step_bytes = (history != nullptr ? longest_history_line(s.steps) : 0.0) +
                              (counts != nullptr ? longest_count_row(s.steps) : 0.0);
    // The product is taken in double, so a large step count cannot overflow int. With 1000000
    // steps at 200 bytes the estimate is 0.2 GB.
    const double bytes = s.steps * step_bytes;
    char estimate[160];
    std::snprintf(estimate, sizeof estimate,
                  "up to %.1f GB of files for %d steps (%.0f bytes a step at most)", bytes / 1e9,
                  s.steps, step_bytes);
    if (const int refused = over_limit(o, 0.0, bytes, estimate); refused != 0) {
        return refused;
    }
    const RunSummary summary = run_scenario(s, history, counts, progress_wanted());
    return outputs.finish(
        {[&](std::FILE* out) {
             print_design_note(out, o);
             print_run(out, s, summary);
         },
         [&](std::FILE* out) { print_run_json(out, design_source(o), s, summary); }});
}

}  // namespace

Subcommand add_run(CLI::App& parent) {
    // CLI11 keeps references to these fields and fills them at parse time, after this function has
    // returned. The shared pointer in the returned closure keeps them alive until the command
    // runs.
    auto o = std::make_shared<Options>();
    o->output = "pend_run.txt";
    CLI::App* app = parent.add_subcommand(
        "run",
        "One scenario: writes its time history in the form of pend.txt and prints a summary");
    add_reference(app, *o);
    add_initial(app, *o);
    add_steps(app, *o, loop::kSteps);
    add_controller(app, *o);
    add_design(app, *o);
    add_seed(app, *o);
    add_output(app, *o, "the time history (default pend_run.txt)");
    app->add_option("--counts", o->counts,
                    "the count log, one CSV row a step: each sensor's, state's and the "
                    "command's count before and after narrowing to int16 (none by default)")
        ->type_name("FILE");
    add_format(app, *o);
    add_yes(app, *o);
    return {app, [app, o] { return run_command(app, *o); }};
}

}  // namespace study::cli
