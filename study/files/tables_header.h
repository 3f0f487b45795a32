// A design's controller tables as a header in the shape of src/controller_tables.h, for the
// compile-time kernel of the firmware and the program.
#pragma once

#include <string>

#include "design.h"

namespace study {

// The header: a first comment with the design's arithmetic, then the namespace
// controller_tables with the sizes kStates (k), kInputs (p) and kOutputs (m), the tables kA
// (k x k), kB (k x p), kC (m x k) and kD (m x p), each row-major with a row a line, and
// kStateScale and kOutputScale, laid out and commented as src/controller_tables.h is (so the
// program's design gives its tables line for line). Where the state rows' scales differ,
// kStateScales (k entries) stands in place of kStateScale, and where the command rows' differ,
// kOutputScales (m entries) in place of kOutputScale: the kernel takes either. Any shape of
// shape.h; a controller without states (k = 0) has empty kA, kB and kC. Call it only for tables
// whose rows pass row_that_may_overflow() (the kernel's static_assert refuses any other).
[[nodiscard]] std::string tables_header(const Design& design);

}  // namespace study
