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
// program's design gives its tables line for line). Any shape of shape.h; a controller without
// states (k = 0) has empty kA, kB and kC. Call it only for tables whose rows pass
// row_that_may_overflow() (the kernel's static_assert refuses any other) and whose rows share
// one state scale and one output scale (shared_state_scale, shared_output_scale).
[[nodiscard]] std::string tables_header(const Design& design);

}  // namespace study
