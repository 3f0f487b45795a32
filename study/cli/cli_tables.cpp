// pend_study tables: a design's controller tables, of any shape, as a header in the form of
// src/controller_tables.h, with its sizes: what the compile-time kernel and the firmware build on.
#include "cli_common.h"
#include "float_rules.h"
#include "scale.h"
#include "sha256.h"
#include "tables_header.h"
#include "tables_json.h"

namespace study::cli {

namespace {

void print_tables(std::FILE* out, const Options& o, const Design& d) {
    print_design_note(out, o);
    if (o.output.empty()) {
        std::fprintf(out, "the controller tables, in no file (--output \"\")\n\n");
    } else {
        std::fprintf(out, "%s: the controller tables\n\n", o.output.c_str());
    }
    std::fprintf(out, "%-12s %14s %12s\n", "row", "largest |sum|", "of int32");
    for (std::size_t i = 0; i < controller_rows(d); ++i) {
        const std::int64_t s = largest_row_sum(d.controller, i);
        std::fprintf(out, "%-12s %14lld %11.2f%%\n", row_name(d.controller, i).c_str(),
                     static_cast<long long>(s), 100.0 * static_cast<double>(s) / kInt32Max);
    }
}

}  // namespace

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
                const Design d = o->design ? *o->design : program_design();
                // The kernel's static_assert, here: every row's sum must stay within int32.
                if (const std::string refused = tables_refusal(d, o->design_path);
                    !refused.empty()) {
                    return bad_input(refused);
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
                const std::string sha256 = sha256_hex(text);
                return outputs.finish({[&](std::FILE* out) { print_tables(out, *o, d); },
                                       [&](std::FILE* out) {
                                           print_tables_json(out, design_source(*o), o->design, d,
                                                             o->output, sha256);
                                       }});
            }};
}

}  // namespace study::cli
