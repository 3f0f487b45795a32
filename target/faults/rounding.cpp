// The processor-in-the-loop run's planted fault: Controller::update on the build's kernel and
// overflow, with the other rounding of each shift (nearest where the build floors, floor where it
// rounds to nearest). The firmware built on it must be caught by the run's comparison with the
// host build.
#include "controller.h"
#include "controller_arithmetic.h"
#include "controller_kernel.h"

void Controller::update(const std::array<q15, kInputs>& u) {
    namespace a = controller_arithmetic;
    constexpr Rounding kOther =
        a::kRounding == Rounding::floor ? Rounding::nearest : Rounding::floor;
    controller_kernel::step<controller_kernel::Arithmetic<a::kOverflow, kOther>>(state_, output_,
                                                                                 u);
}
