// The controller's realizations: the same transfer function from the sensors to the commands in
// other state bases (A' = T^-1 A T, B' = T^-1 B, C' = C T, D' = D), chosen for how little their
// rounding adds, and the loop's rounding noise predicted by the white-noise model. Every figure
// is binary64 in a fixed order of operations (plain loops, Eigen's scalar paths): the same bits
// on every CPU. Square roots are the only function used, and IEEE rounds them exactly.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "design.h"

namespace study {

enum class Basis {
    given,      // the design's own
    l2,         // the given one with every state scaled to the same l2 norm
    balanced,   // the controllability and observability Gramians equal and diagonal, l2-scaled
    min_noise,  // the least roundoff noise gain under l2 scaling (Mullis and Roberts)
    modal,      // real block-diagonal A: one 1x1 block per real pole, one 2x2 per complex pair
};
inline constexpr Basis kBases[] = {Basis::given, Basis::l2, Basis::balanced, Basis::min_noise,
                                   Basis::modal};
[[nodiscard]] const char* basis_name(Basis b);

// A matrix, row-major.
struct Matrix {
    std::size_t rows = 0, cols = 0;
    std::vector<double> v;
    Matrix() = default;
    Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), v(r * c, 0.0) {}
    double& at(std::size_t i, std::size_t j) { return v[i * cols + j]; }
    [[nodiscard]] double at(std::size_t i, std::size_t j) const { return v[i * cols + j]; }
};

// P = a P a' + q for a stable a (n x n) by doubling: P_0 = q, a_0 = a, P_{j+1} = P_j +
// a_j P_j a_j', a_{j+1} = a_j a_j, until adding changes no entry of P (2^j terms of the sum).
// Empty when a's powers do not die out within 2^64 terms, or an entry overflows.
[[nodiscard]] std::optional<Matrix> stein(const Matrix& a, const Matrix& q);

// The controller's Gramians on its full-scale gains: K = A K A' + B B' (controllability: K_ii is
// the variance of state i with unit white noise on every sensor count / 32768) and W = A' W A +
// C' C (observability: W_ii the commands' summed variance per unit variance added to state i).
struct Gramians {
    Matrix k, w;
};
[[nodiscard]] std::optional<Gramians> gramians(const RealGains& g);

// The roundoff noise gain of a realization: sum over states of K_ii W_ii. With the states
// l2-scaled (K_ii = 1) it is sum W_ii, the commands' noise variance per unit variance of rounding
// at each state (Mullis and Roberts 1976, Hwang 1977); a diagonal scaling leaves it as it is.
[[nodiscard]] double noise_gain(const Gramians& g);

struct Realization {
    Basis basis = Basis::given;
    bool made = false;  // false: this basis does not exist for this controller (why)
    std::string why;
    RealGains gains;
    double noise_gain = 0.0;  // NaN where A is not stable: no Gramian
};
struct Realizations {
    std::vector<Realization> bases;  // in kBases' order
    std::vector<Eigenvalue> poles;   // the controller A's eigenvalues, largest magnitude first
    std::vector<double> hankel;      // the Hankel singular values, largest first (when balanced)
    std::string why;                 // when no Gramian exists: only the given basis is made
};
// Every basis of the controller g, all but the given one l2-scaled to K_ii = 1 (unit white noise
// on every sensor gives every state unit variance).
[[nodiscard]] Realizations realizations(const RealGains& g);

// The loop's rounding noise as the white-noise model predicts it, for a design's plant,
// converters and tables: each rounding an independent uniform error in its own count, carried
// through the closed loop (plant, sensors, controller, drives) to each plant output by its
// steady-state covariance. A row's two roundings (the sum's shift by 15, then the shift after the
// scale, the first one magnified by scale / 32768): (1 + (scale / 32768)^2) / 12 count^2. A
// sensor's truncation toward zero: 1/12 count^2 where its value keeps one sign, but 1/3 where it
// changes sign (the error then spans -1..1): taken to change sign when its rest value (the
// sensed error y - r x reference at the ideal loop's rest, `sensed_rest`, in the output's units)
// lies within kSignSpreads predicted standard deviations of zero (the first pass at 1/12).
inline constexpr double kKeepsSign = 1.0 / 12.0;
inline constexpr double kChangesSign = 1.0 / 3.0;
inline constexpr double kSignSpreads = 3.0;
struct LoopNoise {
    bool stable = false;                // false: the closed loop has no steady state
    std::vector<double> state_gain;     // per output: its sensor counts' variance per count^2
                                        // of rounding at each controller state, summed
    std::vector<double> predicted_std;  // per output, in its units, every rounding included
};
[[nodiscard]] LoopNoise loop_noise(const Design& d, std::span<const double> sensed_rest);

}  // namespace study
