#include "study.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <span>
#include <string>
#include <thread>
#include <type_traits>

#ifdef __linux__
#include <sched.h>
#endif

#include "controller_tables.h"
#include "float_rules.h"

namespace study {

namespace {

double time_of(std::int64_t step) {
    return static_cast<double>(step) * loop::kStepSize;
}

// Beyond int16 after truncation toward zero, or not finite.
bool beyond_int16(double q) {
    return !(q > -32769.0 && q < 32768.0);
}

// The truncated |q| as a real number (it may be far beyond any integer type).
double magnitude_of(double q) {
    return std::fabs(std::trunc(q));
}

// Notes one value of a channel at step k: a sensor's q, or a controller result.
void note_count(ChannelUse& use, double v, std::int32_t k) {
    const double m = magnitude_of(v);
    if (m > use.largest || m != m) {
        use.largest = m;
    }
    if (beyond_int16(v)) {
        ++use.beyond;
        if (use.first < 0) {
            use.first = k;
        }
    }
}

template <class C>
struct RoundingOf;
template <Overflow O, Rounding R>
struct RoundingOf<VariantController<O, R>> {
    static constexpr Rounding kRounding = R;
};

std::int64_t wide_shift(std::int64_t a, Rounding rounding) {
    return rounding == Rounding::floor ? a >> 15 : (a + (std::int64_t{1} << 14)) >> 15;
}

// One row: a_row and b_row are its entries of the state and input tables.
std::int64_t wide_row(std::span<const q15, 4> a_row, std::span<const q15, 3> b_row,
                      const std::array<q15, 4>& x, const std::array<q15, 3>& u, std::int64_t scale,
                      Rounding rounding) {
    std::int64_t acc = 0;
    for (std::size_t j = 0; j < x.size(); ++j) {
        acc += std::int64_t{a_row[j]} * x[j];
    }
    for (std::size_t k = 0; k < u.size(); ++k) {
        acc += std::int64_t{b_row[k]} * u[k];
    }
    return wide_shift(wide_shift(acc, rounding) * scale, rounding);
}

const char* overflow_word(Variant v) {
    if (v == Variant::ideal) {
        return "beyond";
    }
    return v == Variant::saturate_floor || v == Variant::saturate_nearest ? "clamps" : "wraps";
}

// The whole state of a loop, bit for bit: the controller's state, the plant's state and the plant
// outputs the next step senses.
template <class L>
bool same_state(const L& a, const L& b) {
    const auto& ca = a.controller().state();
    const auto& cb = b.controller().state();
    for (std::size_t i = 0; i < ca.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(static_cast<double>(ca[i])) !=
            std::bit_cast<std::uint64_t>(static_cast<double>(cb[i]))) {
            return false;
        }
    }
    const auto& pa = a.plant().state();
    const auto& pb = b.plant().state();
    for (std::size_t i = 0; i < pa.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(pa[i]) != std::bit_cast<std::uint64_t>(pb[i])) {
            return false;
        }
    }
    for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
        if (std::bit_cast<std::uint64_t>(a.outputs()[o]) !=
            std::bit_cast<std::uint64_t>(b.outputs()[o])) {
            return false;
        }
    }
    return true;
}

// Brent's cycle finding on the loop's whole state from its start: the period and the first step
// of the cycle when the state repeats within `steps` steps (start + period <= steps).
struct Cycle {
    std::int64_t period = 0;
    std::int64_t start = 0;
};

template <class L>
Cycle find_cycle(const L& start, std::int64_t steps) {
    const std::int64_t budget = 6 * steps + 6;
    std::int64_t power = 1;
    std::int64_t period = 1;
    L tortoise = start;
    L hare = start;
    hare.step();
    for (std::int64_t n = 1; !same_state(tortoise, hare); ++n) {
        if (n > budget) {
            return {};
        }
        if (power == period) {
            tortoise = hare;
            power *= 2;
            period = 0;
        }
        hare.step();
        ++period;
    }
    tortoise = start;
    hare = start;
    for (std::int64_t i = 0; i < period; ++i) {
        hare.step();
    }
    std::int64_t first = 0;
    while (!same_state(tortoise, hare)) {
        tortoise.step();
        hare.step();
        if (++first + period > steps) {
            return {};
        }
    }
    return first + period <= steps ? Cycle{period, first} : Cycle{};
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    const auto mid = static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    const double upper = v[static_cast<std::size_t>(mid)];
    if (v.size() % 2 != 0) {
        return upper;
    }
    const double lower = *std::max_element(v.begin(), v.begin() + mid);
    return (lower + upper) / 2.0;
}

void print_scenario(std::FILE* out, const Scenario& s) {
    std::fprintf(
        out, "reference %g, initial angle %g, position %g, angle rate %g, velocity %g, %d steps\n",
        s.reference, s.initial[0], s.initial[1], s.initial[2], s.initial[3], s.steps);
}

void print_verdict(std::FILE* out, const Verdict& v) {
    if (v.kept) {
        std::fprintf(out, "kept");
    } else if (v.step >= 0) {
        std::fprintf(out, "lost at step %d (time %.2f): %s", v.step, time_of(v.step),
                     lost_by_name(v.by));
    } else {
        std::fprintf(out, "lost: %s", lost_by_name(v.by));
    }
}

// One progress line on stderr, rewritten in place; a null `what` clears it.
void show_progress(bool on, const char* what, Variant v) {
    if (!on) {
        return;
    }
    if (what == nullptr) {
        std::fprintf(stderr, "\r%60s\r", "");
    } else {
        std::fprintf(stderr, "\r%-60s", (std::string(what) + ": " + variant_name(v)).c_str());
    }
}

}  // namespace

std::array<std::int64_t, 5> wide_rows(const std::array<q15, 4>& state,
                                      const std::array<q15, 3>& input, Rounding rounding) {
    namespace t = controller_tables;
    std::array<std::int64_t, 5> rows{};
    for (std::size_t i = 0; i < 4; ++i) {
        rows[i] = wide_row(std::span(t::kA).subspan(4 * i).first<4>(),
                           std::span(t::kB).subspan(3 * i).first<3>(), state, input, t::kStateScale,
                           rounding);
    }
    rows[4] = wide_row(std::span(t::kC), std::span(t::kD), state, input, t::kOutputScale, rounding);
    return rows;
}

RunSummary run_scenario(const Scenario& scenario, std::FILE* history) {
    RunSummary summary;
    const std::int32_t tail = tail_start(scenario.steps);
    std::array<q15, 4> state_before{};  // the fixed-point controller's state before each step
    const auto note = [&](std::size_t channel, double v, std::int32_t k) {
        note_count(summary.count[channel], v, k);
        if (beyond_int16(v) && summary.first_wrap < 0) {
            summary.first_wrap = k;
            summary.first_wrap_channel = channel;
        }
    };
    summary.verdict = simulate(scenario, false, [&](std::int32_t k, const auto& l) {
        using C = typename std::remove_cvref_t<decltype(l)>::Controller;
        const double* y = l.outputs();
        if (history != nullptr) {
            loop::write_line(history, loop::Sample{time_of(k), {y[0], y[1], y[2]}});
        }
        for (std::size_t c = 0; c < Plant::kOutputs; ++c) {
            if (k >= tail) {
                summary.tail[c].add(y[c]);
            }
        }
        // The sensors first: their conversion comes before the controller's rows.
        for (std::size_t c = 0; c < Plant::kOutputs; ++c) {
            note(c, l.sensed()[c], k);
        }
        if constexpr (std::is_same_v<C, IdealController>) {
            for (std::size_t i = 0; i < 4; ++i) {
                note(3 + i, l.controller().state()[i], k);
            }
            note(7, l.command(), k);
        } else {
            std::array<q15, 3> input{};
            for (std::size_t c = 0; c < input.size(); ++c) {
                input[c] = Sensing<C>::input(l.sensed()[c]);
            }
            const auto rows = wide_rows(state_before, input, RoundingOf<C>::kRounding);
            for (std::size_t r = 0; r < rows.size(); ++r) {
                note(3 + r, static_cast<double>(rows[r]), k);
            }
            state_before = l.controller().state();
        }
    });
    return summary;
}

void print_run(std::FILE* out, const Scenario& scenario, const RunSummary& summary) {
    const Variant v = variant_of(scenario);
    std::fprintf(out, "run of %s: ", variant_name(v));
    print_scenario(out, scenario);
    print_verdict(out, summary.verdict);
    std::fprintf(out, "\n\ntail band, last %d steps\n",
                 scenario.steps - tail_start(scenario.steps));
    for (std::size_t c = 0; c < Plant::kOutputs; ++c) {
        std::fprintf(out, "%-10s %14f .. %f\n", kOutputName[c], summary.tail[c].min,
                     summary.tail[c].max);
    }
    std::fprintf(out, "\ncounts before narrowing to int16, full scale %.0f\n\n", loop::kFullScale);
    std::fprintf(out, "%-16s %15s %14s %14s %8s %8s\n", "count", "largest |count|", "of full scale",
                 "headroom", overflow_word(v), "first at");
    for (std::size_t c = 0; c < kCountChannels; ++c) {
        const ChannelUse& use = summary.count[c];
        // Past 1e12 counts (a run long lost) the figures are shown with four digits.
        const bool huge = !(use.largest < 1e12);
        std::fprintf(out,
                     huge ? "%-16s %15.4g %13.4g%% %9.2f bits %8lld"
                          : "%-16s %15.0f %13.2f%% %9.2f bits %8lld",
                     kCountName[c], use.largest, 100.0 * use.largest / loop::kFullScale,
                     std::log2(loop::kFullScale / use.largest), static_cast<long long>(use.beyond));
        if (use.first >= 0) {
            std::fprintf(out, " %8d\n", use.first);
        } else {
            std::fprintf(out, " %8s\n", "-");
        }
    }
}

std::vector<SettleRow> settle(const SettleOptions& options) {
    const std::int32_t steps = options.base.steps;
    const std::int32_t tail = tail_start(steps);
    const auto tail_length = static_cast<std::size_t>(steps - tail);
    std::vector<SettleRow> rows;
    std::vector<std::array<double, Plant::kOutputs>> tails;  // [step * 5 + variant]
    if (options.tail != nullptr) {
        tails.resize(tail_length * kVariants.size());
    }
    for (std::size_t n = 0; n < kVariants.size(); ++n) {
        show_progress(options.progress, "settle", kVariants[n]);
        SettleRow row;
        row.variant = kVariants[n];
        const Scenario s = with_variant(options.base, row.variant);
        std::vector<double> position;
        position.reserve(tail_length);
        row.verdict = simulate(s, false, [&](std::int32_t k, const auto& l) {
            if (k < tail) {
                return;
            }
            const double* y = l.outputs();
            for (std::size_t c = 0; c < Plant::kOutputs; ++c) {
                row.tail[c].add(y[c]);
            }
            position.push_back(y[1]);
            if (!tails.empty()) {
                tails[static_cast<std::size_t>(k - tail) * kVariants.size() + n] = {y[0], y[1],
                                                                                    y[2]};
            }
        });
        double sum = 0.0;
        for (const double p : position) {
            sum += p;
        }
        row.mean_position = sum / static_cast<double>(position.size());
        std::vector<double> gaps;
        std::int64_t last_up = -1;
        for (std::size_t k = 1; k < position.size(); ++k) {
            if (position[k - 1] < row.mean_position && position[k] >= row.mean_position) {
                if (last_up >= 0) {
                    gaps.push_back(time_of(static_cast<std::int64_t>(k) - last_up));
                }
                last_up = static_cast<std::int64_t>(k);
            }
        }
        row.dither_period = median(std::move(gaps));
        row.settled = row.verdict.kept;
        for (const Band& b : row.tail) {
            row.settled = row.settled && b.max - b.min <= kSettledBand;
        }
        const Cycle cycle = with_loop(s, [&](const auto& l) { return find_cycle(l, steps); });
        row.cycle_period = cycle.period;
        row.cycle_start = cycle.start;
        rows.push_back(row);
    }
    show_progress(options.progress, nullptr, Variant::ideal);
    if (options.tail != nullptr) {
        std::fprintf(options.tail, "# time, then angle position drive of:");
        for (const Variant v : kVariants) {
            std::fprintf(options.tail, " %s", variant_name(v));
        }
        std::fprintf(options.tail, "\n");
        for (std::size_t k = 0; k < tail_length; ++k) {
            std::fprintf(options.tail, "%.2f", time_of(tail + static_cast<std::int64_t>(k)));
            for (std::size_t n = 0; n < kVariants.size(); ++n) {
                const auto& y = tails[k * kVariants.size() + n];
                std::fprintf(options.tail, " %.9g %.9g %.9g", y[0], y[1], y[2]);
            }
            std::fprintf(options.tail, "\n");
        }
    }
    return rows;
}

void print_settle(std::FILE* out, const Scenario& base, const std::vector<SettleRow>& rows) {
    std::fprintf(out, "settle: ");
    print_scenario(out, base);
    std::fprintf(out,
                 "bands over the last %d steps; offset: mean position less the ideal loop's\n\n",
                 base.steps - tail_start(base.steps));
    std::fprintf(out, "%-16s %-8s %-21s %-21s %-21s %10s %9s %s\n", "controller", "settled",
                 "angle band", "position band", "drive band", "offset", "dither", "limit cycle");
    double ideal_mean = 0.0;
    for (const SettleRow& r : rows) {
        if (r.variant == Variant::ideal) {
            ideal_mean = r.mean_position;
        }
    }
    for (const SettleRow& r : rows) {
        const char* settled = r.settled ? "yes" : (r.verdict.kept ? "no" : "lost");
        std::fprintf(out, "%-16s %-8s", variant_name(r.variant), settled);
        for (const Band& b : r.tail) {
            std::fprintf(out, " %10f..%-9f", b.min, b.max);
        }
        std::fprintf(out, " %10.6f", r.mean_position - ideal_mean);
        if (r.dither_period > 0.0) {
            std::fprintf(out, " %7.2f s", r.dither_period);
        } else {
            std::fprintf(out, " %9s", "-");
        }
        if (r.cycle_period > 0) {
            std::fprintf(out, " period %lld steps (%.2f s) from step %lld\n",
                         static_cast<long long>(r.cycle_period), time_of(r.cycle_period),
                         static_cast<long long>(r.cycle_start));
        } else {
            std::fprintf(out, " none\n");
        }
    }
}

MarginResult search_margin(const Scenario& scenario, bool by_reference) {
    // Values on the grid n / 10000: each is the double nearest its four-decimal form, so a
    // printed answer read back is the very value searched.
    const auto at = [&](std::int64_t n) {
        Scenario s = scenario;
        const double x = static_cast<double>(n) / 10000.0;
        if (by_reference) {
            s.reference = x;
        } else {
            s.initial[0] = x;
        }
        return s;
    };
    const double limit_value = by_reference ? kReferenceLimit : kAngleLimit;
    // A start far below the limit is searched from -1e6: the grid index stays well inside int64.
    const double start =
        std::clamp(by_reference ? scenario.reference : scenario.initial[0], -1e6, limit_value);
    const std::int64_t limit = std::llround(limit_value * 1e4);
    MarginResult result;
    std::int64_t lo = std::llround(start * 1e4);
    if (!judge(at(lo)).kept) {
        result.lost_at_start = true;
        return result;
    }
    std::int64_t hi = lo;
    while (true) {
        if (hi >= limit) {
            result.beyond = true;
            result.value = static_cast<double>(limit) / 10000.0;
            return result;
        }
        hi = std::min(hi + 100, limit);
        if (!judge(at(hi)).kept) {
            break;
        }
        lo = hi;
    }
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (judge(at(mid)).kept ? lo : hi) = mid;
    }
    result.value = static_cast<double>(lo) / 10000.0;
    result.lost = static_cast<double>(hi) / 10000.0;
    const RunSummary past = run_scenario(at(hi), nullptr);
    result.first_wrap = past.first_wrap;
    result.first_wrap_channel = past.first_wrap_channel;
    result.lost_by = past.verdict.by;
    result.lost_step = past.verdict.step;
    return result;
}

std::vector<MarginRow> margin(const MarginOptions& options) {
    std::vector<MarginRow> rows;
    for (const Variant v : kVariants) {
        show_progress(options.progress, "margin", v);
        const Scenario s = with_variant(options.base, v);
        rows.push_back({v, search_margin(s, true), search_margin(s, false)});
    }
    show_progress(options.progress, nullptr, Variant::ideal);
    if (options.sweep != nullptr) {
        std::fprintf(options.sweep, "# reference, then the peak |angle count| of:");
        for (const Variant v : kVariants) {
            std::fprintf(options.sweep, " %s", variant_name(v));
        }
        std::fprintf(options.sweep, "\n");
        for (int n = 0; n <= 300; ++n) {
            const double reference = 0.5 + n * 0.005;
            std::fprintf(options.sweep, "%.3f", reference);
            for (const Variant v : kVariants) {
                Scenario s = with_variant(options.base, v);
                s.reference = reference;
                double peak = 0.0;
                static_cast<void>(simulate(s, true, [&](std::int32_t, const auto& l) {
                    peak = std::max(peak, magnitude_of(l.sensed()[0]));
                }));
                std::fprintf(options.sweep, " %.0f", peak);
            }
            std::fprintf(options.sweep, "\n");
        }
    }
    return rows;
}

namespace {

// The value, then for the run 1e-4 above it the first wrap and the step it was lost at.
void print_margin_cell(std::FILE* out, const MarginResult& r, double limit) {
    if (r.lost_at_start || r.beyond) {
        char text[32];
        std::snprintf(text, sizeof text, "beyond %g", limit);
        std::fprintf(out, "  %9s %-14s %-8s", r.beyond ? text : "lost", "-", "-");
        return;
    }
    char wrap[40] = "none";
    if (r.first_wrap >= 0) {
        std::snprintf(wrap, sizeof wrap, "%d %s", r.first_wrap, kCountName[r.first_wrap_channel]);
    }
    char lost[24] = "at end";
    if (r.lost_step >= 0) {
        std::snprintf(lost, sizeof lost, "%d", r.lost_step);
    }
    std::fprintf(out, "  %9.4f %-14s %-8s", r.value, wrap, lost);
}

}  // namespace

void print_margin(std::FILE* out, const Scenario& base, const std::vector<MarginRow>& rows) {
    std::fprintf(out, "margin: ");
    print_scenario(out, base);
    std::fprintf(out,
                 "largest value still kept, to 1e-4 (stepping up by 0.01 from the program's value, "
                 "then bisecting);\nin the run 1e-4 above it: the step and channel of the first "
                 "count (a sensor's or the controller's)\nbeyond int16, and the step the loop was "
                 "lost at\n\n");
    std::fprintf(out, "%-16s  %9s %-14s %-8s  %9s %-14s %-8s\n", "controller", "reference",
                 "first wrap", "lost at", "angle", "first wrap", "lost at");
    for (const MarginRow& r : rows) {
        std::fprintf(out, "%-16s", variant_name(r.variant));
        print_margin_cell(out, r.reference, kReferenceLimit);
        print_margin_cell(out, r.angle, kAngleLimit);
        std::fprintf(out, "\n");
    }
}

unsigned available_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

double map_angle(int grid, int j) {
    return kMapAngle[0] + (kMapAngle[1] - kMapAngle[0]) * j / (grid - 1);
}

double map_rate(int grid, int i) {
    return kMapRate[0] + (kMapRate[1] - kMapRate[0]) * i / (grid - 1);
}

double MapResult::kept_fraction(std::size_t v) const {
    std::int64_t n = 0;
    for (const std::uint8_t k : kept[v]) {
        n += k;
    }
    return static_cast<double>(n) / static_cast<double>(kept[v].size());
}

MapResult map(const MapOptions& options) {
    MapResult result;
    result.grid = options.grid;
    result.variants = kMapVariants;
    const auto cells =
        static_cast<std::size_t>(options.grid) * static_cast<std::size_t>(options.grid);
    for (auto& k : result.kept) {
        k.assign(cells, 0);
    }
    std::atomic<int> next_row{0};
    std::atomic<int> rows_done{0};
    std::atomic<std::int64_t> steps{0};
    const auto work = [&] {
        std::int64_t my_steps = 0;
        for (int i = next_row++; i < options.grid; i = next_row++) {
            for (int j = 0; j < options.grid; ++j) {
                Scenario s = options.base;
                s.initial[0] = map_angle(options.grid, j);
                s.initial[2] = map_rate(options.grid, i);
                const std::size_t cell =
                    static_cast<std::size_t>(i) * static_cast<std::size_t>(options.grid) +
                    static_cast<std::size_t>(j);
                for (std::size_t v = 0; v < kMapVariants.size(); ++v) {
                    std::int32_t ran = 0;
                    const Verdict verdict =
                        simulate(with_variant(s, kMapVariants[v]), true,
                                 [&](std::int32_t k, const auto&) { ran = k + 1; });
                    my_steps += ran;
                    result.kept[v][cell] = verdict.kept ? 1 : 0;
                }
            }
            ++rows_done;
        }
        steps += my_steps;
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < options.threads; ++t) {
        workers.emplace_back(work);
    }
    if (options.progress) {
        // Shown at least once, however soon the rows are done.
        std::thread progress([&] {
            do {
                std::fprintf(stderr, "\rmap: %3d%% of %d rows", 100 * rows_done / options.grid,
                             options.grid);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            } while (rows_done < options.grid);
            std::fprintf(stderr, "\r%40s\r", "");
        });
        work();
        for (std::thread& t : workers) {
            t.join();
        }
        progress.join();
    } else {
        work();
        for (std::thread& t : workers) {
            t.join();
        }
    }
    result.steps = steps;
    return result;
}

void write_map(std::FILE* out, const MapResult& result) {
    std::fprintf(out, "# initial angle, initial angle rate, then kept (1) or lost (0) by:");
    for (const Variant v : result.variants) {
        std::fprintf(out, " %s", variant_name(v));
    }
    std::fprintf(out, "\n");
    for (int i = 0; i < result.grid; ++i) {
        for (int j = 0; j < result.grid; ++j) {
            const std::size_t cell =
                static_cast<std::size_t>(i) * static_cast<std::size_t>(result.grid) +
                static_cast<std::size_t>(j);
            std::fprintf(out, "%.6f %.6f", map_angle(result.grid, j), map_rate(result.grid, i));
            for (const auto& kept : result.kept) {
                std::fprintf(out, " %d", kept[cell]);
            }
            std::fprintf(out, "\n");
        }
        std::fprintf(out, "\n");
    }
}

void print_map(std::FILE* out, const MapOptions& options, const MapResult& result) {
    std::fprintf(out,
                 "map: reference %g, %d x %d initial states, angle %g..%g, angle rate %g..%g, "
                 "%d steps each\n\n",
                 options.base.reference, result.grid, result.grid, kMapAngle[0], kMapAngle[1],
                 kMapRate[0], kMapRate[1], options.base.steps);
    std::fprintf(out, "%-16s %8s\n", "controller", "kept");
    for (std::size_t v = 0; v < result.variants.size(); ++v) {
        std::fprintf(out, "%-16s %7.2f%%\n", variant_name(result.variants[v]),
                     100.0 * result.kept_fraction(v));
    }
}

}  // namespace study
