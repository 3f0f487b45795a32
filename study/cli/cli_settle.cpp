// pend_study settle: the long run of every controller.
#include "cli_common.h"
#include "float_rules.h"
#include "settle.h"

namespace study::cli {

namespace {

// Checks the initial state first, then hands the scenario and the open tail file to settle in one
// options struct, and prints the rows it returns.
int settle_command(const Options& o) {
    if (const std::string refused = refused_initial(o); !refused.empty()) {
        return bad_input(refused);
    }
    SettleOptions so;
    so.base = scenario_of(o);
    so.progress = progress_wanted();
    Outputs outputs(o);
    // Opens into so.tail, so it has to come before settle(so). The handle stays null when no
    // output was named, as by default.
    if (!outputs.add("--output", o.output, so.tail) || !outputs.add_results()) {
        return 2;
    }
    const std::vector<SettleRow> rows = settle(so);
    return outputs.finish(
        {[&](std::FILE* out) {
             print_design_note(out, o);
             print_settle(out, so.base, rows);
         },
         [&](std::FILE* out) { print_settle_json(out, design_source(o), so.base, rows); }});
}

}  // namespace

Subcommand add_settle(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    // The default for add_steps below. At 10000 steps the tail file, a tenth of the run, covers
    // the last 1000.
    o->steps = 10000;
    CLI::App* app = parent.add_subcommand(
        "settle", "The long run of every controller: bands, offset, dither and limit cycle");
    add_reference(app, *o);
    add_initial(app, *o);
    add_steps(app, *o, o->steps);
    add_design(app, *o);
    add_seed(app, *o);
    add_output(app, *o, "the last tenth of every run, side by side (none by default)");
    add_format(app, *o);
    return {app, [o] { return settle_command(*o); }};
}

}  // namespace study::cli
