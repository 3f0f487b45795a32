#include "ideal_loop.h"

#include <span>

#include "controller_tables.h"
#include "float_rules.h"

namespace study {

namespace {

namespace tables = controller_tables;

// s = s + g[j] * x[j] over the state, then over the input, with every gain taken at its real
// value; the sums run in the fixed-point controller's order. a_row and b_row are one row of the
// state and input tables.
double row(std::span<const q15, IdealController::kStates> a_row,
           std::span<const q15, IdealController::kInputs> b_row,
           const std::array<double, IdealController::kStates>& x,
           const std::array<double, IdealController::kInputs>& u, std::int32_t scale) {
    double s = 0.0;
    for (std::size_t j = 0; j < x.size(); ++j) {
        s = s + real_gain(a_row[j], scale) * x[j];
    }
    for (std::size_t k = 0; k < u.size(); ++k) {
        s = s + real_gain(b_row[k], scale) * u[k];
    }
    return s;
}

}  // namespace

void IdealController::update(const std::array<double, kInputs>& u) {
    std::array<double, kStates> next{};
    for (std::size_t i = 0; i < kStates; ++i) {
        next[i] = row(std::span(tables::kA).subspan(kStates * i).first<kStates>(),
                      std::span(tables::kB).subspan(kInputs * i).first<kInputs>(), state_, u,
                      tables::kStateScale);
    }
    output_[0] = row(std::span(tables::kC), std::span(tables::kD), state_, u, tables::kOutputScale);
    state_ = next;
}

}  // namespace study
