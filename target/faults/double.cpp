// A fault for make check-integer: Controller::update on the program's kernel with binary64
// arithmetic in each shift of a row. Both checks, on the Cortex-M0 object and on the host one,
// must reject it. Never linked into anything.
#include <array>
#include <cstdint>

#include "controller.h"
#include "controller_kernel.h"

namespace {

// The program's arithmetic, but each shift halves in binary64 (|a * 0.5| < 2^30, so the cast
// back is always in range).
struct WithDouble : controller_kernel::Arithmetic<Overflow::wrap, Rounding::floor> {
    static constexpr std::int32_t shift(std::int32_t a) {
        return static_cast<std::int32_t>(a * 0.5);
    }
};

}  // namespace

void Controller::update(const std::array<q15, kInputs>& u) {
    controller_kernel::step<WithDouble>(state_, output_, u);
}
