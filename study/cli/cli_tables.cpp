// pend_study tables: a design's controller tables, of any shape, as a header in the form of
// src/controller_tables.h, with its sizes: what the compile-time kernel and the firmware build on.
#include "cli_common.h"
#include "float_rules.h"
#include "sha256.h"
#include "tables.h"
#include "tables_header.h"

namespace study::cli {

Subcommand add_tables(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    o->output = "controller_tables.h";
    CLI::App* app = parent.add_subcommand(
        "tables",
        "A design's controller tables, of any shape, as a header in the form of "
        "src/controller_tables.h");
    add_design(app, *o);
    add_output(app, *o, "the header (default controller_tables.h)");
    add_format(app, *o);
    return {app, [o] {
                const Design& d = o->design ? *o->design : program_design();
                // The kernel's static_assert, here: every row's sum must stay within int32.
                if (const std::string why = refused_tables(d); !why.empty()) {
                    return bad_input("--design: " + o->design_path + ": " + why);
                }
                Outputs outputs(*o);
                std::FILE* header = nullptr;
                if (!outputs.add("--output", o->output, header) || !outputs.add_results()) {
                    return 2;
                }
                const std::string text = tables_header(d);
                if (header != nullptr) {
                    std::fputs(text.c_str(), header);
                }
                const DesignSource written{o->output, sha256_hex(text), ""};
                return outputs.finish({[&](std::FILE* out) {
                                           print_design_note(out, *o);
                                           print_tables(out, d, o->output);
                                       },
                                       [&](std::FILE* out) {
                                           print_tables_json(out, design_source(*o), o->design,
                                                             written);
                                       }});
            }};
}

}  // namespace study::cli
