// The processor-in-the-loop run's planted fault: Controller::update on the program's kernel with
// rounding shifts in place of the floor. The firmware built on it must be caught by the run's
// comparison with the host build.
#include "controller.h"
#include "controller_kernel.h"

void Controller::update(const std::array<q15, kInputs>& u) {
    using Fault = controller_kernel::Arithmetic<Overflow::wrap, Rounding::nearest>;
    controller_kernel::step<Fault>(state_, output_, u);
}
