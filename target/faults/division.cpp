// A fault for make check-integer: Controller::update on the program's kernel with a run-time
// division in each shift of a row. Both checks, on the Cortex-M0 object and on the host one, must
// reject it. Never linked into anything.
#include <array>
#include <cstdint>

#include "controller.h"
#include "controller_kernel.h"

namespace {

// The program's arithmetic, but each shift divides by a value known only at run time.
struct WithDivision : controller_kernel::Arithmetic<Overflow::wrap, Rounding::floor> {
    static constexpr std::int32_t shift(std::int32_t a) { return a / ((a >> 20) | 1); }
};

}  // namespace

void Controller::update(const std::array<q15, kInputs>& u) {
    controller_kernel::step<WithDivision>(state_, output_, u);
}
