"""The controller tables header `pend_study tables --design F` writes for a design of any shape,
from the header's definition (docs/designs.md, docs/target.md) alone, sharing no code with the
C++: the sizes k, p and m, the four tables row by row, the two scales (each one number, or a
list of every row's where the rows' differ); or, for a design whose row could leave int32, the
one line that refuses it.

A row is a state equation's (k of them, first) or a command's (m); its bound is the sum of its
|entries| of both of its tables times 32768, the largest |sum| its products can reach. The
compile-time kernel refuses the tables once a bound exceeds 2^31 - 1.
"""

INT32_MAX = (1 << 31) - 1


def rows(design):
    """Every row of the controller as (name, entries): the states' rows (A then B entries),
    then the commands' (C then D)."""
    a, b, c, d = design.counts
    k, m = len(a), len(c)
    named = [("state row %d" % i, a[i] + b[i]) for i in range(k)]
    for j in range(m):
        named.append(("output row" if m == 1 else "output row %d" % j, c[j] + d[j]))
    return named


def row_bounds(design):
    """(name, bound) of every row, in order."""
    return [(name, 32768 * sum(abs(e) for e in entries)) for name, entries in rows(design)]


def refusal(design):
    """The reason the tables are refused (after "--design: FILE: "), or None."""
    for name, bound in row_bounds(design):
        if bound > INT32_MAX:
            return ("%s: its sum of |entries| x 32768, %d, could leave int32 (the kernel's "
                    "compile-time bound refuses it): run pend_study scale on it, whose proposal "
                    "keeps every row within int32" % (name, bound))
    return None


def _table(name, table, columns):
    """One table, a row a line: three spaces, then each entry as %6d followed by a comma, a space
    between entries; an empty table is an empty brace."""
    count = sum(len(row) for row in table) if columns else 0
    text = "inline constexpr std::array<q15, %d> %s = {\n" % (count, name)
    if columns:
        for row in table:
            text += "   " + " ".join("%6d," % e for e in row) + "\n"
    return text + "};\n"


def header_text(design):
    """The header's text, byte for byte."""
    a, b, c, d = design.counts
    k, p, m = len(a), len(design.outputs), len(c)
    lines = [
        "// The controller's coefficient tables of a design, written by pend_study tables in the "
        "shape",
        "// of src/controller_tables.h. The design's arithmetic: overflow %s, rounding %s."
        % (design.overflow, design.rounding),
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstddef>",
        "#include <cstdint>",
        "",
        '#include "fixed_point.h"',
        "",
        "namespace controller_tables {",
        "",
        "// The controller's sizes: its states, its inputs (the sensors) and its outputs (the "
        "commands).",
        "inline constexpr std::size_t kStates = %d;" % k,
        "inline constexpr std::size_t kInputs = %d;" % p,
        "inline constexpr std::size_t kOutputs = %d;" % m,
        "",
        "// Coefficients in Q15: an entry e of A or B stands for the real gain",
        "// (e / 32768) * (kStateScale / 32768); an entry of C or D for (e / 32768) * "
        "(kOutputScale / 32768).",
    ]
    if k:
        lines.append("// Row i of A starts at entry %di, row i of B at entry %di." % (k, p))
    else:
        lines.append("// No controller states: A, B and C are empty.")
    if m > 1 and k:
        lines.append("// Command j's row of C starts at entry %dj, of D at entry %dj." % (k, p))
    elif m > 1:
        lines.append("// Command j's row of D starts at entry %dj." % p)
    lines.append("// clang-format off")
    text = "\n".join(lines) + "\n"
    text += _table("kA", a, k) + _table("kB", b, p) + _table("kC", c, k) + _table("kD", d, p)
    text += "// clang-format on\n\n"
    per_row = [isinstance(v, list) for v in (design.state_scale, design.output_scale)]
    if any(per_row):
        text += ("// Q15 scale factors that restore the coefficients' true size: one per equation, "
                 "or one per\n// row where the rows' differ (kStateScales[i] for row i of A and "
                 "B, kOutputScales[j] for\n// command j's rows of C and D).\n")  # fmt: skip
    else:
        text += "// Q15 scale factors that restore the coefficients' true size, one per equation.\n"
    for name, scale in (("kStateScale", design.state_scale), ("kOutputScale", design.output_scale)):
        if isinstance(scale, list):  # a list only where the rows differ
            text += "inline constexpr std::array<std::int32_t, %d> %ss = {%s};\n" % (
                len(scale), name, ", ".join(map(str, scale)))
        else:
            text += "inline constexpr std::int32_t %s = %d;\n" % (name, scale)
    text += "\n}  // namespace controller_tables\n"
    return text
