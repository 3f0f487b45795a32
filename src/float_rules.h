// Compile-time guards for the floating-point rules the results depend on: IEEE 754 binary64,
// every operation rounded to double on its own. The build adds -ffp-contract=off (no fused
// multiply-add), SSE2 arithmetic on 32-bit x86 and -mno-madd4 on MIPS before release 6; these
// guards refuse the targets and settings that would still change the bits.
#pragma once

#include <cfloat>
#include <limits>

static_assert(std::numeric_limits<double>::is_iec559, "double must be IEEE 754 binary64");

#if defined(__FAST_MATH__)
#error "-ffast-math reorders and contracts floating-point operations: build without it"
#endif

// GCC names each value-changing option of -ffast-math on its own (Clang only the last one).
#if defined(__ASSOCIATIVE_MATH__) || defined(__RECIPROCAL_MATH__) || \
    defined(__NO_SIGNED_ZEROS__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error \
    "-fassociative-math, -freciprocal-math, -fno-signed-zeros or -ffinite-math-only changes results: build without them"
#endif

// Before the general test below, so that m68k gets its own reason.
#if defined(__m68k__)
#error \
    "m68k: no FPU model rounds like binary64 (the 68881/68882 use extended precision, the 68040/68060 round subnormal results twice) and no option fixes it: build for another CPU"
#endif

#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error \
    "excess precision (FLT_EVAL_METHOD != 0) rounds twice: on 32-bit x86 keep the build's -msse2 -mfpmath=sse (no -mfpmath=387); elsewhere build for a CPU that computes in binary64"
#endif

// GCC counts MIPS's pre-R6 madd.d/msub.d as unfused and emits them even with -ffp-contract=off,
// but some cores fuse them.
#if defined(__mips) && defined(__mips_hard_float) && \
    (!defined(__mips_isa_rev) || __mips_isa_rev < 6) && !defined(__mips_no_madd4)
#error \
    "MIPS before release 6 may fuse madd.d/msub.d: build with -mno-madd4 (the project's CMake adds it by itself; do not override it with -mmadd4)"
#endif
