// pend_study realize: the controller in several state bases, each quantized, with its predicted
// rounding noise and its figures in the closed loop; the best written as a design.
#include <cstdio>
#include <string>

#include "cli_common.h"
#include "design_file.h"
#include "realize.h"
#include "sha256.h"

namespace study::cli {

// Registers the subcommand and returns its callback, which compares the bases, writes the chosen
// one as a design if a file was asked for, and prints the comparison. The shared pointers keep the
// option values alive between registration and the call.
Subcommand add_realize(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    o->steps = 10000;
    // The 16 is only the option's storage; the callback passes it on when --bits is typed.
    auto bits = std::make_shared<int>(16);
    CLI::App* app = parent.add_subcommand(
        "realize",
        "The controller's transfer function in other state bases (given, l2, balanced, "
        "min-noise, modal): each one's predicted roundoff noise, coefficients, and margin, "
        "settle band and fewest bits in the closed loop");
    add_reference(app, *o);
    add_initial(app, *o);
    add_steps(app, *o, o->steps);
    add_design(app, *o);
    add_integer(app, "--bits", *bits, 2, 16,
                "the coefficient word length, 2 to 16 (default: the design's, 16 for counts)");
    add_output(app, *o,
               "the chosen realization, the fewest bits and then the narrower band (none by "
               "default)");
    add_format(app, *o);
    return {app, [app, o, bits] {
                if (const std::string refused = refused_initial(*o); !refused.empty()) {
                    return bad_input(refused);
                }
                RealizeOptions ro;
                ro.base = design_scenario_of(*o);
                // A typed --bits 16 forces 16, while an absent one leaves ro.bits at its default,
                // so a design with another word length keeps its own.
                if (app->count("--bits") > 0) {
                    ro.bits = *bits;
                }
                Outputs outputs(*o);
                std::FILE* design_file = nullptr;
                std::FILE* data = nullptr;
                // The files are opened before the comparison runs, so a path that cannot be
                // written ends the command before the computation.
                if (!outputs.add_output_and_data(design_file, data) || !outputs.add_results()) {
                    return 2;
                }
                const RealizeResult result = realize(ro);
                // Stays empty when no design is written, and the printers get it in that state.
                DesignSource written;
                if (design_file != nullptr) {
                    // chosen is empty when no basis keeps the loop. That is an error only if a
                    // design file was asked for; without one the comparison is still printed. The
                    // return comes before finish, so the printers do not run in that case.
                    if (!result.chosen) {
                        std::fprintf(stderr, "%s: no basis keeps the loop: %s not written\n", kName,
                                     o->output.c_str());
                        return 1;
                    }
                    // chosen holds an index into rows, not a row. It may be dereferenced here only
                    // because the check above has returned otherwise.
                    const RealizeRow& row = result.rows[*result.chosen];
                    const std::string about = std::string("The design's controller in the ") +
                                              basis_name(row.realization.basis) + " basis at " +
                                              std::to_string(result.bits) +
                                              "-bit coefficients, by pend_study realize";
                    // One string serves both the file and the hash, so the SHA-256 reported
                    // matches the text that was written.
                    const std::string text = design_text(row.design, about);
                    std::fputs(text.c_str(), design_file);
                    written = {o->output, sha256_hex(text), ""};
                }
                return outputs.finish({[&](std::FILE* out) {
                                           print_design_note(out, *o);
                                           print_realize(out, ro, result, written.file);
                                       },
                                       [&](std::FILE* out) {
                                           print_realize_json(out, design_source(*o), ro, result,
                                                              written);
                                       }});
            }};
}

}  // namespace study::cli
