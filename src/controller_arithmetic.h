// The arithmetic Controller::update computes with: the program's (sums and scale products wrap,
// shifts floor), unless the build names a design's with CONTROLLER_OVERFLOW (wrap or saturate)
// and CONTROLLER_ROUNDING (floor or nearest), as the firmware built for a design does. Included
// only by the sources that define Controller::update, which are compiled with the same names.
#pragma once

#include "controller_kernel.h"

namespace controller_arithmetic {

#ifdef CONTROLLER_OVERFLOW
inline constexpr Overflow kOverflow = Overflow::CONTROLLER_OVERFLOW;
#else
inline constexpr Overflow kOverflow = Overflow::wrap;
#endif
#ifdef CONTROLLER_ROUNDING
inline constexpr Rounding kRounding = Rounding::CONTROLLER_ROUNDING;
#else
inline constexpr Rounding kRounding = Rounding::floor;
#endif

using Chosen = controller_kernel::Arithmetic<kOverflow, kRounding>;

}  // namespace controller_arithmetic
