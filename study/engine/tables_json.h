// What pend_study tables says of a design's controller tables as JSON: the header's file and
// digest and every row's bound against int32.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "design.h"

namespace study {

struct DesignSource;

inline constexpr double kInt32Max = 2147483647.0;

// The controller's rows: its k states', then its m commands'.
[[nodiscard]] inline std::size_t controller_rows(const Design& d) {
    return d.controller.states + d.controller.outputs;
}

// Why pend_study tables refuses the design read from `path`: a row whose sum could leave int32
// (the kernel's compile-time bound); empty when it takes it.
[[nodiscard]] std::string tables_refusal(const Design& d, const std::string& path);

// `design` the one given (null: the program's, whose tables `d` holds); `file` the header as
// written, empty when none (then it and `sha256` are null).
void print_tables_json(std::FILE* out, const DesignSource& source,
                       const std::shared_ptr<const Design>& design, const Design& d,
                       const std::string& file, const std::string& sha256);

}  // namespace study
