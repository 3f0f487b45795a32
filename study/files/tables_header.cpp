#include "tables_header.h"

#include <cstdio>

#include "float_rules.h"

namespace study {

namespace {

// One table, `cols` entries a line: three spaces, then each entry as "%6d," with a space
// between.
// The first `count` entries of t, the table of the program's shape.
template <std::size_t N>
std::string table(const char* name, const std::array<q15, N>& t, std::size_t count,
                  std::size_t cols) {
    std::string s =
        "inline constexpr std::array<q15, " + std::to_string(count) + "> " + name + " = {\n";
    for (std::size_t i = 0; i < count; ++i) {
        char entry[16];
        std::snprintf(entry, sizeof entry, "%6d,", t[i]);
        s +=
            (i % cols == 0 ? "   " : " ") + std::string(entry) + (i % cols == cols - 1 ? "\n" : "");
    }
    return s + "};\n";
}

}  // namespace

std::string tables_header(const Design& d) {
    const ControllerTables& t = d.controller;
    std::string s;
    s += "// The controller's coefficient tables of a design, written by pend_study tables in the "
         "shape\n";
    s += "// of src/controller_tables.h. The design's arithmetic: overflow ";
    s += d.overflow == Overflow::wrap ? "wrap" : "saturate";
    s += ", rounding ";
    s += d.rounding == Rounding::floor ? "floor" : "nearest";
    s += ".\n";
    s += "#pragma once\n\n#include <array>\n#include <cstdint>\n\n#include \"fixed_point.h\"\n\n";
    s += "namespace controller_tables {\n\n";
    s += "// Coefficients in Q15: an entry e of A or B stands for the real gain\n";
    s += "// (e / 32768) * (kStateScale / 32768); an entry of C or D for (e / 32768) * "
         "(kOutputScale / 32768).\n";
    s += "// Row i of A starts at entry 4i, row i of B at entry 3i.\n";
    s += "// clang-format off\n";
    s += table("kA", t.a, kStateRows * kStateRows, kStateRows);
    s += table("kB", t.b, kStateRows * kInputColumns, kInputColumns);
    s += table("kC", t.c, kStateRows, kStateRows);
    s += table("kD", t.d, kInputColumns, kInputColumns);
    s += "// clang-format on\n\n";
    s += "// Q15 scale factors that restore the coefficients' true size, one per equation.\n";
    s += "inline constexpr std::int32_t kStateScale = " + std::to_string(t.state_scale) + ";\n";
    s += "inline constexpr std::int32_t kOutputScale = " + std::to_string(t.output_scale) + ";\n";
    s += "\n}  // namespace controller_tables\n";
    return s;
}

}  // namespace study
