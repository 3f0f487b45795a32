// Eigen's scalar paths only: a SIMD kernel would sum in another order on another CPU. Set before
// any include, so every header of Eigen sees it.
#define EIGEN_DONT_VECTORIZE
#define EIGEN_MAX_ALIGN_BYTES 0

#include "realization.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>

namespace study {

const char* basis_name(Basis b) {
    switch (b) {
        case Basis::given:
            return "given";
        case Basis::l2:
            return "l2";
        case Basis::balanced:
            return "balanced";
        case Basis::min_noise:
            return "min-noise";
        case Basis::modal:
            return "modal";
    }
    return "given";
}

namespace {

// x y, each entry summed over l upward from 0.0.
Matrix product(const Matrix& x, const Matrix& y) {
    Matrix r(x.rows, y.cols);
    for (std::size_t i = 0; i < x.rows; ++i) {
        for (std::size_t l = 0; l < x.cols; ++l) {
            const double f = x.at(i, l);
            for (std::size_t j = 0; j < y.cols; ++j) {
                r.at(i, j) = r.at(i, j) + f * y.at(l, j);
            }
        }
    }
    return r;
}

Matrix transposed(const Matrix& x) {
    Matrix r(x.cols, x.rows);
    for (std::size_t i = 0; i < x.rows; ++i) {
        for (std::size_t j = 0; j < x.cols; ++j) {
            r.at(j, i) = x.at(i, j);
        }
    }
    return r;
}

Matrix identity(std::size_t n) {
    Matrix r(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        r.at(i, i) = 1.0;
    }
    return r;
}

bool finite(const Matrix& x) {
    return std::all_of(x.v.begin(), x.v.end(), [](double e) { return std::isfinite(e); });
}

// The gains' four tables as matrices, and back.
struct Tables {
    Matrix a, b, c, d;
};
Tables tables_of(const RealGains& g) {
    const std::size_t k = g.states;
    const std::size_t p = g.inputs;
    const std::size_t m = g.outputs;
    Tables t{Matrix(k, k), Matrix(k, p), Matrix(m, k), Matrix(m, p)};
    std::copy_n(g.a.begin(), k * k, t.a.v.begin());
    std::copy_n(g.b.begin(), k * p, t.b.v.begin());
    std::copy_n(g.c.begin(), m * k, t.c.v.begin());
    std::copy_n(g.d.begin(), m * p, t.d.v.begin());
    return t;
}
RealGains gains_of(const Tables& t, const RealGains& shape) {
    RealGains g = shape;
    g.a.fill(0.0);
    g.b.fill(0.0);
    g.c.fill(0.0);
    g.d.fill(0.0);
    std::copy(t.a.v.begin(), t.a.v.end(), g.a.begin());
    std::copy(t.b.v.begin(), t.b.v.end(), g.b.begin());
    std::copy(t.c.v.begin(), t.c.v.end(), g.c.begin());
    std::copy(t.d.v.begin(), t.d.v.end(), g.d.begin());
    return g;
}

// T^-1 A T, T^-1 B, C T, D.
RealGains transformed(const RealGains& g, const Matrix& t, const Matrix& t_inv) {
    const Tables s = tables_of(g);
    return gains_of({product(t_inv, product(s.a, t)), product(t_inv, s.b), product(s.c, t), s.d},
                    g);
}

// The lower-triangular L with L L' = x, by Cholesky's rows in plain loops; empty unless x is
// positive definite to the last pivot.
std::optional<Matrix> cholesky(const Matrix& x) {
    const std::size_t n = x.rows;
    Matrix l(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            double s = x.at(i, j);
            for (std::size_t q = 0; q < j; ++q) {
                s = s - l.at(i, q) * l.at(j, q);
            }
            if (i == j) {
                if (!(s > 0.0)) {
                    return std::nullopt;
                }
                l.at(i, i) = std::sqrt(s);
            } else {
                l.at(i, j) = s / l.at(j, j);
            }
        }
    }
    return l;
}

Eigen::MatrixXd to_eigen(const Matrix& x) {
    Eigen::MatrixXd r(static_cast<Eigen::Index>(x.rows), static_cast<Eigen::Index>(x.cols));
    for (std::size_t i = 0; i < x.rows; ++i) {
        for (std::size_t j = 0; j < x.cols; ++j) {
            r(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = x.at(i, j);
        }
    }
    return r;
}
Matrix from_eigen(const Eigen::MatrixXd& x) {
    Matrix r(static_cast<std::size_t>(x.rows()), static_cast<std::size_t>(x.cols()));
    for (std::size_t i = 0; i < r.rows; ++i) {
        for (std::size_t j = 0; j < r.cols; ++j) {
            r.at(i, j) = x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
        }
    }
    return r;
}

// Every state scaled to the controllability Gramian's diagonal `level`: T = diag(sqrt(K_ii /
// level)). Empty when a state has no l2 norm (K_ii = 0: no sensor moves it) or A is not stable.
std::optional<RealGains> l2_scaled(const RealGains& g, double level) {
    const auto gr = gramians(g);
    if (!gr) {
        return std::nullopt;
    }
    const std::size_t k = g.states;
    Matrix t(k, k);
    Matrix t_inv(k, k);
    for (std::size_t i = 0; i < k; ++i) {
        const double kii = gr->k.at(i, i);
        if (!(kii > 0.0)) {
            return std::nullopt;
        }
        t.at(i, i) = std::sqrt(kii / level);
        t_inv.at(i, i) = 1.0 / t.at(i, i);
    }
    return transformed(g, t, t_inv);
}

// An orthogonal R whose R' s R has every diagonal entry equal to the mean of s's (s symmetric):
// the classic construction by plane rotations, each setting one more diagonal entry to the mean
// (the largest above it against the smallest below, which the rotation's tangent t solves as
// a quadratic: t^2 (s_jj - mean) + 2 t s_ij + (s_ii - mean) = 0, its smaller root). The trace
// stays, so after k - 1 rotations the last entry is the mean too.
Matrix equal_diagonal(Matrix s) {
    const std::size_t k = s.rows;
    double trace = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        trace = trace + s.at(i, i);
    }
    const double mean = trace / static_cast<double>(k);
    Matrix r = identity(k);
    std::vector<bool> done(k, false);
    for (std::size_t step = 0; step + 1 < k; ++step) {
        std::size_t hi = k;
        std::size_t lo = k;
        for (std::size_t i = 0; i < k; ++i) {
            if (done[i]) {
                continue;
            }
            if (hi == k || s.at(i, i) > s.at(hi, hi)) {
                hi = i;
            }
            if (lo == k || s.at(i, i) < s.at(lo, lo)) {
                lo = i;
            }
        }
        const double above = s.at(hi, hi) - mean;
        const double below = s.at(lo, lo) - mean;
        if (!(above > 0.0 && below < 0.0)) {
            break;  // every entry left is the mean already
        }
        const double b = s.at(hi, lo);
        const double root = std::sqrt(b * b - below * above);
        const double t = -above / (b >= 0.0 ? b + root : b - root);
        const double c = 1.0 / std::sqrt(1.0 + t * t);
        const double sn = t * c;
        // G: identity but G_hh = G_ll = c, G_lh = sn, G_hl = -sn. s = G' s G, r = r G.
        Matrix g = identity(k);
        g.at(hi, hi) = c;
        g.at(lo, lo) = c;
        g.at(lo, hi) = sn;
        g.at(hi, lo) = -sn;
        s = product(transposed(g), product(s, g));
        r = product(r, g);
        done[hi] = true;
    }
    return r;
}

// The balancing transformation and its inverse from the Gramians: K = Lc Lc', W = Lo Lo',
// Lo' Lc = U S V' (Eigen's Jacobi SVD), T = Lc V S^-1/2, T^-1 = S^-1/2 U' Lo'. Then T^-1 K T^-T
// = T' W T = S, the Hankel singular values. Empty unless both Gramians are positive definite and
// every value positive: the controller is then minimal.
struct Balancing {
    Matrix t, t_inv;
    std::vector<double> hankel;
};
std::optional<Balancing> balancing(const Gramians& gr) {
    const auto lc = cholesky(gr.k);
    const auto lo = cholesky(gr.w);
    if (!lc || !lo) {
        return std::nullopt;
    }
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(to_eigen(product(transposed(*lo), *lc)),
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    const std::size_t k = gr.k.rows;
    Balancing b;
    Matrix root_inv(k, k);
    for (std::size_t i = 0; i < k; ++i) {
        const double s = svd.singularValues()(static_cast<Eigen::Index>(i));
        if (!(s > 0.0)) {
            return std::nullopt;
        }
        b.hankel.push_back(s);
        root_inv.at(i, i) = 1.0 / std::sqrt(s);
    }
    const Matrix u = from_eigen(svd.matrixU());
    const Matrix v = from_eigen(svd.matrixV());
    b.t = product(*lc, product(v, root_inv));
    b.t_inv = product(root_inv, product(transposed(u), transposed(*lo)));
    return b;
}

// The real modal basis: for each real pole its eigenvector, for each complex pair a + ib (b > 0)
// the real and imaginary parts of its eigenvector, in the order of study::eigenvalues. A' is
// then block diagonal, [[a, b], [-b, a]] for a pair; the entries outside the blocks are rounding
// and are set to zero. Empty when the eigenvectors do not span (a defective A).
std::optional<RealGains> modal(const RealGains& g) {
    const Tables s = tables_of(g);
    const std::size_t k = g.states;
    const Eigen::EigenSolver<Eigen::MatrixXd> solver(to_eigen(s.a), true);
    if (solver.info() != Eigen::Success) {
        return std::nullopt;
    }
    std::vector<Eigen::Index> order;
    for (Eigen::Index i = 0; i < static_cast<Eigen::Index>(k); ++i) {
        if (solver.eigenvalues()[i].imag() >= 0.0) {
            order.push_back(i);
        }
    }
    // |lambda| by the square root alone (std::abs of a complex calls hypot, which libm need not
    // round the same everywhere).
    const auto magnitude = [&](Eigen::Index i) {
        const auto v = solver.eigenvalues()[i];
        return std::sqrt(v.real() * v.real() + v.imag() * v.imag());
    };
    std::stable_sort(order.begin(), order.end(), [&](Eigen::Index x, Eigen::Index y) {
        const auto vx = solver.eigenvalues()[x];
        const auto vy = solver.eigenvalues()[y];
        if (magnitude(x) != magnitude(y)) {
            return magnitude(x) > magnitude(y);
        }
        return vx.real() != vy.real() ? vx.real() > vy.real() : vx.imag() > vy.imag();
    });
    Matrix t(k, k);
    std::vector<std::size_t> block(k);  // each state's block, numbered
    std::size_t col = 0;
    for (std::size_t n = 0; n < order.size() && col < k; ++n) {
        const Eigen::Index i = order[n];
        const bool pair = solver.eigenvalues()[i].imag() > 0.0;
        for (std::size_t r = 0; r < k; ++r) {
            const auto e = solver.eigenvectors()(static_cast<Eigen::Index>(r), i);
            t.at(r, col) = e.real();
            if (pair && col + 1 < k) {
                t.at(r, col + 1) = e.imag();
            }
        }
        block[col] = n;
        if (pair && col + 1 < k) {
            block[col + 1] = n;
            ++col;
        }
        ++col;
    }
    if (col != k) {
        return std::nullopt;
    }
    const Eigen::FullPivLU<Eigen::MatrixXd> lu(to_eigen(t));
    if (!lu.isInvertible()) {
        return std::nullopt;
    }
    const Matrix t_inv = from_eigen(lu.inverse());
    RealGains r = transformed(g, t, t_inv);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            if (block[i] != block[j]) {
                r.a[k * i + j] = 0.0;
            }
        }
    }
    if (!finite(tables_of(r).a) || !finite(tables_of(r).b) || !finite(tables_of(r).c)) {
        return std::nullopt;
    }
    return r;
}

}  // namespace

std::optional<Matrix> stein(const Matrix& a, const Matrix& q) {
    Matrix p = q;
    Matrix power = a;
    for (int j = 0; j < 64; ++j) {
        Matrix next = product(power, product(p, transposed(power)));
        for (std::size_t e = 0; e < p.v.size(); ++e) {
            next.v[e] = p.v[e] + next.v[e];
        }
        if (!finite(next)) {
            return std::nullopt;
        }
        if (next.v == p.v) {
            return p;
        }
        p = std::move(next);
        power = product(power, power);
    }
    return std::nullopt;
}

std::optional<Gramians> gramians(const RealGains& g) {
    const Tables s = tables_of(g);
    const auto k = stein(s.a, product(s.b, transposed(s.b)));
    const auto w = stein(transposed(s.a), product(transposed(s.c), s.c));
    if (!k || !w) {
        return std::nullopt;
    }
    return Gramians{*k, *w};
}

double noise_gain(const Gramians& g) {
    double sum = 0.0;
    for (std::size_t i = 0; i < g.k.rows; ++i) {
        sum = sum + g.k.at(i, i) * g.w.at(i, i);
    }
    return sum;
}

Realizations realizations(const RealGains& g) {
    Realizations out;
    for (const Basis b : kBases) {
        Realization r;
        r.basis = b;
        out.bases.push_back(r);
    }
    const auto at = [&](Basis b) -> Realization& { return out.bases[static_cast<std::size_t>(b)]; };
    at(Basis::given).made = true;
    at(Basis::given).gains = g;
    const std::size_t k = g.states;
    const auto gr = gramians(g);
    if (k > 0) {
        if (const auto poles = eigenvalues(k, std::span(g.a.data(), k * k))) {
            out.poles = *poles;
        }
    }
    if (!gr) {
        at(Basis::given).noise_gain = std::nan("");
        out.why = "the controller's A is not stable: its states have no l2 norm";
        for (Realization& r : out.bases) {
            if (r.basis != Basis::given) {
                r.why = out.why;
            }
        }
        return out;
    }
    at(Basis::given).noise_gain = noise_gain(*gr);
    const double level = 1.0;
    const auto made = [&](Basis b, const std::optional<RealGains>& unscaled, const char* why) {
        Realization& r = at(b);
        const auto scaled = unscaled ? l2_scaled(*unscaled, level) : std::nullopt;
        const auto scaled_gramians = scaled ? gramians(*scaled) : std::nullopt;
        if (!scaled_gramians) {
            r.why = unscaled ? "a state no sensor moves has no l2 norm" : why;
            return;
        }
        r.made = true;
        r.gains = *scaled;
        r.noise_gain = noise_gain(*scaled_gramians);
    };
    if (k == 0) {
        for (Realization& r : out.bases) {
            r.made = true;
            r.gains = g;
        }
        return out;
    }
    made(Basis::l2, g, "");
    const auto bal = balancing(*gr);
    const char* not_minimal =
        "the controller is not minimal: a Gramian is singular, so no balanced basis";
    if (bal) {
        out.hankel = bal->hankel;
        made(Basis::balanced, transformed(g, bal->t, bal->t_inv), not_minimal);
        // In the balanced basis both Gramians are diag(S): an orthogonal R keeps them equal
        // (R' S R) and equal_diagonal makes their diagonals equal too, Mullis and Roberts'
        // conditions for the least noise gain, (sum of S)^2 / k once l2-scaled.
        Matrix s(k, k);
        for (std::size_t i = 0; i < k; ++i) {
            s.at(i, i) = bal->hankel[i];
        }
        const Matrix r = equal_diagonal(s);
        made(Basis::min_noise,
             transformed(g, product(bal->t, r), product(transposed(r), bal->t_inv)), not_minimal);
    } else {
        made(Basis::balanced, std::nullopt, not_minimal);
        made(Basis::min_noise, std::nullopt, not_minimal);
    }
    made(Basis::modal, modal(g), "the controller's A is defective: its eigenvectors do not span");
    return out;
}

namespace {

// The predicted noise with each sensor's truncation variance given (count^2).
LoopNoise loop_noise_with(const Design& d, std::span<const double> sensor_variance) {
    const PlantTables& pl = d.plant;
    const std::size_t n = pl.states;
    const std::size_t m = pl.inputs;
    const std::size_t p = pl.outputs;
    const RealGains g = real_gains(d.controller);
    const std::size_t k = g.states;
    const std::size_t size = n + k + p;
    // The closed loop's state: the plant's (x), the controller's in full scale (xc) and the plant
    // outputs of the last step (yl), which the sensors read. With u = C xc + D (yl / range):
    // x' = A x + B (drive_range u), xc' = A xc + B (yl / range), yl' = C x + D (drive_range u).
    Matrix acl(size, size);
    // Each drive's full-scale command as a row over the closed loop's state.
    Matrix command(m, size);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < k; ++i) {
            command.at(j, n + i) = g.c[k * j + i];
        }
        for (std::size_t c = 0; c < p; ++c) {
            command.at(j, n + k + c) = g.d[p * j + c] / d.sensor_range[c];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t l = 0; l < n; ++l) {
            acl.at(i, l) = pl.a[n * i + l];
        }
    }
    for (std::size_t c = 0; c < p; ++c) {
        for (std::size_t l = 0; l < n; ++l) {
            acl.at(n + k + c, l) = pl.c[n * c + l];
        }
    }
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t e = 0; e < size; ++e) {
            const double u = command.at(j, e) * d.drive_range[j];
            for (std::size_t i = 0; i < n; ++i) {
                acl.at(i, e) = acl.at(i, e) + pl.b[m * i + j] * u;
            }
            for (std::size_t c = 0; c < p; ++c) {
                acl.at(n + k + c, e) = acl.at(n + k + c, e) + pl.d[m * c + j] * u;
            }
        }
    }
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t l = 0; l < k; ++l) {
            acl.at(n + i, n + l) = g.a[k * i + l];
        }
        for (std::size_t c = 0; c < p; ++c) {
            acl.at(n + i, n + k + c) = g.b[p * i + c] / d.sensor_range[c];
        }
    }
    // The roundings as inputs in full scale (count / 32768): each sensor's (added to its count),
    // each state row's, each command row's. Their variances, in count^2.
    const std::size_t sources = p + k + m;
    Matrix in(size, sources);
    std::vector<double> variance(sources);
    const double fs = loop::kFullScale;
    const auto row_variance = [&](std::int32_t scale) {
        const double f = static_cast<double>(scale) / fs;
        return (1.0 + f * f) / 12.0;
    };
    for (std::size_t c = 0; c < p; ++c) {
        for (std::size_t i = 0; i < k; ++i) {
            in.at(n + i, c) = g.b[p * i + c];
        }
        for (std::size_t j = 0; j < m; ++j) {
            const double u = g.d[p * j + c] * d.drive_range[j];
            for (std::size_t i = 0; i < n; ++i) {
                in.at(i, c) = in.at(i, c) + pl.b[m * i + j] * u;
            }
            for (std::size_t o = 0; o < p; ++o) {
                in.at(n + k + o, c) = in.at(n + k + o, c) + pl.d[m * o + j] * u;
            }
        }
        variance[c] = sensor_variance[c];
    }
    for (std::size_t i = 0; i < k; ++i) {
        in.at(n + i, p + i) = 1.0;
        variance[p + i] = row_variance(d.controller.state_scale[i]);
    }
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < n; ++i) {
            in.at(i, p + k + j) = pl.b[m * i + j] * d.drive_range[j];
        }
        for (std::size_t o = 0; o < p; ++o) {
            in.at(n + k + o, p + k + j) = pl.d[m * o + j] * d.drive_range[j];
        }
        variance[p + k + j] = row_variance(d.controller.output_scale[j]);
    }
    // Q = in diag(variance / 32768^2) in', and the same with unit variance at the states alone.
    Matrix q(size, size);
    Matrix q_states(size, size);
    for (std::size_t a = 0; a < size; ++a) {
        for (std::size_t b = 0; b < size; ++b) {
            double s = 0.0;
            double s_states = 0.0;
            for (std::size_t e = 0; e < sources; ++e) {
                s = s + in.at(a, e) * ((variance[e] / fs) / fs) * in.at(b, e);
                if (e >= p && e < p + k) {
                    s_states = s_states + in.at(a, e) * in.at(b, e);
                }
            }
            q.at(a, b) = s;
            q_states.at(a, b) = s_states;
        }
    }
    LoopNoise out;
    const auto all = stein(acl, q);
    const auto states = stein(acl, q_states);
    if (!all || !states) {
        return out;
    }
    out.stable = true;
    for (std::size_t c = 0; c < p; ++c) {
        const std::size_t e = n + k + c;
        out.predicted_std.push_back(std::sqrt(all->at(e, e)));
        out.state_gain.push_back((states->at(e, e) / d.sensor_range[c]) / d.sensor_range[c]);
    }
    return out;
}

}  // namespace

LoopNoise loop_noise(const Design& d, std::span<const double> sensed_rest) {
    const std::size_t p = d.plant.outputs;
    std::vector<double> variance(p, kKeepsSign);
    LoopNoise first = loop_noise_with(d, variance);
    if (!first.stable) {
        return first;
    }
    for (std::size_t c = 0; c < p; ++c) {
        const double spread = kSignSpreads * first.predicted_std[c];
        variance[c] = std::fabs(sensed_rest[c]) > spread ? kKeepsSign : kChangesSign;
    }
    return loop_noise_with(d, variance);
}

}  // namespace study
