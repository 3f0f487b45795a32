// pend_study scale: each count's peak, bound and headroom, and a realization that leaves every
// count the headroom asked for up to a larger reference.
#include <cmath>
#include <string>
#include <utility>

#include "cli_common.h"
#include "design_file.h"
#include "float_rules.h"
#include "numbers.h"
#include "progress.h"
#include "scale.h"
#include "sha256.h"

namespace study::cli {

// The closure works in a strict order: check the options, estimate the cost, run the study, then
// write the design and data files and print. A refusal or a study without a proposal returns
// before anything is written to them.
Subcommand add_scale(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    // Set before add_steps below, which takes this value as the option's default.
    o->steps = kScaleMarginSteps;
    o->output = "pend_scaled.toml";
    // Zero is a valid reference and so cannot stand for "not given"; the command asks CLI11
    // whether the option appeared.
    auto up_to = std::make_shared<double>(0.0);
    auto headroom = std::make_shared<double>(0.5);
    CLI::App* app = parent.add_subcommand(
        "scale",
        "Each count's peak, worst-case bound and headroom; a state scaling, sensor ranges and "
        "scales that leave every count the headroom asked for up to a larger reference");
    add_reference(app, *o);
    add_initial(app, *o);
    add_steps(app, *o, o->steps);
    add_design(app, *o, false);
    add_real(app, "--up-to", *up_to,
             "the largest reference to size for, at least the reference (default: as far as the "
             "command, which no scaling moves, keeps the headroom)");
    // Of int16's 32768, half a bit of headroom leaves counts up to about 23170, while 15 bits
    // leave a single count.
    add_real(app, "--headroom", *headroom,
             "the headroom every count keeps, in bits, 0 to 15 (default 0.5)", real_in(0.0, 15.0))
        ->type_name("BITS");
    auto keep_ranges = std::make_shared<bool>(false);
    app->add_flag(
        "--keep-ranges", *keep_ranges,
        "keep the design's sensor ranges (the hardware's converters are fixed): move only "
        "the controller's state scaling and its rows' scales, and weigh the reference "
        "margin against the proposal that moves the ranges");
    add_output(app, *o, "the proposed design (default pend_scaled.toml)");
    add_data(app, *o, "each count's peaks, bound and headroom, before and after");
    add_format(app, *o);
    add_yes(app, *o);
    return {app, [app, o, up_to, headroom, keep_ranges] {
                if (const std::string refused = refused_initial(*o); !refused.empty()) {
                    return bad_input(refused);
                }
                ScaleOptions so;
                so.base = design_scenario_of(*o);
                so.headroom = *headroom;
                so.keep_ranges = *keep_ranges;
                // Both references meet the same limit, on either side of zero. An absent --up-to
                // is still 0.0 here and passes. The message spells the limits out in words, so it
                // has to change together with kScaleReferenceLimit.
                for (const auto& [name, value] :
                     {std::pair("--reference", o->reference), std::pair("--up-to", *up_to)}) {
                    if (std::fabs(value) > kScaleReferenceLimit) {
                        return bad_input(std::string(name) + ": " + shortest(value) +
                                         " is outside -10 to 10, the references scale sizes for");
                    }
                }
                // Without the option so.up_to is left as ScaleOptions set it, and the study looks
                // for the largest reference by itself.
                if (app->count("--up-to") > 0) {
                    // Equal values pass: a reference of 0.9 takes --up-to 0.9 but refuses 0.5.
                    if (*up_to < so.base.reference) {
                        return bad_input("--up-to: " + shortest(*up_to) +
                                         " is below the reference, " + shortest(so.base.reference));
                    }
                    so.up_to = *up_to;
                }
                Outputs outputs(*o);
                std::FILE* design_file = nullptr;
                std::FILE* data = nullptr;
                if (!outputs.add_output_and_data(design_file, data) || !outputs.add_results()) {
                    return 2;
                }
                // The work is predicted from the options alone, so that a long study can be
                // refused before it starts. The time per step comes in seconds and is shown in
                // nanoseconds: 5e-8 prints as 50.
                const ScaleWork w = scale_work(so);
                char estimate[200];
                std::snprintf(estimate, sizeof estimate,
                              "up to %lld runs of %d steps, %.3g loop steps: about %s at "
                              "%.0f ns a step",
                              static_cast<long long>(w.runs), so.base.steps, w.steps,
                              clock_text(w.seconds).c_str(), w.step_seconds * 1e9);
                // The limit is weighed on time here; the files' size is passed as zero, the
                // reverse of what the run command does.
                if (const int refused = over_limit(*o, w.seconds, 0.0, estimate); refused != 0) {
                    return refused;
                }
                const ScaleStudy st = scale_study(so);
                // A reason in why means there is no proposal, so this test has to come before
                // st.proposal is used.
                if (!st.why.empty()) {
                    return failed("no proposal: " + st.why);  // no file written
                }
                const Proposal& p = st.proposal;
                if (data != nullptr) {
                    write_scale_data(data, p, st.in_scenario, st.swept, st.bounds);
                }
                // Stays empty when no design file is open, and the JSON printer receives it in
                // either case.
                DesignSource written;
                if (design_file != nullptr) {
                    // The text is built once and used for both the file and its hash, so the
                    // reported SHA-256 belongs to exactly the string that was written.
                    const std::string text = design_text(p.design, scale_comment(so, p));
                    std::fputs(text.c_str(), design_file);
                    written = {o->output, sha256_hex(text), ""};
                }
                return outputs.finish(
                    {[&](std::FILE* out) {
                         print_design_note(out, *o);
                         print_peaks(out, so, p.up_to, st.in_scenario, st.swept, st.bounds);
                         print_proposal(out, so, p, st.before, st.after, o->output, st.moved);
                     },
                     [&](std::FILE* out) {
                         print_scale_json(out, design_source(*o), so, p, st.in_scenario, st.swept,
                                          st.bounds, st.before, st.after, written, st.moved);
                     }});
            }};
}

}  // namespace study::cli
