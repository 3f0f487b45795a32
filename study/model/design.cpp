/*
 * Holds the program's controller and plant as shared constants and converts controllers between
 * real gains and Q15 rows. Each state or output row pairs its integer entries with one scale, and
 * the anonymous helpers walk state rows first, then output rows. real_gains turns rows into gains,
 * full_scale_gains puts gains on the design's ranges, and filter_bounds sums the impulse response
 * to bound states and commands. Going back, quantize picks a scale per row and
 * quantize_within_int32 raises scales until no row sum can leave int32. unstable_mode works on the
 * plant tables alone and finds the growing mode of its angle and rate.
 */
#include "design.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "controller_tables.h"
#include "float_rules.h"
#include "plant_tables.h"

namespace study {

const ControllerTables& program_controller_tables() {
    namespace t = controller_tables;
    // Built once, on the first call, so the returned reference stays valid and unchanged for later
    // callers. The counts are not set here: the packing of the copied tables, and the rows
    // set_state_scale fills, rely on ControllerTables' default counts.
    static const ControllerTables tables = [] {
        ControllerTables c;
        std::copy(t::kA.begin(), t::kA.end(), c.a.begin());
        std::copy(t::kB.begin(), t::kB.end(), c.b.begin());
        std::copy(t::kC.begin(), t::kC.end(), c.c.begin());
        std::copy(t::kD.begin(), t::kD.end(), c.d.begin());
        set_state_scale(c, t::kStateScale);
        set_output_scale(c, t::kOutputScale);
        return c;
    }();
    return tables;
}

const PlantTables& program_plant_tables() {
    namespace t = plant_tables;
    static const PlantTables tables = [] {
        PlantTables p;
        std::copy(t::kA.begin(), t::kA.end(), p.a.begin());
        std::copy(t::kB.begin(), t::kB.end(), p.b.begin());
        std::copy(t::kC.begin(), t::kC.end(), p.c.begin());
        std::copy(t::kD.begin(), t::kD.end(), p.d.begin());
        return p;
    }();
    return tables;
}

const Design& program_design() {
    static const Design program = [] {
        Design d;
        // Only the controller is filled in; everything else keeps Design's defaults.
        d.controller = program_controller_tables();
        return d;
    }();
    return program;
}

namespace {

double gain(q15 entry, std::int32_t scale) {
    // Entry and scale are both in units of 2^-15, so an entry of 16384 on scale 65536 is 0.5 x 2 =
    // 1.0.
    return (entry / 32768.0) * (scale / 32768.0);
}

// The gains of a table packed `width` entries a row, each row on its own scale (the entries past
// the rows are zero).
template <std::size_t N, std::size_t S>
std::array<double, N> gains(const std::array<q15, N>& entries, std::size_t rows, std::size_t width,
                            const std::array<std::int32_t, S>& scale) {
    std::array<double, N> g{};
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < width; ++j) {
            g[width * i + j] = gain(entries[width * i + j], scale[i]);
        }
    }
    return g;
}

// The scale the first `rows` entries share (the first alone when there are none).
template <std::size_t S>
std::optional<std::int32_t> shared(const std::array<std::int32_t, S>& scale, std::size_t rows) {
    // With no rows the range still holds scale[0], which equals itself, so the result is that
    // entry rather than nullopt.
    const auto end = scale.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(rows, 1));
    if (std::any_of(scale.begin(), end, [&](std::int32_t s) { return s != scale[0]; })) {
        return std::nullopt;
    }
    return scale[0];
}

// One number when the rows agree, otherwise a comma-separated list in row order, such as
// 32768,65536.
template <std::size_t S>
std::string scale_text(const std::array<std::int32_t, S>& scale, std::size_t rows) {
    if (const auto s = shared(scale, rows)) {
        return std::to_string(*s);
    }
    std::string text;
    for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0) {
            text += ',';
        }
        text += std::to_string(scale[i]);
    }
    return text;
}

// Row i of the k state rows and then the m output rows: its entries of A (or C), then of B (or D).
template <class Row, class Tables>
Row row_of(const Tables& t, std::size_t i) {
    const std::size_t k = t.states;
    const std::size_t p = t.inputs;
    Row r(k + p);
    const bool state = i < k;
    // With k = 2, row 3 is an output row with o = 1: the second row of C, then the second row of
    // D.
    const std::size_t o = state ? i : i - k;
    for (std::size_t j = 0; j < k; ++j) {
        r[j] = state ? t.a[k * o + j] : t.c[k * o + j];
    }
    for (std::size_t c = 0; c < p; ++c) {
        r[k + c] = state ? t.b[p * o + c] : t.d[p * o + c];
    }
    return r;
}

}  // namespace

std::optional<std::int32_t> shared_state_scale(const ControllerTables& t) {
    return shared(t.state_scale, t.states);
}
std::optional<std::int32_t> shared_output_scale(const ControllerTables& t) {
    return shared(t.output_scale, t.outputs);
}
// Reads t.states, so the counts must be set first. The whole array is replaced before the used
// rows are filled, so no scale from an earlier, larger shape survives past them.
void set_state_scale(ControllerTables& t, std::int32_t s) {
    t.state_scale = every_row<kMaxControllerStates>(1);
    std::fill_n(t.state_scale.begin(), std::max<std::size_t>(t.states, 1), s);
}
void set_output_scale(ControllerTables& t, std::int32_t s) {
    t.output_scale = every_row<kMaxDrives>(1);
    std::fill_n(t.output_scale.begin(), std::max<std::size_t>(t.outputs, 1), s);
}
std::string state_scale_text(const ControllerTables& t) {
    return scale_text(t.state_scale, t.states);
}
std::string output_scale_text(const ControllerTables& t) {
    return scale_text(t.output_scale, t.outputs);
}

RealGains real_gains(const ControllerTables& t) {
    const std::size_t k = t.states;
    const std::size_t p = t.inputs;
    const std::size_t m = t.outputs;
    RealGains g{gains(t.a, k, k, t.state_scale), gains(t.b, k, p, t.state_scale),
                gains(t.c, m, k, t.output_scale), gains(t.d, m, p, t.output_scale)};
    g.states = t.states;
    g.inputs = t.inputs;
    g.outputs = t.outputs;
    return g;
}

// Puts each signal in units of its range: a gain is multiplied by the range of what it reads and
// divided by the range of what it produces. A B entry of 2 with sensor range 0.5 and state range 4
// becomes 2 x 0.5 / 4 = 0.25.
RealGains full_scale_gains(const RealGains& g, const Design& d) {
    RealGains f = g;
    const std::size_t k = g.states;
    const std::size_t p = g.inputs;
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t l = 0; l < k; ++l) {
            f.a[k * i + l] = (g.a[k * i + l] * d.state_range[l]) / d.state_range[i];
        }
        for (std::size_t c = 0; c < p; ++c) {
            f.b[p * i + c] = (g.b[p * i + c] * d.sensor_range[c]) / d.state_range[i];
        }
    }
    for (std::size_t j = 0; j < g.outputs; ++j) {
        for (std::size_t l = 0; l < k; ++l) {
            f.c[k * j + l] = (g.c[k * j + l] * d.state_range[l]) / d.drive_range[j];
        }
        for (std::size_t c = 0; c < p; ++c) {
            f.d[p * j + c] = (g.d[p * j + c] * d.sensor_range[c]) / d.drive_range[j];
        }
    }
    return f;
}

// From a zero state, with each input c held within range[c], the worst case lines up every sign,
// so the bound is a sum of absolute values. For a = 0.5, b = 1, c = 3, d = 1 and range 1, the
// state's bound is 1 + 0.5 + 0.25 + ... = 2 and the command's is 1 + 3 x 2 = 7.
FilterBounds filter_bounds(const RealGains& g, std::span<const double> range) {
    const std::size_t k = g.states;
    const std::size_t p = g.inputs;
    const std::size_t m = g.outputs;
    FilterBounds f;
    f.states.assign(k, 0.0);
    f.commands.assign(m, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t c = 0; c < p; ++c) {
            f.commands[j] += std::fabs(g.d[p * j + c]) * range[c];
        }
    }
    // M = A^n B, n = 0, 1, ...: the weighted sums of |M| by state row and of |C M| by command.
    std::vector<double> power(g.b.begin(), g.b.begin() + static_cast<std::ptrdiff_t>(k * p));
    std::vector<double> next(k * p);
    for (int n = 0; n < 1000000; ++n) {
        double term = 0.0;
        double largest = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t c = 0; c < p; ++c) {
                const double v = std::fabs(power[p * i + c]) * range[c];
                f.states[i] += v;
                term += v;
            }
            largest = std::max(largest, f.states[i]);
        }
        for (std::size_t j = 0; j < m; ++j) {
            for (std::size_t c = 0; c < p; ++c) {
                // The sum over states is taken with signs before fabs, so states that cancel in a
                // command do not inflate its bound.
                double cm = 0.0;
                for (std::size_t i = 0; i < k; ++i) {
                    cm += g.c[k * j + i] * power[p * i + c];
                }
                f.commands[j] += std::fabs(cm) * range[c];
            }
        }
        // A zero term means every later term is zero too; with no states this happens at once and
        // leaves D's part alone. Otherwise the sum ends when a term is too small to change the
        // largest state sum in binary64, but not in the first 17 terms, where a response may still
        // be small before it grows.
        if (term == 0.0 || (n > 16 && term < 1e-17 * largest + 1e-300)) {
            return f;
        }
        // Terms that overflow, or that never die out (a = 1 repeats the same term), end here as
        // unbounded.
        if (n == 999999 || !std::isfinite(term)) {
            break;
        }
        // The products below accumulate into next, which after a swap still holds an older power.
        std::fill(next.begin(), next.end(), 0.0);
        for (std::size_t i = 0; i < k; ++i) {
            for (std::size_t c = 0; c < p; ++c) {
                for (std::size_t l = 0; l < k; ++l) {
                    next[p * i + c] += g.a[k * i + l] * power[p * l + c];
                }
            }
        }
        power.swap(next);
    }
    f.bounded = false;
    // The partial sums are overwritten so that they cannot be read as bounds.
    std::fill(f.states.begin(), f.states.end(), HUGE_VAL);
    std::fill(f.commands.begin(), f.commands.end(), HUGE_VAL);
    return f;
}

RealGains source_gains(const Design& design) {
    return design.given_gains ? *design.given_gains : real_gains(design.controller);
}

RowEntries row_entries(const ControllerTables& t, std::size_t i) {
    return row_of<RowEntries>(t, i);
}

RowGains row_gains(const RealGains& g, std::size_t i) {
    return row_of<RowGains>(g, i);
}

// Takes every count at its largest magnitude, 32768, with the sign that adds up. The total fits
// int32 while the entries' magnitudes sum to at most 65535: 65535 x 32768 = 2147450880, and one
// more gives 2^31. The sum is kept in 64 bits so that it cannot wrap itself.
std::int64_t largest_row_sum(const ControllerTables& t, std::size_t i) {
    std::int64_t s = 0;
    for (const q15 e : row_entries(t, i)) {
        s += std::abs(std::int64_t{e});
    }
    return s * 32768;
}

int row_that_may_overflow(const ControllerTables& t) {
    for (std::size_t i = 0; i < t.states + t.outputs; ++i) {
        if (largest_row_sum(t, i) > INT32_MAX) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string row_name(const ControllerTables& t, std::size_t i) {
    if (i < t.states) {
        return "state row " + std::to_string(i);
    }
    return t.outputs == 1 ? std::string("output row")
                          : "output row " + std::to_string(i - t.states);
}

namespace {

// A row's scale for its largest |gain| m; 0 when it would exceed 2^31 - 1.
std::int64_t scale_for(double m, int bits) {
    const double step = std::ldexp(1.0, 16 - bits);
    const double words = std::ldexp(1.0, bits - 1) - 1.0;
    // Rounding up keeps the largest entry within the word. For m = 1 at 16 bits, 2^30 / 32767 is
    // just over 32769, so the scale is 32770 and the entry rounds to 32766.
    const double scale = std::ceil(std::ldexp(m, 30) / (step * words));
    // Written as a negation so that anything not comparable fails as well as an infinite gain.
    if (!(scale <= 2147483647.0)) {
        return 0;
    }
    // An all-zero row gets scale 1, because 0 means failure to the caller and quantize_row divides
    // by the scale.
    return scale < 1.0 ? 1 : static_cast<std::int64_t>(scale);
}

// Row i's entries of a table packed `width` a row, each the nearest multiple of 2^(16-bits) to
// gain x 2^30 / row i's scale.
template <std::size_t N>
void quantize_row(const std::array<double, N>& g, std::size_t i, std::size_t width,
                  std::int64_t scale, int bits, std::array<q15, N>& out) {
    const double step = std::ldexp(1.0, 16 - bits);
    for (std::size_t j = width * i; j < width * (i + 1); ++j) {
        // Rounding is done in whole words and then widened. At 8 bits a gain of 0.5 on scale 33027
        // is 63.498 words of 256, so the entry is 63 x 256 = 16128.
        const double words = std::round(std::ldexp(g[j], 30) / static_cast<double>(scale) / step);
        out[j] = static_cast<q15>(words * step);  // |words x step| <= 32767 by the scale's choice
    }
}

double largest(const auto&... tables) {
    double m = 0.0;
    (
        [&] {
            for (const double v : tables) {
                m = std::fmax(m, std::fabs(v));
            }
        }(),
        ...);
    return m;
}

// Each row's scales, k state rows then m command rows.
using RowScales = Bounded<std::int64_t, kMaxControllerStates + kMaxDrives>;

Quantized quantize_with(const RealGains& g, int bits, const RowScales& scale) {
    Quantized q;
    ControllerTables& t = q.tables;
    t.states = g.states;
    t.inputs = g.inputs;
    t.outputs = g.outputs;
    const std::size_t k = g.states;
    const std::size_t p = g.inputs;
    // Needs the counts set above. It also leaves 1 in the first state scale when there are no
    // states, which the loop below would not reach.
    set_state_scale(t, 1);
    set_output_scale(t, 1);
    for (std::size_t i = 0; i < k; ++i) {
        t.state_scale[i] = static_cast<std::int32_t>(scale[i]);
        quantize_row(g.a, i, k, scale[i], bits, t.a);
        quantize_row(g.b, i, p, scale[i], bits, t.b);
    }
    for (std::size_t j = 0; j < g.outputs; ++j) {
        t.output_scale[j] = static_cast<std::int32_t>(scale[k + j]);
        quantize_row(g.c, j, k, scale[k + j], bits, t.c);
        quantize_row(g.d, j, p, scale[k + j], bits, t.d);
    }
    return q;
}

}  // namespace

Quantized quantize_within_int32(const RealGains& g, int bits) {
    Quantized q = quantize(g, bits);
    // Each raise divides the row's sum by about sum / (2^31 - 1), and by at least one word in
    // 2^(bits-1) (where words are short, rounding may keep a sum just past the bound through a
    // smaller raise), never raising the largest entry; a scale that would pass 2^31 - 1, or a
    // row still past the bound after 64 raises, does not fit.
    const auto word = static_cast<double>(std::int64_t{1} << (16 - bits)) / 32768.0;
    // The 64 raises are shared by all rows, not given to each; the pass at step 64 only checks. A
    // failed quantize skips the loop and keeps its own reason.
    for (int step = 0; q.fits && step <= 64; ++step) {
        const int row = row_that_may_overflow(q.tables);
        if (row < 0) {
            return q;
        }
        const auto r = static_cast<std::size_t>(row);
        const double sum = static_cast<double>(largest_row_sum(q.tables, r));
        const auto was = static_cast<double>(row_scale(q.tables, r));
        // Three gains of 1 at 16 bits start as entries of 32766 on scale 32770, a sum about 1.5
        // times the bound. The raised scale is 49152 + 1 = 49153, the entries become 21845, and
        // their magnitudes sum to 65535, which fits.
        const double raised =
            std::max(std::ceil(was * sum / 2147483647.0) + 1.0, was + std::ceil(was * word));
        if (step == 64 || raised > 2147483647.0) {
            q.fits = false;
            q.why = row_name(q.tables, r) + ": no scale keeps its sum within int32";
            return q;
        }
        RowScales scales(g.states + g.outputs);
        for (std::size_t i = 0; i < scales.size(); ++i) {
            scales[i] = row_scale(q.tables, i);
        }
        scales[r] = static_cast<std::int64_t>(raised);
        // Every row is requantized from the real gains, so repeated raises do not pile up rounding
        // errors.
        q = quantize_with(g, bits, scales);
    }
    return q;
}

Quantized quantize(const RealGains& g, int bits) {
    Quantized q;
    // The counts are set before any scale is tried because row_name reads them if a row fails.
    q.tables.states = g.states;
    q.tables.inputs = g.inputs;
    q.tables.outputs = g.outputs;
    RowScales scales(g.states + g.outputs);
    for (std::size_t i = 0; i < scales.size(); ++i) {
        scales[i] = scale_for(largest(row_gains(g, i)), bits);
        if (scales[i] == 0) {
            q.fits = false;
            q.why = row_name(q.tables, i) + "'s largest gain needs a scale beyond 2^31 - 1";
            return q;
        }
    }
    return quantize_with(g, bits, scales);
}

UnstableMode unstable_mode(const PlantTables& p) {
    const PlantTables& program = program_plant_tables();
    // An exact match of A and B returns the stored constant rather than a recomputed value that
    // could differ in its last bits.
    if (p.a == program.a && p.b == program.b) {
        return kProgramUnstableMode;
    }
    if (p.states != Plant::kStates || p.inputs != 1) {
        return {};
    }
    // The angle (0) and rate (2) rows must read only each other.
    for (const std::size_t i : {0U, 2U}) {
        // Columns 1 and 3 are position and velocity; with them zero, angle and rate form a closed
        // 2 x 2 system whose eigenvalues are also the full matrix's.
        if (p.a[4 * i + 1] != 0.0 || p.a[4 * i + 3] != 0.0) {
            return {};
        }
    }
    const double a00 = p.a[0];
    const double a02 = p.a[2];
    const double a20 = p.a[8];
    const double a22 = p.a[10];
    const double half_trace = (a00 + a22) / 2.0;
    const double discriminant = half_trace * half_trace - (a00 * a22 - a02 * a20);
    if (!(discriminant >= 0.0)) {
        return {};
    }
    const double lambda = half_trace + std::sqrt(discriminant);
    // A discrete mode grows only when its eigenvalue exceeds 1, and a20 is the divisor below. With
    // a00 = a22 = 1, a02 = 0.1 and a20 = 0.4, the discriminant is 0.04, lambda is 1.2 and the
    // rate's weight is 0.2 / 0.4 = 0.5.
    if (!(lambda > 1.0) || a20 == 0.0) {
        return {};
    }
    // The left eigenvector (1, (lambda - a00) / a20): w A = lambda w.
    UnstableMode m{true, 1.0, (lambda - a00) / a20, 0.0};
    // The weighted sum z = w x steps as lambda z + (w B) u, so this is the |z| per unit of drive
    // at which the drive just cancels the growth; further out, a drive of that size cannot bring z
    // back.
    m.growth_per_drive =
        std::fabs(m.angle_weight * p.b[0] + m.rate_weight * p.b[2]) / (lambda - 1.0);
    return m;
}

}  // namespace study
