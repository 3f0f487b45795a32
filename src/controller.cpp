#include "controller.h"

#include "controller_kernel.h"

// The program's arithmetic: sums and scale products wrap, shifts floor, narrowing wraps.
void Controller::update(const std::array<q15, kInputs>& u) {
    using Program = controller_kernel::Arithmetic<Overflow::wrap, Rounding::floor>;
    controller_kernel::step<Program>(state_, output_, u);
}
