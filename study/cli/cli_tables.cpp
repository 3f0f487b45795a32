// pend_study tables: a design's controller tables, of any shape, as a header in the form of
// src/controller_tables.h, with its sizes: what the compile-time kernel and the firmware build on.
#include "cli_common.h"
#include "float_rules.h"
#include "json.h"
#include "scale.h"
#include "sha256.h"
#include "tables_header.h"

namespace study::cli {

namespace {

constexpr double kInt32Max = 2147483647.0;

// The controller's rows: its k states', then its m commands'.
std::size_t rows(const Design& d) {
    return d.controller.states + d.controller.outputs;
}

void print_tables(std::FILE* out, const Options& o, const Design& d) {
    print_design_note(out, o);
    if (o.output.empty()) {
        std::fprintf(out, "the controller tables, in no file (--output \"\")\n\n");
    } else {
        std::fprintf(out, "%s: the controller tables\n\n", o.output.c_str());
    }
    std::fprintf(out, "%-12s %14s %12s\n", "row", "largest |sum|", "of int32");
    for (std::size_t i = 0; i < rows(d); ++i) {
        const std::int64_t s = largest_row_sum(d.controller, i);
        std::fprintf(out, "%-12s %14lld %11.2f%%\n", row_name(d.controller, i).c_str(),
                     static_cast<long long>(s), 100.0 * static_cast<double>(s) / kInt32Max);
    }
}

// The same as JSON: the header's file and digest (null when none is written) and every row's
// bound.
void print_tables_json(std::FILE* out, const Options& o, const Design& d,
                       const std::string& sha256) {
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("tables");
    Scenario s;
    s.design = o.design;
    s.controller = variant_of(d);
    loop_json(w, design_source(o), s, true);
    w.key("file");
    o.output.empty() ? w.null() : w.string(o.output);
    w.key("sha256");
    o.output.empty() ? w.null() : w.string(sha256);
    w.key("int32_max").integer(static_cast<std::int64_t>(kInt32Max));
    w.key("rows").begin_array();
    for (std::size_t i = 0; i < rows(d); ++i) {
        const std::int64_t sum = largest_row_sum(d.controller, i);
        w.begin_object();
        w.key("row").string(row_name(d.controller, i));
        w.key("largest_sum").integer(sum);
        w.key("of_int32_percent").number(100.0 * static_cast<double>(sum) / kInt32Max);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    w.finish();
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
    return {
        app, [o] {
            const Design d = o->design ? *o->design : program_design();
            // The kernel's static_assert, here: every row's sum must stay within int32.
            if (const int row = row_that_may_overflow(d.controller); row >= 0) {
                const auto i = static_cast<std::size_t>(row);
                return bad_input("--design: " + o->design_path + ": " + row_name(d.controller, i) +
                                 ": its sum of |entries| x 32768, " +
                                 std::to_string(largest_row_sum(d.controller, i)) +
                                 ", could leave int32 (the kernel's compile-time bound "
                                 "refuses it): run pend_study scale on it, whose proposal "
                                 "keeps every row within int32");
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
                                   [&](std::FILE* out) { print_tables_json(out, *o, d, sha256); }});
        }};
}

}  // namespace study::cli
