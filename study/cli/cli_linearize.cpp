// pend_study linearize: a cart-pole design's plant linearized at upright and held over each
// sample (its Jacobian's zero-order hold), written as a design file of the linear plant, with
// the same controller, sensors, actuator, judge and effects, which every subcommand reads.
#include <string>

#include "cli_common.h"
#include "design_file.h"
#include "float_rules.h"
#include "json.h"
#include "sha256.h"

namespace study::cli {

namespace {

// Prints a matrix stored row by row in one flat array: entry (i, j) is m[cols * i + j], so in a 4
// x 4 matrix row 1, column 2 is m[6]. Only the first row carries the name; the others start with a
// single space, which lines the columns up as long as the name is one character.
void print_rows(std::FILE* out, const char* name, const double* m, std::size_t rows,
                std::size_t cols) {
    for (std::size_t i = 0; i < rows; ++i) {
        std::fprintf(out, "%s", i == 0 ? name : " ");
        for (std::size_t j = 0; j < cols; ++j) {
            std::fprintf(out, " %16.9g", m[cols * i + j]);
        }
        std::fprintf(out, "\n");
    }
}

// Describes where the design went and shows its matrices. They are taken from the design's plant
// as it stands; nothing is linearized here.
void print_linearization(std::FILE* out, const Options& o, const Design& d) {
    if (o.output.empty()) {
        std::fprintf(out, "the linearized design, in no file (--output \"\")\n");
    } else {
        std::fprintf(out, "%s: the linearized design\n", o.output.c_str());
    }
    std::fprintf(out, "at upright, held over each sample of %g s; x' = A x + B u\n\n",
                 d.sample_time);
    // A is square in the states, while B has one row per state and one column per input. Swapping
    // the last two arguments for B would misread the flat array whenever the counts differ.
    print_rows(out, "A", d.plant.a.data(), d.plant.states, d.plant.states);
    print_rows(out, "B", d.plant.b.data(), d.plant.states, d.plant.inputs);
}

// Two file and hash pairs appear: the ones inside "design" name the file that was read, the outer
// ones the file that was written. The caller hashes the text even when no file is wanted, so the
// outer hash is tied to the output path here and both become null together.
void print_linearization_json(std::FILE* out, const Options& o, const Design& d,
                              const std::string& sha256) {
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("linearize");
    w.key("design").begin_object();
    const DesignSource source = design_source(o);
    w.key("file").string(source.file);
    w.key("sha256").string(source.sha256);
    design_shape_json(w, d);
    w.end_object();
    w.key("file");
    // Used as a statement: exactly one value must follow each key, either the null or the string.
    o.output.empty() ? w.null() : w.string(o.output);
    w.key("sha256");
    o.output.empty() ? w.null() : w.string(sha256);
    w.end_object();
    w.finish();
}

}  // namespace

// Registers the subcommand. Its callback checks the plant, opens the outputs, builds the text once
// and then prints the result.
Subcommand add_linearize(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    o->output = "linearized.toml";
    CLI::App* app = parent.add_subcommand(
        "linearize",
        "A cart-pole design's plant linearized at upright and discretized at its sample time, "
        "written as a design of that linear plant with the same controller and sensors");
    add_design(app, *o);
    // The callback dereferences the design without a check, so parsing has to stop when none is
    // given.
    app->get_option("--design")->required();
    add_output(app, *o, "the linearized design (default linearized.toml)");
    add_format(app, *o);
    return {app, [o] {
                const Design& d = *o->design;
                // Refused before any output is opened, so a wrong design cannot disturb an earlier
                // linearized file.
                if (!d.cart_pole) {
                    return bad_input("--design: " + o->design_path +
                                     ": not a cart-pole design ([plant] model = \"cart-pole\"): "
                                     "its plant is linear already");
                }
                Outputs outputs(*o);
                std::FILE* file = nullptr;
                if (!outputs.add("--output", o->output, file) || !outputs.add_results()) {
                    return 2;
                }
                // PlantForm::linearized is what makes the text carry the linear plant; d itself is
                // const and remains the cart-pole design that the printers receive.
                const std::string text = design_text(
                    d,
                    "The plant of " + o->design_path +
                        " linearized at upright and held over each sample by pend_study "
                        "linearize",
                    PlantForm::linearized);
                // With --output "" there is no file to write, yet the text is still built and the
                // matrices are still printed.
                if (file != nullptr) {
                    std::fputs(text.c_str(), file);
                }
                const std::string sha256 = sha256_hex(text);
                return outputs.finish(
                    {[&](std::FILE* out) { print_linearization(out, *o, d); },
                     [&](std::FILE* out) { print_linearization_json(out, *o, d, sha256); }});
            }};
}

}  // namespace study::cli
