#include "controller.h"

#include "controller_arithmetic.h"
#include "controller_kernel.h"

// The build's arithmetic: the program's (wrap, floor), or the design's the firmware is built for.
void Controller::update(const std::array<q15, kInputs>& u) {
    controller_kernel::step<controller_arithmetic::Chosen>(state_, output_, u);
}
