// A design's controller tables as a header in the shape of src/controller_tables.h, for the
// compile-time kernel of the firmware and the program.
#pragma once

#include <string>

#include "design.h"

namespace study {

// The header: a first comment with the design's arithmetic, then the namespace
// controller_tables with kA, kB, kC, kD, kStateScale and kOutputScale, laid out and commented as
// src/controller_tables.h is (so the program's design gives its tables line for line). Call it
// only for tables whose rows pass row_that_may_overflow(): the kernel's static_assert refuses any
// other.
[[nodiscard]] std::string tables_header(const Design& design);

}  // namespace study
