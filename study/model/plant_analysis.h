// The plant's linear algebra: a continuous model's zero-order hold at the sample time, and a
// discrete plant's unstable modes with how strongly each drive reaches them. Matrices are
// row-major std::vector<double> with their sizes given beside them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace study {

// Ad (n x n) and Bd (n x m), row-major.
struct DiscretePlant {
    std::vector<double> a, b;
};
struct Discretized {
    std::optional<DiscretePlant> plant;
    std::string why;  // when there is none
};
// The zero-order hold of x' = A x + B u (A n x n, B n x m, row-major) at sample time t:
// Ad = e^{A t} and Bd = (integral from 0 to t of e^{A s} ds) B, both read off one exponential of
// the (n + m) x (n + m) block matrix M = [[A t, B t], [0, 0]]. The exponential is scaling and
// squaring with a Pade approximant (Higham 2005: the lowest degree of 3, 5, 7, 9 whose theta
// bounds |M|_1, else degree 13 after halving M s times, s the fewest that bring |M|_1 within
// theta_13), in plain binary64 loops of one fixed order, so its bits are the same on every CPU
// and compiler. Empty, with the reason, when the sizes do not match n and m, an entry or t is
// not finite, or the exponential overflows.
[[nodiscard]] Discretized zero_order_hold(std::size_t n, std::size_t m, std::span<const double> a,
                                          std::span<const double> b, double t);

// An eigenvalue above kUnstableMagnitude in magnitude: its left eigenvector w (w A = lambda w),
// scaled to unit 2-norm and turned so that its entry of largest modulus (the first such) is
// real and positive; and |w . B[:, j]| for each drive j. A complex pair is one mode, the member
// with positive imaginary part. The margin above 1 clears the split of a double integrator's
// eigenvalue 1, which rounding makes about 1 +- 1e-8 (sqrt(2^-52 x the sample time)) unless A is
// triangular in it; a mode growing by less than 1e-6 a step would have a recovery bound
// 2 |w . B| U / (|lambda| - 1) too large to act anyway.
inline constexpr double kUnstableMagnitude = 1.0 + 1e-6;
struct PlantMode {
    double magnitude = 0.0;  // |lambda|
    double lambda_re = 0.0, lambda_im = 0.0;
    std::vector<double> w_re, w_im;  // n entries each
    std::vector<double> drive_gain;  // m entries
};
struct PlantModes {
    std::optional<std::vector<PlantMode>> modes;  // largest magnitude first; none when stable
    std::string why;                              // when there are no modes to give
};
// The unstable modes of the discrete plant x' = A x + B u (A n x n, B n x m, row-major), from
// Eigen's real Schur form (built without SIMD) of A's transpose in reversed order, which keeps an
// upper-triangular A's eigenvalues exactly its diagonal, and each eigenvector by back
// substitution in plain binary64 loops: the same bits on every CPU and compiler. Three or more
// integrators in a chain (A not triangular in them) may still split by more than the margin, about
// (2^-52)^(1/k) for k of them, and show as modes barely above 1 whose recovery bound never acts.
// Empty, with the reason, when the sizes do not match, an entry is not finite, or the
// eigen-decomposition does not converge.
[[nodiscard]] PlantModes unstable_modes(std::size_t n, std::size_t m, std::span<const double> a,
                                        std::span<const double> b);

// Every eigenvalue of the square matrix a (n x n, row-major), from Eigen's EigenSolver (built
// without SIMD) on the matrix balanced by exact powers of 2: largest magnitude first, then the
// larger real part, then the larger imaginary part (a complex pair: positive imaginary part first).
// Empty when an entry is not finite or the decomposition does not converge.
struct Eigenvalue {
    double re = 0.0, im = 0.0;
    double magnitude = 0.0;  // sqrt(re^2 + im^2)
};
[[nodiscard]] std::optional<std::vector<Eigenvalue>> eigenvalues(std::size_t n,
                                                                 std::span<const double> a);
// The fixed point s = a s + c of the map (a n x n, row-major; c n values): the solution of
// (I - a) s = c by Eigen's full-pivot LU; empty when I - a is singular (to Eigen's threshold) or
// an entry is not finite.
[[nodiscard]] std::optional<std::vector<double>> fixed_point(std::size_t n,
                                                             std::span<const double> a,
                                                             std::span<const double> c);

}  // namespace study
