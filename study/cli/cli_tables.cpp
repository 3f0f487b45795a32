// pend_study tables: a design's controller tables as a header in the shape of
// src/controller_tables.h.
#include "cli_common.h"
#include "float_rules.h"
#include "tables_header.h"
#include "whole_file.h"

namespace study::cli {

Subcommand add_tables(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    o->output = "controller_tables.h";
    CLI::App* app = parent.add_subcommand(
        "tables",
        "A design's controller tables as a header in the shape of src/controller_tables.h");
    add_design(app, *o);
    add_output(app, *o, "the header (default controller_tables.h)");
    return {app, [o] {
                const Design d = o->design ? *o->design : program_design();
                // The kernel's static_assert, here: every row's sum must stay within int32.
                if (const int row = row_that_may_overflow(d.controller); row >= 0) {
                    const auto i = static_cast<std::size_t>(row);
                    return bad_input("--design: " + o->design_path + ": " + row_name(i) +
                                     ": its sum of |entries| x 32768, " +
                                     std::to_string(largest_row_sum(d.controller, i)) +
                                     ", could leave int32 (the kernel's compile-time bound "
                                     "refuses it)");
                }
                WholeFile out(o->output);
                if (!out.ok()) {
                    return bad_input("--output: " + out.error());
                }
                std::fputs(tables_header(d).c_str(), out.stream());
                if (!out.commit()) {
                    std::fprintf(stderr, "%s: %s\n", kName, out.error().c_str());
                    return 1;
                }
                print_design_note(stdout, *o);
                if (o->output.empty()) {
                    std::printf("the controller tables, in no file (--output \"\")\n\n");
                } else {
                    std::printf("%s: the controller tables\n\n", o->output.c_str());
                }
                std::printf("%-12s %14s %12s\n", "row", "largest |sum|", "of int32");
                for (std::size_t i = 0; i <= kStateRows; ++i) {
                    const std::int64_t s = largest_row_sum(d.controller, i);
                    std::printf("%-12s %14lld %11.2f%%\n", row_name(i).c_str(),
                                static_cast<long long>(s),
                                100.0 * static_cast<double>(s) / 2147483647.0);
                }
                return finish(0);
            }};
}

}  // namespace study::cli
