// pend_study margin: the largest reference and initial angle each controller still keeps.
#include "cli_common.h"
#include "float_rules.h"
#include "margin.h"
#include "progress.h"

namespace study::cli {

namespace {

int margin_command(const Options& o) {
    MarginOptions mo;
    mo.base = scenario_of(o);
    mo.progress = progress_wanted();
    mo.threads = o.threads;
    Outputs outputs(o);
    if (!outputs.add("--output", o.output, mo.sweep) || !outputs.add_results()) {
        return 2;
    }
    const MarginWork w = margin_work(mo);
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
    if (const int refused = over_limit(o, w.seconds, 0.0, estimate); refused != 0) {
        return refused;
    }
    const std::vector<MarginRow> rows = margin(mo);
    return outputs.finish(
        {[&](std::FILE* out) {
             print_design_note(out, o);
             print_margin(out, mo.base, rows);
         },
         [&](std::FILE* out) { print_margin_json(out, design_source(o), mo.base, rows); }});
}

}  // namespace

Subcommand add_margin(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    o->steps = 2000;
    o->threads = available_cores();
    CLI::App* app = parent.add_subcommand(
        "margin", "The largest reference and initial angle still kept, for every controller");
    add_reference(app, *o);
    add_initial(app, *o);
    add_steps(app, *o, o->steps);
    add_design(app, *o, true);
    add_threads(app, *o);
    add_output(app, *o,
               "the peak angle count against the reference, every controller (none by default)");
    add_format(app, *o);
    add_yes(app, *o);
    return {app, [o] { return margin_command(*o); }};
}

}  // namespace study::cli
