// tables: a design's controller tables as a header (tables_header.h writes it), and the largest
// sum each of their rows can reach against int32, which the kernel's compile-time bound holds.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "design.h"
#include "loop_json.h"

namespace study {

inline constexpr double kInt32Max = 2147483647.0;

// The controller's rows: its k states', then its m commands'.
[[nodiscard]] inline std::size_t controller_rows(const Design& d) {
    return d.controller.states + d.controller.outputs;
}

// Why the kernel would refuse the design's tables: "ROW: its sum of |entries| x 32768, N, could
// leave int32 ...", naming the first row that may overflow; empty when every row fits.
[[nodiscard]] std::string refused_tables(const Design& design);
// Each row's largest sum and its share of int32, under a line naming the header `output` (empty:
// in no file).
void print_tables(std::FILE* out, const Design& design, const std::string& output);
// The same as JSON, with the design it was made of (null: the program's) and the header written
// (its file and digest, both null when none was written).
void print_tables_json(std::FILE* out, const DesignSource& source,
                       const std::shared_ptr<const Design>& design, const DesignSource& written);

}  // namespace study
