// The plant's linear algebra: the zero-order hold against closed forms (scalars, integrators,
// rotations, A = 0, a stiff case that needs squaring), its refusals; the unstable modes of the
// program's plant against its recovery constant, of a complex pair, of several real ones, and
// none for stable plants, each checked by the residual of w A = lambda w.
#include "plant_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "design.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using V = std::vector<double>;

// The largest |got - want| over the largest |want| (over 1 when want is all zeros).
double relative_error(const std::vector<double>& got, const std::vector<double>& want) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0.0;
    double scale = 0.0;
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        worst = std::max(worst, std::fabs(got[i] - want[i]));
        scale = std::max(scale, std::fabs(want[i]));
    }
    return scale > 0.0 ? worst / scale : worst;
}

struct HoldCase {
    const char* name;
    std::size_t n, m;
    std::vector<double> a, b;
    double t;
    std::vector<double> ad, bd;  // the closed form
    double tolerance;            // relative, in the largest entry
};

void expect_hold(const HoldCase& c) {
    SCOPED_TRACE(c.name);
    const study::Discretized z = study::zero_order_hold(c.n, c.m, c.a, c.b, c.t);
    ASSERT_TRUE(z.plant) << z.why;
    EXPECT_TRUE(z.why.empty());
    EXPECT_LE(relative_error(z.plant->a, c.ad), c.tolerance);
    EXPECT_LE(relative_error(z.plant->b, c.bd), c.tolerance);
}

// Closed forms: e^{at} and (e^{at} - 1) / a b; the double integrator's [[1, t], [0, 1]] and
// [t^2 / 2, t]; a rotation's cos and sin; A = 0, where Bd = t B. Norms from 1e-3 (the lowest
// Pade degree) to about 10 (degree 13 after halving).
TEST(ZeroOrderHold, ClosedForms) {
    const auto scalar = [](const char* name, double a, double b, double t, double tolerance) {
        return HoldCase{name,     1, 1, {a}, {b}, t, {std::exp(a * t)}, {std::expm1(a * t) / a * b},
                        tolerance};
    };
    const auto integrator = [](const char* name, double t) {
        return HoldCase{name, 2, 1, {0, 1, 0, 0}, {0, 1}, t, {1, t, 0, 1}, {t * t / 2, t}, 4e-16};
    };
    // x' = w y, y' = -w x + u: Ad = [[c, s], [-s, c]], Bd = [(1 - c) / w, s / w].
    const auto rotation = [](const char* name, double w, double t) {
        const double c = std::cos(w * t);
        const double s = std::sin(w * t);
        return HoldCase{name, 2, 1, {0, w, -w, 0}, {0, 1}, t, {c, s, -s, c}, {(1 - c) / w, s / w},
                        4e-15};
    };
    const HoldCase cases[] = {
        scalar("scalar, small norm", -2.0, 3.0, 5e-4, 4e-16),
        scalar("scalar, sample 0.01", -2.0, 3.0, 0.01, 4e-16),
        scalar("scalar, unstable", 0.7, -1.5, 1.0, 1e-15),
        // The Pade numerator's alternating terms at -4.5 cancel: a few ulps more.
        scalar("scalar, degree 13 with squaring", -9.0, 2.0, 1.0, 1e-14),
        integrator("double integrator, 0.01", 0.01),
        integrator("double integrator, 1", 1.0),
        rotation("rotation, 0.1 rad", 10.0, 0.01),
        rotation("rotation, 1 rad", 10.0, 0.1),
        rotation("rotation, 3 rad", 3.0, 1.0),
        {"A = 0",
         2,
         2,
         {0, 0, 0, 0},
         {1, -2, 0.5, 4},
         0.25,
         {1, 0, 0, 1},
         {0.25, -0.5, 0.125, 1},
         4e-16},
        {"t = 0", 2, 1, {1, 2, 3, 4}, {5, 6}, 0.0, {1, 0, 0, 1}, {0, 0}, 0.0},
    };
    for (const HoldCase& c : cases) {
        expect_hold(c);
    }
}

// A stiff, non-normal plant of |A t|_1 about 68 (four halvings, then squaring back): x1' =
// l1 x1 + k x2, x2' = l2 x2 + u, whose exponential and integral have closed forms; and e^{700}
// near the top of binary64, where eight squarings each double the relative error.
TEST(ZeroOrderHold, LargeNormsNeedSquaring) {
    const double l1 = -40.0;
    const double l2 = 3.0;
    const double k = 25.0;
    const double t = 1.0;
    const double e1 = std::exp(l1 * t);
    const double e2 = std::exp(l2 * t);
    const double i1 = std::expm1(l1 * t) / l1;  // the integral of e^{l1 s} over [0, t]
    const double i2 = std::expm1(l2 * t) / l2;
    expect_hold({"stiff triangular",
                 2,
                 1,
                 {l1, k, 0, l2},
                 {0, 1},
                 t,
                 {e1, k * (e1 - e2) / (l1 - l2), 0, e2},
                 {k * (i1 - i2) / (l1 - l2), i2},
                 1e-14});
    expect_hold({"e^700",
                 1,
                 1,
                 {700.0},
                 {1.0},
                 1.0,
                 {std::exp(700.0)},
                 {std::expm1(700.0) / 700.0},
                 1e-13});
    // A block of a stable and an unstable rotation at large angles: blocks stay apart exactly.
    const double w = 20.0;
    const study::Discretized z = study::zero_order_hold(
        4, 1, V{0, w, 0, 0, -w, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 2}, V{0, 1, 1, 1}, 1.0);
    ASSERT_TRUE(z.plant) << z.why;
    const std::vector<double> rotation{std::cos(w), std::sin(w), -std::sin(w), std::cos(w)};
    const std::vector<double> got{z.plant->a[0], z.plant->a[1], z.plant->a[4], z.plant->a[5]};
    EXPECT_LE(relative_error(got, rotation), 1e-13);
    EXPECT_EQ(z.plant->a[2], 0.0);
    EXPECT_EQ(z.plant->a[8], 0.0);
    EXPECT_NEAR(z.plant->a[10], std::exp(-1.0), 1e-15);
    EXPECT_NEAR(z.plant->a[15] / std::exp(2.0), 1.0, 1e-14);
    EXPECT_NEAR(z.plant->b[3] / (std::expm1(2.0) / 2.0), 1.0, 1e-14);
}

// Refused, each with its reason: sizes that do not match, an entry or t not finite, and an
// exponential beyond binary64 (e^710, and A t itself beyond it).
TEST(ZeroOrderHold, RefusesBadInput) {
    struct Case {
        std::size_t n, m;
        std::vector<double> a, b;
        double t;
        const char* why;
    };
    const Case cases[] = {
        {0, 1, {}, {}, 0.01, "the plant has no states"},
        {2, 1, {1, 2, 3}, {0, 1}, 0.01, "A has 3 entries, not 2 x 2"},
        {2, 1, {1, 0, 0, 1}, {0, 1, 2}, 0.01, "B has 3 entries, not 2 x 1"},
        {2, 1, {1, kNaN, 0, 1}, {0, 1}, 0.01, "an entry of A is not finite"},
        {2, 1, {1, 0, 0, 1}, {0, -kInf}, 0.01, "an entry of B is not finite"},
        {2, 1, {1, 0, 0, 1}, {0, 1}, kInf, "the sample time is not finite"},
        {2, 1, {1, 0, 0, 1}, {0, 1}, kNaN, "the sample time is not finite"},
        {1, 1, {710.0}, {1.0}, 1.0, "the exponential of A t overflows"},
        {2, 1, {0, 1, 0, 0}, {0, 1e300}, 1e10, "A t or B t overflows"},
        {2, 1, {1e300, 1e300, 0, 0}, {0, 1}, 1.5, "the exponential of A t overflows"},
    };
    for (const Case& c : cases) {
        const study::Discretized z = study::zero_order_hold(c.n, c.m, c.a, c.b, c.t);
        EXPECT_FALSE(z.plant) << c.why;
        EXPECT_EQ(z.why, c.why);
    }
}

// max_j |sum_i w_i A_ij - lambda w_j| / max |A_ij|.
double residual(std::size_t n, const std::vector<double>& a, const study::PlantMode& mode) {
    double worst = 0.0;
    double scale = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        double re = 0.0;
        double im = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            re += mode.w_re[i] * a[i * n + j];
            im += mode.w_im[i] * a[i * n + j];
            scale = std::max(scale, std::fabs(a[i * n + j]));
        }
        re -= mode.lambda_re * mode.w_re[j] - mode.lambda_im * mode.w_im[j];
        im -= mode.lambda_re * mode.w_im[j] + mode.lambda_im * mode.w_re[j];
        worst = std::max(worst, std::sqrt(re * re + im * im));
    }
    return worst / scale;
}

// What every mode must be: a left eigenvector of residual near rounding, of unit norm, its entry
// of largest modulus real and positive; the magnitude that of lambda.
void expect_mode(std::size_t n, const std::vector<double>& a, const study::PlantMode& mode) {
    ASSERT_EQ(mode.w_re.size(), n);
    ASSERT_EQ(mode.w_im.size(), n);
    EXPECT_LE(residual(n, a, mode), 1e-14);
    double squares = 0.0;
    double largest = 0.0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = mode.w_re[i] * mode.w_re[i] + mode.w_im[i] * mode.w_im[i];
        squares += s;
        if (s > largest) {
            largest = s;
            at = i;
        }
    }
    EXPECT_NEAR(squares, 1.0, 1e-15);
    EXPECT_EQ(mode.w_im[at], 0.0);
    EXPECT_GT(mode.w_re[at], 0.0);
    EXPECT_EQ(mode.magnitude,
              std::sqrt(mode.lambda_re * mode.lambda_re + mode.lambda_im * mode.lambda_im));
    EXPECT_GT(mode.magnitude, study::kUnstableMagnitude);
    EXPECT_GE(mode.lambda_im, 0.0);
}

// The program's plant: one mode, lambda = 1.09983, living on the angle and its rate alone; its
// growth per drive |w . b| / (|lambda| - 1) is the judge's constant, there for a w of another
// norm.
TEST(UnstableModes, ProgramPlant) {
    const study::PlantTables& p = study::program_plant_tables();
    const std::vector<double> a(p.a.begin(), p.a.begin() + 16);
    const std::vector<double> b(p.b.begin(), p.b.begin() + 4);
    const study::PlantModes found = study::unstable_modes(4, 1, a, b);
    ASSERT_TRUE(found.modes) << found.why;
    ASSERT_EQ(found.modes->size(), 1U);
    const study::PlantMode& mode = found.modes->front();
    expect_mode(4, a, mode);
    EXPECT_NEAR(mode.magnitude, 1.09983, 5e-6);
    EXPECT_EQ(mode.lambda_im, 0.0);
    EXPECT_LE(std::fabs(mode.w_re[1]), 1e-15);
    EXPECT_LE(std::fabs(mode.w_re[3]), 1e-15);
    const study::UnstableMode& judge = study::kProgramUnstableMode;
    EXPECT_NEAR(mode.w_re[2] / mode.w_re[0], judge.rate_weight / judge.angle_weight, 1e-13);
    const double judge_norm =
        std::sqrt(judge.angle_weight * judge.angle_weight + judge.rate_weight * judge.rate_weight);
    const double growth = mode.drive_gain[0] / (mode.magnitude - 1.0);
    EXPECT_NEAR(growth * judge_norm / judge.growth_per_drive, 1.0, 1e-12);
}

// A complex pair once: A = [[1, -0.5, 0], [0.3, 1, 0], [0.2, 0.1, 0.5]], lambda = 1 +- i
// sqrt(0.15), with the left eigenvector (1, i sqrt(5 / 3), 0) turned to (-i, sqrt(5 / 3), 0) /
// sqrt(8 / 3) (its second entry the larger); the stable 0.5 left out. The gain for B = [1, 2, 7]:
// |-i + 2 sqrt(5 / 3)| / sqrt(8 / 3).
TEST(UnstableModes, ComplexPairOnce) {
    const std::vector<double> a{1.0, -0.5, 0.0, 0.3, 1.0, 0.0, 0.2, 0.1, 0.5};
    const std::vector<double> b{1.0, 2.0, 7.0};
    const study::PlantModes found = study::unstable_modes(3, 1, a, b);
    ASSERT_TRUE(found.modes) << found.why;
    ASSERT_EQ(found.modes->size(), 1U);
    const study::PlantMode& mode = found.modes->front();
    expect_mode(3, a, mode);
    EXPECT_NEAR(mode.magnitude, std::sqrt(1.15), 1e-15);
    EXPECT_NEAR(mode.lambda_re, 1.0, 1e-15);
    EXPECT_NEAR(mode.lambda_im, std::sqrt(0.15), 1e-15);
    const double norm = std::sqrt(8.0 / 3.0);
    EXPECT_LE(relative_error(mode.w_re, {0.0, std::sqrt(5.0 / 3.0) / norm, 0.0}), 1e-15);
    EXPECT_LE(relative_error(mode.w_im, {-1.0 / norm, 0.0, 0.0}), 1e-15);
    EXPECT_NEAR(mode.drive_gain[0], std::sqrt(1.0 + 4.0 * 5.0 / 3.0) / norm, 1e-15);
}

// Several real modes, largest first, a negative eigenvalue among them: a diagonal plant, whose
// left eigenvectors are the unit vectors and whose gains are the rows of B.
TEST(UnstableModes, RealModesLargestFirst) {
    const std::vector<double> a{1.5, 0, 0, 0, 0, 3.0, 0, 0, 0, 0, 0.2, 0, 0, 0, 0, -2.0};
    const std::vector<double> b{1, -2, 3, 4, 5, 6, -7, 8};
    const study::PlantModes found = study::unstable_modes(4, 2, a, b);
    ASSERT_TRUE(found.modes) << found.why;
    ASSERT_EQ(found.modes->size(), 3U);
    const std::size_t rows[] = {1, 3, 0};
    const double magnitudes[] = {3.0, 2.0, 1.5};
    for (std::size_t k = 0; k < 3; ++k) {
        const study::PlantMode& mode = (*found.modes)[k];
        expect_mode(4, a, mode);
        EXPECT_EQ(mode.magnitude, magnitudes[k]);
        std::vector<double> unit(4, 0.0);
        unit[rows[k]] = 1.0;
        EXPECT_EQ(mode.w_re, unit);
        EXPECT_EQ(mode.drive_gain,
                  (std::vector<double>{std::fabs(b[2 * rows[k]]), std::fabs(b[2 * rows[k] + 1])}));
    }
}

// An orthogonal matrix of no structure (n x n, row-major): a product of turns in the planes of
// coordinates (p, q) by the angle given.
struct Turn {
    std::size_t p, q;
    double angle;
};
std::vector<double> orthogonal(std::size_t n, const std::vector<Turn>& turns) {
    std::vector<double> g(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        g[i * n + i] = 1.0;
    }
    for (const Turn& turn : turns) {
        const double c = std::cos(turn.angle);
        const double s = std::sin(turn.angle);
        for (std::size_t i = 0; i < n; ++i) {
            const double gp = g[i * n + turn.p];
            const double gq = g[i * n + turn.q];
            g[i * n + turn.p] = c * gp - s * gq;
            g[i * n + turn.q] = s * gp + c * gq;
        }
    }
    return g;
}

// G x G^T.
std::vector<double> turned(std::size_t n, const std::vector<double>& g,
                           const std::vector<double>& x) {
    std::vector<double> r(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t k = 0; k < n; ++k) {
                for (std::size_t l = 0; l < n; ++l) {
                    r[i * n + j] += g[i * n + k] * x[k * n + l] * g[j * n + l];
                }
            }
        }
    }
    return r;
}

// Dense plants of known spectrum, so that their Schur forms have real and complex blocks above
// and below each unstable one: G D G^T with D block upper triangular, its diagonal blocks a
// stable pair 0.5 +- 0.6i, 1.3, a pair of magnitude 1.2 at 0.4 rad, -0.4, -1.5. The modes: -1.5,
// 1.3 and the pair. With D block diagonal (a normal plant) the left eigenvectors are the columns
// of G: G_k, and (G_k + i G_k+1) / sqrt(2) for the pair, so the gains are |G_k . B| and
// |(G_k + i G_k+1) . B| / sqrt(2); with entries above D's blocks (a non-normal plant, the
// eigenvector's back substitution then crossing each block) the residual must still vanish.
TEST(UnstableModes, DensePlantsOfKnownSpectrum) {
    const std::size_t n = 7;
    const double c = 1.2 * std::cos(0.4);
    const double s = 1.2 * std::sin(0.4);
    const std::vector<double> g = orthogonal(n, {{0, 3, 0.3},
                                                 {1, 6, 0.9},
                                                 {2, 5, -0.7},
                                                 {0, 2, 1.1},
                                                 {3, 4, 0.2},
                                                 {4, 6, 0.5},
                                                 {1, 5, 1.3},
                                                 {0, 6, -0.4},
                                                 {2, 3, 0.8},
                                                 {1, 4, -1.2}});
    const std::vector<double> b{1, 0.5, -2, 1, 0.3, 0, 1, -1, 2, 2, -0.7, 1, 0.1, 0.4};
    // G_k . B[:, j].
    const auto along = [&](std::size_t k, std::size_t j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += g[i * n + k] * b[i * 2 + j];
        }
        return sum;
    };
    for (const bool normal : {true, false}) {
        SCOPED_TRACE(normal ? "normal" : "non-normal");
        struct Entry {
            std::size_t i, j;
            double v;
        };
        std::vector<Entry> entries{{0, 0, 0.5}, {0, 1, -0.6}, {1, 0, 0.6}, {1, 1, 0.5},
                                   {2, 2, 1.3}, {3, 3, c},    {3, 4, -s},  {4, 3, s},
                                   {4, 4, c},   {5, 5, -0.4}, {6, 6, -1.5}};
        if (!normal) {
            entries.insert(entries.end(), {{0, 2, 0.7},
                                           {0, 5, -0.3},
                                           {1, 4, 0.9},
                                           {1, 6, 0.2},
                                           {2, 3, 0.5},
                                           {2, 6, -0.8},
                                           {3, 5, 0.4},
                                           {4, 6, 0.6}});
        }
        std::vector<double> d(n * n, 0.0);
        for (const Entry& e : entries) {
            d[e.i * n + e.j] = e.v;
        }
        const std::vector<double> a = turned(n, g, d);
        const study::PlantModes found = study::unstable_modes(n, 2, a, b);
        ASSERT_TRUE(found.modes) << found.why;
        ASSERT_EQ(found.modes->size(), 3U);
        const double magnitudes[] = {1.5, 1.3, 1.2};
        for (std::size_t k = 0; k < 3; ++k) {
            const study::PlantMode& mode = (*found.modes)[k];
            SCOPED_TRACE(k);
            expect_mode(n, a, mode);
            EXPECT_NEAR(mode.magnitude, magnitudes[k], 1e-14);
            for (std::size_t j = 0; normal && j < 2; ++j) {
                const double want = k == 0 ? std::fabs(along(6, j))
                                    : k == 1
                                        ? std::fabs(along(2, j))
                                        : std::hypot(along(3, j), along(4, j)) / std::sqrt(2.0);
                EXPECT_NEAR(mode.drive_gain[j], want, 1e-14);
            }
        }
        EXPECT_NEAR((*found.modes)[2].lambda_re, c, 1e-14);
        EXPECT_NEAR((*found.modes)[2].lambda_im, s, 1e-14);
    }
}

// None: a stable plant, a rotation and the identity on the unit circle, A = 0, and a cart's
// double integrator [[1, 0.01], [0, 1]] beside a stable rotation, seen in turned coordinates:
// rounding splits its eigenvalue 1 by about 1e-9, within the margin. An eigenvalue just past the
// margin counts, one just within it does not.
TEST(UnstableModes, NoneForStablePlants) {
    const double c = std::cos(0.3);
    const double s = std::sin(0.3);
    const std::vector<std::vector<double>> stable{
        {0.9, 0.5, -0.2, 0.3},
        {c, -s, s, c},
        {1, 0, 0, 1},
        {0, 0, 0, 0},
    };
    for (const std::vector<double>& a : stable) {
        const study::PlantModes found = study::unstable_modes(2, 1, a, V{1.0, 1.0});
        ASSERT_TRUE(found.modes) << found.why;
        EXPECT_TRUE(found.modes->empty());
    }
    const std::vector<double> cart =
        turned(4, orthogonal(4, {{0, 2, 0.5}, {1, 3, 0.7}, {0, 1, 0.2}, {2, 3, 1.1}}),
               {1, 0.01, 0, 0, 0, 1, 0, 0, 0, 0, 0.9, 0.1, 0, 0, -0.1, 0.9});
    const study::PlantModes found = study::unstable_modes(4, 1, cart, V{1, 1, 1, 1});
    ASSERT_TRUE(found.modes) << found.why;
    EXPECT_TRUE(found.modes->empty());
    EXPECT_TRUE(study::unstable_modes(1, 1, V{1.0 + 5e-7}, V{1.0}).modes->empty());
    const study::PlantModes past = study::unstable_modes(1, 1, V{1.0 + 2e-6}, V{1.0});
    ASSERT_TRUE(past.modes);
    EXPECT_EQ(past.modes->size(), 1U);
}

TEST(UnstableModes, RefusesBadInput) {
    EXPECT_EQ(study::unstable_modes(2, 1, V{1, kNaN, 0, 1}, V{0, 1}).why,
              "an entry of A is not finite");
    EXPECT_EQ(study::unstable_modes(2, 1, V{1, 0, 0, 1}, V{kInf, 1}).why,
              "an entry of B is not finite");
    EXPECT_EQ(study::unstable_modes(2, 1, V{1, 0, 0}, V{0, 1}).why, "A has 3 entries, not 2 x 2");
    EXPECT_FALSE(study::unstable_modes(0, 1, V{}, V{}).modes);
}

}  // namespace
