// pend_study deploy: a design's controller taken the whole way to the target (realize, scale,
// wordlength, tables), leaving the final design and its tables header in a folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli_common.h"
#include "deploy.h"
#include "design_file.h"
#include "sha256.h"
#include "tables_header.h"
#include "wordlength.h"

namespace study::cli {

namespace {

// "" when `dir` is a folder or can be made one; else why not.
std::string refused_folder(const std::string& dir) {
    // A path that stat cannot reach passes here, since a missing folder is the normal first run.
    // Only something that exists and is not a folder is refused. Other trouble with the path comes
    // out later, at mkdir or when the files are opened.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return "--output: " + dir + ": not a folder";
    }
    return "";
}

}  // namespace

// Registers the options and returns the callback that runs the flow. The option values live in
// shared pointers because parsing fills them after this function has returned; the callback's
// copies keep them alive until then.
Subcommand add_deploy(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    o->output = "deploy";
    // This 16 only gives the option somewhere to write. It reaches the flow only when --bits is
    // typed, so an untyped --bits stays distinguishable from a typed 16.
    auto bits = std::make_shared<int>(16);
    auto headroom = std::make_shared<double>(0.5);
    auto tolerance = std::make_shared<double>(kProgramRestTolerance);
    auto move_ranges = std::make_shared<bool>(false);
    CLI::App* app = parent.add_subcommand(
        "deploy",
        "The controller taken to the target in order: the realization that rounds least, scaled "
        "within the sensors' ranges, the fewest bits that keep the rest point, the target's "
        "tables; the final design and its header written into a folder");
    add_reference(app, *o);
    add_initial(app, *o);
    add_design(app, *o);
    add_integer(app, "--bits", *bits, 2, 16,
                "the longest coefficient word length, 2 to 16 (default: the design's)");
    add_real(app, "--headroom", *headroom,
             "the headroom every count keeps, in bits, 0 to 15 (default 0.5)", real_in(0.0, 15.0))
        ->type_name("BITS");
    add_real(app, "--tolerance", *tolerance,
             "how far the rest point may lie from the ideal loop's, as wordlength's --tolerance",
             real_above(0.0));
    app->add_flag("--move-ranges", *move_ranges,
                  "let the scaling move the sensor ranges too (default: the converters' ranges "
                  "are kept)");
    add_output(app, *o,
               "the folder for design.toml and controller_tables.h, made if missing (default "
               "deploy)");
    add_format(app, *o);
    // app is captured as a plain pointer for its option counts. The parent owns the subcommand, so
    // the callback must not outlive the parent.
    return {app, [app, o, bits, headroom, tolerance, move_ranges] {
                if (const std::string refused = refused_initial(*o); !refused.empty()) {
                    return bad_input(refused);
                }
                if (const std::string refused = refused_folder(o->output); !refused.empty()) {
                    return bad_input(refused);
                }
                DeployOptions options;
                options.base = design_scenario_of(*o);
                // With no --bits, options.bits keeps its own default and the design's word length
                // applies. With --bits 12 it becomes 12. The tolerance below follows the same
                // pattern.
                if (app->count("--bits") > 0) {
                    options.bits = *bits;
                }
                if (app->count("--tolerance") > 0) {
                    options.tolerance = *tolerance;
                }
                options.headroom = *headroom;
                // The flag is inverted: without --move-ranges, keep_ranges is true and the
                // converters' ranges stay fixed.
                options.keep_ranges = !*move_ranges;
                // Passes a design through its file text and back through the parser, so the flow
                // can work on the design that a reader of design.toml would get, including any
                // rounding done by the text form.
                options.as_written = [](const Design& d) {
                    return parse_design(design_text(d, ""), "deploy's design");
                };
                const DeployResult result = deploy(options);

                // The folder and its two files only for a flow that got to the end.
                bool made = false;
                // mkdir makes only the last part of the path, so a missing parent is an error. A
                // folder already there gives EEXIST and is used as it is, with made left false so
                // that later cleanup does not touch it. errno is read straight after the call,
                // before anything can overwrite it.
                if (result.done && ::mkdir(o->output.c_str(), 0777) == 0) {
                    made = true;
                } else if (result.done && errno != EEXIST) {
                    return failed("cannot create " + o->output + ": " + std::strerror(errno));
                }
                Outputs outputs(*o);
                std::FILE* design_file = nullptr;
                std::FILE* header = nullptr;
                const std::string design_path = o->output + "/design.toml";
                const std::string header_path = o->output + "/controller_tables.h";
                // A flow that stopped early opens no design or header file, but its results are
                // still opened so that the stages it reached can be shown. The first file that
                // fails to open ends the chain.
                if ((result.done && (!outputs.add("--output", design_path, design_file) ||
                                     !outputs.add("--output", header_path, header))) ||
                    !outputs.add_results()) {
                    // rmdir removes only an empty folder, so nothing that is still inside can be
                    // lost.
                    if (made) {
                        ::rmdir(o->output.c_str());
                    }
                    return 2;
                }
                // Both stay empty for a flow that stopped, and the JSON printer receives them that
                // way.
                DesignSource written_design;
                DesignSource written_header;
                if (result.done) {
                    // The last stage holds the finished design. back() needs at least one stage,
                    // so done must never be set with an empty list.
                    const Design& final_design = result.stages.back().design;
                    const std::string text = design_text(final_design, deploy_comment(result));
                    // The text is built once, then both written and hashed, so the SHA-256
                    // reported is that of the very string sent to the file. The header below is
                    // handled the same way.
                    std::fputs(text.c_str(), design_file);
                    written_design = {design_path, sha256_hex(text), ""};
                    const std::string tables = tables_header(final_design);
                    std::fputs(tables.c_str(), header);
                    written_header = {header_path, sha256_hex(tables), ""};
                }
                const int status = outputs.finish(
                    {[&](std::FILE* out) {
                         print_design_note(out, *o);
                         print_deploy(out, options, result, result.done ? o->output : "");
                     },
                     [&](std::FILE* out) {
                         print_deploy_json(out, design_source(*o), options, result, written_design,
                                           written_header);
                     }});
                // A failed finish takes back the folder only if this run made it.
                if (status != 0 && made) {
                    ::rmdir(o->output.c_str());
                }
                // The stages are printed first, then the step that stopped the flow is reported as
                // the error. A failure in the output itself takes precedence and keeps its own
                // status.
                if (status == 0 && !result.done) {
                    return failed("deploy: " + result.failed_step + ": " + result.why);
                }
                return status;
            }};
}

}  // namespace study::cli
