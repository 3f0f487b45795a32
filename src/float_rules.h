// Compile-time guards for the floating-point rules the results depend on: IEEE 754 binary64,
// every operation rounded to double on its own. The build adds -ffp-contract=off (no fused
// multiply-add) and, on 32-bit x86, SSE2 arithmetic; these guards refuse the settings that would
// still change the bits.
#pragma once

#include <cfloat>
#include <limits>

static_assert(std::numeric_limits<double>::is_iec559, "double must be IEEE 754 binary64");

#if defined(__FAST_MATH__)
#error "-ffast-math reorders and contracts floating-point operations: build without it"
#endif

#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error "excess precision (FLT_EVAL_METHOD != 0): on 32-bit x86 use -msse2 -mfpmath=sse"
#endif
