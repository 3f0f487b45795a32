// Eigen's scalar paths only (its real Schur form): a SIMD kernel would sum in another order on
// another CPU. Set before any include, so every header of Eigen sees it.
#define EIGEN_DONT_VECTORIZE
#define EIGEN_MAX_ALIGN_BYTES 0

#include "plant_analysis.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace study {
namespace {

// A square matrix of size n, row-major.
struct Square {
    std::size_t n = 0;
    std::vector<double> v;
    explicit Square(std::size_t size) : n(size), v(size * size, 0.0) {}
    double& at(std::size_t i, std::size_t j) { return v[i * n + j]; }
    [[nodiscard]] double at(std::size_t i, std::size_t j) const { return v[i * n + j]; }
};

// x y, each entry summed over k upward from 0.0 (the j loop innermost, so a compiler may run it
// in SIMD lanes without changing any entry's order of additions).
Square product(const Square& x, const Square& y) {
    Square r(x.n);
    for (std::size_t i = 0; i < x.n; ++i) {
        for (std::size_t k = 0; k < x.n; ++k) {
            const double f = x.at(i, k);
            for (std::size_t j = 0; j < x.n; ++j) {
                r.at(i, j) = r.at(i, j) + f * y.at(k, j);
            }
        }
    }
    return r;
}

bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double e) { return std::isfinite(e); });
}

// The largest column sum of |entries|, each summed downward from row 0 (infinite when one
// overflows).
double norm_1(const Square& x) {
    double largest = 0.0;
    for (std::size_t j = 0; j < x.n; ++j) {
        double s = 0.0;
        for (std::size_t i = 0; i < x.n; ++i) {
            s = s + std::fabs(x.at(i, j));
        }
        largest = std::max(largest, s);
    }
    return largest;
}

// c0 I + c[0] p[0] + c[1] p[1] + ..., added in that order.
Square combination(std::size_t n, double c0,
                   std::initializer_list<std::pair<double, const Square*>> terms) {
    Square r(n);
    for (std::size_t i = 0; i < n; ++i) {
        r.at(i, i) = c0;
    }
    for (const auto& [c, p] : terms) {
        for (std::size_t e = 0; e < r.v.size(); ++e) {
            r.v[e] = r.v[e] + c * p->v[e];
        }
    }
    return r;
}

// The [m/m] Pade approximants of e^x that Higham's scaling and squaring uses (Higham 2005, "The
// scaling and squaring method for the matrix exponential revisited", table 2.3): degree m,
// theta_m (the largest |X|_1 at which r_m(X) keeps the backward error within 2^-53) and the
// numerator's coefficients b_0..b_m, each an integer exact in binary64.
struct Pade {
    int degree;
    double theta;
    std::array<double, 14> b;
};
constexpr Pade kPade3{3, 1.495585217958292e-2, {120.0, 60.0, 12.0, 1.0}};
constexpr Pade kPade5{5, 2.539398330063230e-1, {30240.0, 15120.0, 3360.0, 420.0, 30.0, 1.0}};
constexpr Pade kPade7{7,
                      9.504178996162932e-1,
                      {17297280.0, 8648640.0, 1995840.0, 277200.0, 25200.0, 1512.0, 56.0, 1.0}};
constexpr Pade kPade9{9,
                      2.097847961257068e0,
                      {17643225600.0, 8821612800.0, 2075673600.0, 302702400.0, 30270240.0,
                       2162160.0, 110880.0, 3960.0, 90.0, 1.0}};
constexpr Pade kPade13{13,
                       5.371920351148152e0,
                       {64764752532480000.0, 32382376266240000.0, 7771770303897600.0,
                        1187353796428800.0, 129060195264000.0, 10559470521600.0, 670442572800.0,
                        33522128640.0, 1323241920.0, 40840800.0, 960960.0, 16380.0, 182.0, 1.0}};

// The numerator's odd part U and even part V of r_m(x): r_m = (V + U) / (V - U).
struct OddEven {
    Square u, v;
};
OddEven odd_even(const Square& x, const Pade& p) {
    const std::size_t n = x.n;
    const auto& b = p.b;
    const Square x2 = product(x, x);
    if (p.degree == 3) {
        return {product(x, combination(n, b[1], {{b[3], &x2}})),
                combination(n, b[0], {{b[2], &x2}})};
    }
    const Square x4 = product(x2, x2);
    if (p.degree == 5) {
        return {product(x, combination(n, b[1], {{b[3], &x2}, {b[5], &x4}})),
                combination(n, b[0], {{b[2], &x2}, {b[4], &x4}})};
    }
    const Square x6 = product(x4, x2);
    if (p.degree == 7) {
        return {product(x, combination(n, b[1], {{b[3], &x2}, {b[5], &x4}, {b[7], &x6}})),
                combination(n, b[0], {{b[2], &x2}, {b[4], &x4}, {b[6], &x6}})};
    }
    if (p.degree == 9) {
        const Square x8 = product(x4, x4);
        return {
            product(x, combination(n, b[1], {{b[3], &x2}, {b[5], &x4}, {b[7], &x6}, {b[9], &x8}})),
            combination(n, b[0], {{b[2], &x2}, {b[4], &x4}, {b[6], &x6}, {b[8], &x8}})};
    }
    // Degree 13 from x2, x4 and x6 alone: x6 (b13 x6 + b11 x4 + b9 x2) + b7 x6 + ... + b1 I.
    const Square u_high =
        product(x6, combination(n, 0.0, {{b[9], &x2}, {b[11], &x4}, {b[13], &x6}}));
    const Square u_low =
        combination(n, b[1], {{b[3], &x2}, {b[5], &x4}, {b[7], &x6}, {1.0, &u_high}});
    const Square v_high =
        product(x6, combination(n, 0.0, {{b[8], &x2}, {b[10], &x4}, {b[12], &x6}}));
    return {product(x, u_low),
            combination(n, b[0], {{b[2], &x2}, {b[4], &x4}, {b[6], &x6}, {1.0, &v_high}})};
}

// X with p X = q, by Gaussian elimination with partial pivoting (the first row of the largest
// |entry| in the column), then back substitution; empty when a pivot is zero or not finite.
std::optional<Square> solve(Square p, Square q) {
    const std::size_t n = p.n;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t pivot = k;
        for (std::size_t i = k + 1; i < n; ++i) {
            if (std::fabs(p.at(i, k)) > std::fabs(p.at(pivot, k))) {
                pivot = i;
            }
        }
        const double d = p.at(pivot, k);
        if (d == 0.0 || !std::isfinite(d)) {
            return std::nullopt;
        }
        for (std::size_t j = 0; j < n; ++j) {
            std::swap(p.at(k, j), p.at(pivot, j));
            std::swap(q.at(k, j), q.at(pivot, j));
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = p.at(i, k) / d;
            p.at(i, k) = 0.0;
            for (std::size_t j = k + 1; j < n; ++j) {
                p.at(i, j) = p.at(i, j) - f * p.at(k, j);
            }
            for (std::size_t j = 0; j < n; ++j) {
                q.at(i, j) = q.at(i, j) - f * q.at(k, j);
            }
        }
    }
    Square x(n);
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t c = 0; c < n; ++c) {
            double s = q.at(i, c);
            for (std::size_t j = i + 1; j < n; ++j) {
                s = s - p.at(i, j) * x.at(j, c);
            }
            x.at(i, c) = s / p.at(i, i);
        }
    }
    return x;
}

// e^x by scaling and squaring; empty when it overflows (or a step is not finite).
std::optional<Square> exponential(Square x) {
    const double norm = norm_1(x);
    if (!std::isfinite(norm)) {
        return std::nullopt;
    }
    // The lowest degree whose theta bounds the norm; else degree 13 after the fewest halvings
    // that bring the norm within its theta, each exact (theta_13 > 1 keeps the halved norm normal).
    const std::array<const Pade*, 4> low{&kPade3, &kPade5, &kPade7, &kPade9};
    const auto found =
        std::find_if(low.begin(), low.end(), [norm](const Pade* p) { return norm <= p->theta; });
    const Pade& pade = found == low.end() ? kPade13 : **found;
    int halvings = 0;
    if (found == low.end()) {
        for (double halved = norm; halved > kPade13.theta; halved *= 0.5) {
            ++halvings;
        }
        const double scale = std::ldexp(1.0, -halvings);
        std::transform(x.v.begin(), x.v.end(), x.v.begin(),
                       [scale](double e) { return e * scale; });
    }
    const std::size_t n = x.n;
    const OddEven r = odd_even(x, pade);
    Square denominator(n);
    Square numerator(n);
    for (std::size_t e = 0; e < n * n; ++e) {
        denominator.v[e] = r.v.v[e] - r.u.v[e];
        numerator.v[e] = r.v.v[e] + r.u.v[e];
    }
    std::optional<Square> result = solve(std::move(denominator), std::move(numerator));
    for (int i = 0; result && i < halvings; ++i) {
        if (!all_finite(result->v)) {
            return std::nullopt;
        }
        result = product(*result, *result);
    }
    if (!result || !all_finite(result->v)) {
        return std::nullopt;
    }
    return result;
}

std::string size_error(const char* name, std::size_t got, std::size_t rows, std::size_t cols) {
    return std::string(name) + " has " + std::to_string(got) + " entries, not " +
           std::to_string(rows) + " x " + std::to_string(cols);
}

// Why a and b do not make an n x n A and an n x m B of finite entries; empty when they do.
std::string check_plant(std::size_t n, std::size_t m, std::span<const double> a,
                        std::span<const double> b) {
    if (n == 0) {
        return "the plant has no states";
    }
    if (a.size() != n * n) {
        return size_error("A", a.size(), n, n);
    }
    if (b.size() != n * m) {
        return size_error("B", b.size(), n, m);
    }
    if (!all_finite(a)) {
        return "an entry of A is not finite";
    }
    if (!all_finite(b)) {
        return "an entry of B is not finite";
    }
    return {};
}

// Complex numbers with their arithmetic written out: std::complex's division calls the
// compiler's run-time library (__divdc3), whose results differ between targets (some fuse its
// products, i686's computes in x87).
struct Complex {
    double re = 0.0;
    double im = 0.0;
};
Complex plus(Complex x, Complex y) {
    return {x.re + y.re, x.im + y.im};
}
Complex minus(Complex x, Complex y) {
    return {x.re - y.re, x.im - y.im};
}
Complex times(Complex x, Complex y) {
    return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
}
Complex times(double x, Complex y) {
    return {x * y.re, x * y.im};
}
// x / y by Smith's algorithm (no overflow from squaring y); y nonzero.
Complex over(Complex x, Complex y) {
    if (std::fabs(y.re) >= std::fabs(y.im)) {
        const double r = y.im / y.re;
        const double d = y.re + y.im * r;
        return {(x.re + x.im * r) / d, (x.im - x.re * r) / d};
    }
    const double r = y.re / y.im;
    const double d = y.re * r + y.im;
    return {(x.re * r + x.im) / d, (x.im * r - x.re) / d};
}
double largest_part(Complex x) {
    return std::max(std::fabs(x.re), std::fabs(x.im));
}

// An eigenvalue of the quasi-triangular Schur factor T: a 1 x 1 block at `row`, or the 2 x 2
// block from `row` (a complex pair: lambda is the member with positive imaginary part).
struct SchurValue {
    std::size_t row;
    bool pair;
    Complex lambda;
};
// T's eigenvalues, each block's in EigenSolver's way (p = (a - d) / 2, the imaginary part
// sqrt(|p^2 + b c|) computed on entries scaled by the largest of |p|, |b|, |c|).
std::vector<SchurValue> schur_values(const Square& t) {
    std::vector<SchurValue> values;
    for (std::size_t i = 0; i < t.n;) {
        if (i + 1 < t.n && t.at(i + 1, i) != 0.0) {
            const double p = 0.5 * (t.at(i, i) - t.at(i + 1, i + 1));
            const double scale = std::max(
                std::fabs(p), std::max(std::fabs(t.at(i, i + 1)), std::fabs(t.at(i + 1, i))));
            const double ps = p / scale;
            const double bs = t.at(i, i + 1) / scale;
            const double cs = t.at(i + 1, i) / scale;
            const double z = scale * std::sqrt(std::fabs(ps * ps + bs * cs));
            values.push_back({i, true, {t.at(i + 1, i + 1) + p, z}});
            i += 2;
        } else {
            values.push_back({i, false, {t.at(i, i), 0.0}});
            i += 1;
        }
    }
    return values;
}

// A right eigenvector x of T (T x = lambda x) for the eigenvalue e, by back substitution over
// the blocks above e's; a zero divisor (lambda repeated) is replaced by 2^-52 x |T|, as Eigen
// does, and x is scaled down where its entries would overflow.
std::vector<Complex> schur_vector(const Square& t, const SchurValue& e) {
    const double eps = std::numeric_limits<double>::epsilon();
    double norm = 0.0;
    for (std::size_t i = 0; i < t.n; ++i) {
        for (std::size_t j = i == 0 ? 0 : i - 1; j < t.n; ++j) {
            norm = norm + std::fabs(t.at(i, j));
        }
    }
    const Complex tiny{eps * norm, 0.0};
    const auto nonzero = [tiny](Complex d) { return d.re == 0.0 && d.im == 0.0 ? tiny : d; };
    const Complex lambda = e.lambda;
    std::vector<Complex> x(t.n);
    std::size_t last = e.row;
    if (e.pair) {
        // (T_block - lambda I) y = 0 for y = (b, lambda - a).
        x[e.row] = {t.at(e.row, e.row + 1), 0.0};
        x[e.row + 1] = {lambda.re - t.at(e.row, e.row), lambda.im};
        last = e.row + 1;
    } else {
        x[e.row] = {1.0, 0.0};
    }
    // sum over l from `from` to `last` of T(j, l) x_l.
    const auto rest = [&](std::size_t j, std::size_t from) {
        Complex s;
        for (std::size_t l = from; l <= last; ++l) {
            s = plus(s, times(t.at(j, l), x[l]));
        }
        return s;
    };
    const auto diagonal = [&](std::size_t j) {
        return Complex{t.at(j, j) - lambda.re, -lambda.im};
    };
    for (std::size_t i = e.row; i > 0;) {
        std::size_t top = i - 1;
        if (i >= 2 && t.at(i - 1, i - 2) != 0.0) {
            // Rows u, v of a 2 x 2 block: [[a, b], [c, d]] (x_u, x_v) = -(r_u, r_v), by Cramer.
            const std::size_t u = i - 2;
            const std::size_t v = i - 1;
            const Complex ru = rest(u, i);
            const Complex rv = rest(v, i);
            const Complex a = diagonal(u);
            const Complex b{t.at(u, v), 0.0};
            const Complex c{t.at(v, u), 0.0};
            const Complex d = diagonal(v);
            const Complex det = nonzero(minus(times(a, d), times(b, c)));
            x[u] = over(minus(times(b, rv), times(d, ru)), det);
            x[v] = over(minus(times(c, ru), times(a, rv)), det);
            top = u;
        } else {
            x[top] = over(times(-1.0, rest(top, i)), nonzero(diagonal(top)));
        }
        // Overflow control: entries past 1 / sqrt(eps) scale the vector down.
        double big = 0.0;
        for (std::size_t j = top; j < i; ++j) {
            big = std::max(big, largest_part(x[j]));
        }
        if ((eps * big) * big > 1.0) {
            for (std::size_t j = top; j <= last; ++j) {
                x[j] = times(1.0 / big, x[j]);
            }
        }
        i = top;
    }
    return x;
}

}  // namespace

Discretized zero_order_hold(std::size_t n, std::size_t m, std::span<const double> a,
                            std::span<const double> b, double t) {
    if (std::string why = check_plant(n, m, a, b); !why.empty()) {
        return {std::nullopt, why};
    }
    if (!std::isfinite(t)) {
        return {std::nullopt, "the sample time is not finite"};
    }
    Square block(n + m);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            block.at(i, j) = a[i * n + j] * t;
        }
        for (std::size_t j = 0; j < m; ++j) {
            block.at(i, n + j) = b[i * m + j] * t;
        }
    }
    if (!all_finite(block.v)) {
        return {std::nullopt, "A t or B t overflows"};
    }
    const std::optional<Square> e = exponential(std::move(block));
    if (!e) {
        return {std::nullopt, "the exponential of A t overflows"};
    }
    DiscretePlant plant{std::vector<double>(n * n), std::vector<double>(n * m)};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            plant.a[i * n + j] = e->at(i, j);
        }
        for (std::size_t j = 0; j < m; ++j) {
            plant.b[i * m + j] = e->at(i, n + j);
        }
    }
    return {std::move(plant), {}};
}

PlantModes unstable_modes(std::size_t n, std::size_t m, std::span<const double> a,
                          std::span<const double> b) {
    if (std::string why = check_plant(n, m, a, b); !why.empty()) {
        return {std::nullopt, why};
    }
    // The right eigenvectors of A's transpose are A's left ones. Transposed and in reversed order
    // (entry (i, j) is A's (n-1-j, n-1-i)), an upper-triangular A stays upper triangular: its
    // eigenvalues are then its diagonal exactly, so a chain of integrators (upper triangular
    // after a zero-order hold) keeps its eigenvalues at 1 rather than split around it.
    const auto size = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd reversed(size, size);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            reversed(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
                a[(n - 1 - j) * n + (n - 1 - i)];
        }
    }
    // reversed = U T U^T with U orthogonal and T quasi-triangular: Eigen's real Schur form, on
    // its scalar paths alone (EigenSolver's eigenvectors would divide by std::complex).
    const Eigen::RealSchur<Eigen::MatrixXd> schur(reversed);
    if (schur.info() != Eigen::Success) {
        return {std::nullopt, "the eigen-decomposition of A does not converge"};
    }
    Square t(n);
    Square u(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const auto row = static_cast<Eigen::Index>(i);
            const auto col = static_cast<Eigen::Index>(j);
            t.at(i, j) = schur.matrixT()(row, col);
            u.at(i, j) = schur.matrixU()(row, col);
        }
    }
    std::vector<PlantMode> modes;
    for (const SchurValue& e : schur_values(t)) {
        const double magnitude = std::sqrt(e.lambda.re * e.lambda.re + e.lambda.im * e.lambda.im);
        if (!(magnitude > kUnstableMagnitude)) {
            continue;
        }
        // w = the reversed U x, x T's eigenvector.
        const std::vector<Complex> x = schur_vector(t, e);
        const std::size_t last = e.pair ? e.row + 1 : e.row;
        std::vector<Complex> w(n);
        for (std::size_t i = 0; i < n; ++i) {
            Complex s;
            for (std::size_t j = 0; j <= last; ++j) {
                s = plus(s, times(u.at(n - 1 - i, j), x[j]));
            }
            w[i] = s;
        }
        PlantMode mode{magnitude,
                       e.lambda.re,
                       e.lambda.im,
                       std::vector<double>(n),
                       std::vector<double>(n, 0.0),
                       std::vector<double>(m)};
        double squares = 0.0;
        std::size_t largest = 0;
        double largest_square = -1.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double square = w[i].re * w[i].re + w[i].im * w[i].im;
            squares = squares + square;
            if (square > largest_square) {
                largest = i;
                largest_square = square;
            }
        }
        const double norm = std::sqrt(squares);
        if (!e.pair) {
            // A real vector: only its sign to choose.
            const double sign = w[largest].re < 0.0 ? -1.0 : 1.0;
            for (std::size_t i = 0; i < n; ++i) {
                mode.w_re[i] = sign * w[i].re / norm;
            }
        } else {
            // Times conj(w_largest) / |w_largest|: the largest entry turned onto the positive
            // real axis, and exactly there.
            const double modulus = std::sqrt(largest_square);
            const Complex turn{w[largest].re / modulus, -w[largest].im / modulus};
            for (std::size_t i = 0; i < n; ++i) {
                const Complex turned = times(w[i], turn);
                mode.w_re[i] = turned.re / norm;
                mode.w_im[i] = turned.im / norm;
            }
            mode.w_re[largest] = modulus / norm;
            mode.w_im[largest] = 0.0;
        }
        for (std::size_t j = 0; j < m; ++j) {
            double g_re = 0.0;
            double g_im = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                g_re = g_re + mode.w_re[i] * b[i * m + j];
                g_im = g_im + mode.w_im[i] * b[i * m + j];
            }
            mode.drive_gain[j] = std::sqrt(g_re * g_re + g_im * g_im);
        }
        modes.push_back(std::move(mode));
    }
    std::stable_sort(modes.begin(), modes.end(), [](const PlantMode& x, const PlantMode& y) {
        return x.magnitude > y.magnitude;
    });
    return {std::move(modes), {}};
}

namespace {

// Balances a square matrix in place (Parlett and Reinsch): D^-1 A D with D diagonal, each entry a
// power of 2, chosen so that each state's row and column have about the same norm. Scaling by
// powers of 2 is exact, so the eigenvalues are unchanged; an unbalanced matrix (a closed loop
// mixing counts of 32768 with plant units) would otherwise lose them to the solver's rounding,
// which is of the order of the largest entry.
void balance(Eigen::MatrixXd& a) {
    const Eigen::Index n = a.rows();
    for (bool done = false; !done;) {
        done = true;
        for (Eigen::Index i = 0; i < n; ++i) {
            double c = 0.0;
            double r = 0.0;
            for (Eigen::Index j = 0; j < n; ++j) {
                if (j != i) {
                    c = c + std::fabs(a(j, i));
                    r = r + std::fabs(a(i, j));
                }
            }
            if (c == 0.0 || r == 0.0) {
                continue;
            }
            const double sum = c + r;
            double f = 1.0;
            while (c < r / 2.0) {
                f = f * 2.0;
                c = c * 4.0;
            }
            while (c > r * 2.0) {
                f = f / 2.0;
                c = c / 4.0;
            }
            if ((c + r) / f < 0.95 * sum) {
                done = false;
                a.row(i) /= f;
                a.col(i) *= f;
            }
        }
    }
}

}  // namespace

std::optional<std::vector<Eigenvalue>> eigenvalues(std::size_t n, std::span<const double> a) {
    if (a.size() != n * n || !all_finite(a)) {
        return std::nullopt;
    }
    const auto size = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd matrix(size, size);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            matrix(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = a[i * n + j];
        }
    }
    balance(matrix);
    const Eigen::EigenSolver<Eigen::MatrixXd> solver(matrix, false);
    if (solver.info() != Eigen::Success) {
        return std::nullopt;
    }
    std::vector<Eigenvalue> values;
    for (Eigen::Index k = 0; k < size; ++k) {
        const double re = solver.eigenvalues()[k].real();
        const double im = solver.eigenvalues()[k].imag();
        values.push_back({re, im, std::sqrt(re * re + im * im)});
    }
    std::stable_sort(values.begin(), values.end(), [](const Eigenvalue& x, const Eigenvalue& y) {
        if (x.magnitude != y.magnitude) {
            return x.magnitude > y.magnitude;
        }
        return x.re != y.re ? x.re > y.re : x.im > y.im;
    });
    return values;
}

std::optional<std::vector<double>> fixed_point(std::size_t n, std::span<const double> a,
                                               std::span<const double> c) {
    if (a.size() != n * n || c.size() != n || !all_finite(a) || !all_finite(c)) {
        return std::nullopt;
    }
    const auto size = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd lhs(size, size);
    Eigen::VectorXd rhs(size);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const double identity = i == j ? 1.0 : 0.0;
            lhs(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) =
                identity - a[i * n + j];
        }
        rhs(static_cast<Eigen::Index>(i)) = c[i];
    }
    const Eigen::FullPivLU<Eigen::MatrixXd> lu(lhs);
    if (!lu.isInvertible()) {
        return std::nullopt;
    }
    const Eigen::VectorXd s = lu.solve(rhs);
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = s(static_cast<Eigen::Index>(i));
    }
    if (!all_finite(out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace study
