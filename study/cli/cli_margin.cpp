// pend_study margin: the largest reference and initial state each controller still keeps.
#include <string>

#include "cli_common.h"
#include "design.h"
#include "float_rules.h"
#include "margin.h"
#include "progress.h"

namespace study::cli {

namespace {

// Filled by the parser and shared with the callback, so it outlives add_margin.
struct MarginCommand {
    Options o;
    std::string state;  // --state, empty when not given
    std::int64_t trials = 1;
};

// Builds the search from the options, picks the state to search, opens the outputs, estimates the
// time and then runs. A refusal at any of these steps comes before the search itself.
int margin_command(const MarginCommand& c) {
    const Options& o = c.o;
    if (const std::string refused = refused_initial(o); !refused.empty()) {
        return bad_input(refused);
    }
    MarginOptions mo;
    mo.base = scenario_of(o);
    mo.progress = progress_wanted();
    mo.threads = o.threads;
    mo.trials = c.trials;
    // The program and designs of its form search the angle; another design its first state.
    const Design& d = o.design ? *o.design : program_design();
    // Turns the name into its index in the plant's states. The loop does not stop at a match,
    // because the message for an unknown name lists them all: with states p, q and r, --state q
    // gives index 1, while --state s is refused with "(p, q, r)". Without --state, mo.state keeps
    // its default.
    if (!c.state.empty()) {
        std::string listed;
        bool known = false;
        for (std::size_t i = 0; i < d.plant.states; ++i) {
            listed += (i == 0 ? "" : ", ") + d.state_names[i];
            if (d.state_names[i] == c.state) {
                mo.state = i;
                known = true;
            }
        }
        if (!known) {
            return bad_input("--state: not a state of the plant: " + c.state + " (" + listed + ")");
        }
    }
    Outputs outputs(o);
    // The sweep's file is opened straight into mo, and a null handle there means no sweep. This
    // must come before margin_work, which reads mo to size the job.
    if (!outputs.add("--output", o.output, mo.sweep) || !outputs.add_results()) {
        return 2;
    }
    const MarginWork w = margin_work(mo);
    // Stays empty without a sweep, so the %s in the estimate then adds nothing. Step times are
    // held in seconds: 2.5e-8 prints as 25 ns.
    char sweep[64] = "";
    if (mo.sweep != nullptr) {
        std::snprintf(sweep, sizeof sweep, ", %.0f in the sweep", w.sweep_step_seconds * 1e9);
    }
    char estimate[240];
    std::snprintf(estimate, sizeof estimate,
                  "up to %lld runs of %d steps, %.3g loop steps: about %s at %.0f ns a "
                  "step in the searches%s, on %u threads",
                  static_cast<long long>(w.runs), mo.base.steps, w.steps,
                  clock_text(w.seconds).c_str(), w.search_step_seconds * 1e9, sweep, w.threads);
    // Zero means go on; anything else is the exit status.
    if (const int refused = over_limit(o, w.seconds, 0.0, estimate); refused != 0) {
        return refused;
    }
    const std::vector<MarginRow> rows = margin(mo);
    return outputs.finish(
        {[&](std::FILE* out) {
             print_design_note(out, o);
             print_margin(out, mo, rows);
         },
         [&](std::FILE* out) { print_margin_json(out, design_source(o), mo, rows); }});
}

}  // namespace

// Registers the options with this command's own defaults, set beforehand because add_steps takes
// the current step count.
Subcommand add_margin(CLI::App& parent) {
    auto c = std::make_shared<MarginCommand>();
    Options& o = c->o;
    o.steps = 2000;
    o.threads = available_cores();
    CLI::App* app = parent.add_subcommand(
        "margin", "The largest reference and initial state still kept, for every controller");
    add_reference(app, o);
    add_initial(app, o);
    add_steps(app, o, o.steps);
    add_design(app, o);
    add_seed(app, o);
    add_integer(app, "--trials", c->trials, 1, 100000,
                "the trials each value is judged over, each its own noise streams of --seed: "
                "the margin keeps every trial, and the share kept and the largest values that "
                "keep half the trials are shown, 1 to 100000 (default 1)");
    // No validator is attached, because the valid names depend on the design, which may come later
    // on the command line. margin_command checks the name once both are known.
    app->add_option("--state", c->state,
                    "the plant state whose initial value is searched, within -4..4 for the "
                    "program's angle; a design not of the program's form searches its first "
                    "state by default, and a state other than the program's angle is searched "
                    "within 4 x the range of the sensor that reads it most, or 4 where no output "
                    "reads it (default angle)")
        ->type_name("NAME");
    add_threads(app, o);
    add_output(app, o,
               "the peak count of the first sensor (the program's angle) against the reference, "
               "every controller (none by default)");
    add_format(app, o);
    add_yes(app, o);
    // app is not needed here: an empty state text already tells that --state was not given.
    return {app, [c] { return margin_command(*c); }};
}

}  // namespace study::cli
