/*
 * Builds the text of a C++ header from a design's controller tables, appending to one string from
 * top to bottom, so the order of the statements is the order of the written lines. tables_header()
 * takes the sizes from the tables and writes the arithmetic note, the includes and the size
 * constants. It then hands each coefficient array to table(), and the row scales to scales() where
 * they differ. The result is returned as a string; nothing is written to disk, and the rows are
 * not checked for overflow here.
 */
#include "tables_header.h"

#include <cstdio>

#include "float_rules.h"

namespace study {

namespace {

// The first `count` entries of t, `cols` entries a line: three spaces, then each entry as
// "%6d," with a space between (an empty table is an empty brace).
template <std::size_t N>
std::string table(const char* name, const std::array<q15, N>& t, std::size_t count,
                  std::size_t cols) {
    std::string s =
        "inline constexpr std::array<q15, " + std::to_string(count) + "> " + name + " = {\n";
    // With count 0 the body never runs, so cols may be 0 too (kA and kC of a controller without
    // states) and i % cols never divides by zero.
    for (std::size_t i = 0; i < count; ++i) {
        char entry[16];
        // -32768 fills all six places, so the columns line up for every 16-bit entry.
        std::snprintf(entry, sizeof entry, "%6d,", t[i]);
        // With cols = 3, entry 0 gets the indent and entry 2 the line end. The callers pass a
        // count that is a multiple of cols, so the closing brace starts its own line.
        s +=
            (i % cols == 0 ? "   " : " ") + std::string(entry) + (i % cols == cols - 1 ? "\n" : "");
    }
    return s + "};\n";
}

// Each row's scale of an equation: "inline constexpr std::array<std::int32_t, N> name = {a, b};".
template <std::size_t N>
std::string scales(const char* name, const std::array<std::int32_t, N>& scale, std::size_t rows) {
    std::string s =
        "inline constexpr std::array<std::int32_t, " + std::to_string(rows) + "> " + name + " = {";
    for (std::size_t i = 0; i < rows; ++i) {
        s += (i > 0 ? ", " : "") + std::to_string(scale[i]);
    }
    return s + "};\n";
}

}  // namespace

std::string tables_header(const Design& d) {
    const ControllerTables& t = d.controller;
    const std::size_t k = t.states;
    const std::size_t p = t.inputs;
    const std::size_t m = t.outputs;
    std::string s;
    s += "// The controller's coefficient tables of a design, written by pend_study tables in the "
         "shape\n";
    // Overflow and rounding reach the header only as this comment; no constant carries them.
    s += "// of src/controller_tables.h. The design's arithmetic: overflow ";
    s += d.overflow == Overflow::wrap ? "wrap" : "saturate";
    s += ", rounding ";
    s += d.rounding == Rounding::floor ? "floor" : "nearest";
    s += ".\n";
    s += "#pragma once\n\n#include <array>\n#include <cstddef>\n#include <cstdint>\n\n#include "
         "\"fixed_point.h\"\n\n";
    s += "namespace controller_tables {\n\n";
    s += "// The controller's sizes: its states, its inputs (the sensors) and its outputs (the "
         "commands).\n";
    s += "inline constexpr std::size_t kStates = " + std::to_string(k) + ";\n";
    s += "inline constexpr std::size_t kInputs = " + std::to_string(p) + ";\n";
    s += "inline constexpr std::size_t kOutputs = " + std::to_string(m) + ";\n\n";
    // For example, entry 16384 with scale 65536 stands for 0.5 * 2 = 1.0: a scale above 32768 lets
    // a gain exceed the Q15 range.
    s += "// Coefficients in Q15: an entry e of A or B stands for the real gain\n";
    s += "// (e / 32768) * (kStateScale / 32768); an entry of C or D for (e / 32768) * "
         "(kOutputScale / 32768).\n";
    const std::string ks = std::to_string(k);
    const std::string ps = std::to_string(p);
    if (k > 0) {
        // The size is put before the index as a factor: four states give "entry 4i".
        s += "// Row i of A starts at entry " + ks + "i, row i of B at entry " + ps + "i.\n";
    } else {
        s += "// No controller states: A, B and C are empty.\n";
    }
    if (m > 1) {
        s += k > 0 ? "// Command j's row of C starts at entry " + ks + "j, of D at entry " + ps +
                         "j.\n"
                   : "// Command j's row of D starts at entry " + ps + "j.\n";
    }
    s += "// clang-format off\n";
    s += table("kA", t.a, k * k, k);
    s += table("kB", t.b, k * p, p);
    s += table("kC", t.c, m * k, k);
    s += table("kD", t.d, m * p, p);
    s += "// clang-format on\n\n";
    // These two flags choose both the comment and the constants' names below, so the two agree.
    const bool state_rows = !shared_state_scale(t);
    const bool output_rows = !shared_output_scale(t);
    if (!state_rows && !output_rows) {
        s += "// Q15 scale factors that restore the coefficients' true size, one per equation.\n";
    } else {
        s += "// Q15 scale factors that restore the coefficients' true size: one per equation, or "
             "one per\n// row where the rows' differ (kStateScales[i] for row i of A and B, "
             "kOutputScales[j] for\n// command j's rows of C and D).\n";
    }
    // When all rows share one scale, entry 0 speaks for them all.
    s += state_rows
             ? scales("kStateScales", t.state_scale, k)
             : "inline constexpr std::int32_t kStateScale = " + std::to_string(t.state_scale[0]) +
                   ";\n";
    s += output_rows
             ? scales("kOutputScales", t.output_scale, m)
             : "inline constexpr std::int32_t kOutputScale = " + std::to_string(t.output_scale[0]) +
                   ";\n";
    s += "\n}  // namespace controller_tables\n";
    return s;
}

}  // namespace study
