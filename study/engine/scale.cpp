/*
 * Measures how near a controller's sensor, state and command counts come to full scale, and
 * searches for a rescaled design that leaves them a chosen headroom. Peaks come from simulated
 * runs, one for a scenario and many for a sweep of references, and share one channel order:
 * sensors, then states, then commands. A proposal takes its first scale factors from the ideal
 * loop's peaks, then quantizes, reruns and corrects the design over several passes, keeping the
 * best pass. The study runs the proposal first, because the reference it reaches sets how far the
 * existing design is swept; margins and settled offsets are then measured before and after. The
 * remaining code estimates the cost of this work and writes the results as text, JSON or data
 * columns.
 */
#include "scale.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "float_rules.h"
#include "json.h"
#include "long_run.h"
#include "loop_json.h"
#include "numbers.h"
#include "progress.h"

namespace study {

// Maps the design's overflow and rounding choices to one of the four fixed-point variants, never
// to the ideal one. Proposals are therefore judged with the arithmetic their design names,
// whatever controller the base scenario asks for.
Variant variant_of(const Design& d) {
    if (d.overflow == Overflow::wrap) {
        return d.rounding == Rounding::floor ? Variant::wrap_floor : Variant::wrap_nearest;
    }
    return d.rounding == Rounding::floor ? Variant::saturate_floor : Variant::saturate_nearest;
}

// Starts the list with `from` and ends it with `up_to` when that is larger, with the hundredths
// between them in rising order. From 0.5 to 0.525 it gives 0.5, 0.51, 0.52, 0.525. An `up_to` at
// or below `from` leaves just `from`, so the list is never empty, which the sweeps rely on.
std::vector<double> sweep_references(double from, double up_to) {
    // Within the limit, the grid's first index below is a small integer.
    if (!(std::fabs(from) <= kScaleReferenceLimit && std::fabs(up_to) <= kScaleReferenceLimit)) {
        // The test is written as a negated "within the limit" so that a NaN, which fails each
        // comparison, is thrown out here too, before the cast to an integer below.
        throw std::domain_error("sweep_references: a reference beyond the limit");
    }
    std::vector<double> refs = {from};
    // The grid n / 100 strictly between the two, then up_to.
    for (auto n = static_cast<std::int64_t>(std::floor(from * 100.0)) + 1;
         static_cast<double>(n) / 100.0 < up_to; ++n) {
        // Multiplying by 100 can round down past a grid point: 0.29 * 100.0 comes to just under
        // 29, so the floor is 28 and the first n is 29, whose value 0.29 is `from` again. This
        // check keeps it from being run twice.
        if (static_cast<double>(n) / 100.0 > from) {
            refs.push_back(static_cast<double>(n) / 100.0);
        }
    }
    if (up_to > from) {
        refs.push_back(up_to);
    }
    return refs;
}

// Plays the scenario once with a count log watching the steps, then copies each channel's largest
// count and name out of the log. A run whose verdict is not kept still returns its peaks, with
// `lost` set, so callers have to look at that flag before trusting the counts to describe a
// working loop.
Peaks run_peaks(const Scenario& scenario) {
    CountLog log(scenario.controller, tables_of(scenario), scenario.design.get());
    const Verdict v = simulate(scenario, true, [&](const auto& r) { log.observe(r); });
    Peaks p;
    p.channels.clear();
    for (std::size_t c = 0; c < log.channels(); ++c) {
        p.count[c] = log.channel(c).largest;
        p.channels.push_back(log.channel_name(c));
    }
    p.lost = !v.kept;
    return p;
}

// Runs the scenario once per reference and keeps the largest peak of each channel separately, so
// two channels' figures may come from different references. One lost run marks the whole sweep as
// lost.
Peaks sweep_peaks(const Scenario& scenario, double up_to) {
    Peaks all;
    for (const double r : sweep_references(scenario.reference, up_to)) {
        Scenario s = scenario;
        s.reference = r;
        const Peaks p = run_peaks(s);
        for (std::size_t c = 0; c < p.channels.size(); ++c) {
            all.count[c] = std::max(all.count[c], p.count[c]);
        }
        // Overwriting the names each time is harmless: the runs differ in reference alone, so the
        // channels are the same, and the sweep has at least one run to set them.
        all.channels = p.channels;
        all.lost = all.lost || p.lost;
    }
    return all;
}

// The filter is linear, so its bounds for inputs of size 1 just multiply by full scale. The result
// is laid out as sensors, states, commands, the same order as the peaks, because print_peaks and
// the other writers index both with one channel number. A sensor's own bound is full scale by
// assumption.
std::vector<double> worst_case_bounds(const RealGains& g) {
    const std::vector<double> ones(g.inputs, 1.0);
    const FilterBounds f = filter_bounds(g, ones);
    std::vector<double> bounds(g.inputs, loop::kFullScale);
    for (const double b : f.states) {
        bounds.push_back(loop::kFullScale * b);
    }
    for (const double b : f.commands) {
        bounds.push_back(loop::kFullScale * b);
    }
    return bounds;
}

// Each halving of the count adds one bit: half of full scale gives 1, full scale gives 0, and a
// count above it gives a negative figure. A count of zero gives plus infinity and an infinite
// count minus infinity.
double headroom_bits(double count) {
    return std::log2(loop::kFullScale / count);
}

namespace {

// The channels of a design's counts: its sensors from 0, its states from `sensors`, its commands
// from `sensors + states`.
struct Channels {
    std::size_t sensors;
    std::size_t states;
    std::size_t commands;
    // With 2 sensors and 3 states the commands begin at index 5. The same number is the end of the
    // channels that scaling can move.
    [[nodiscard]] std::size_t first_command() const { return sensors + states; }
};

// The plant's outputs are the controller's sensors and the plant's inputs are its commands, so the
// two sizes come from the plant and the middle one from the controller.
Channels channels_of(const Design& d) {
    return {d.plant.outputs, d.controller.states, d.plant.inputs};
}

// The largest of the commands' peaks: the counts no scaling moves.
double command_peak(const Peaks& p, const Channels& ch) {
    double most = 0.0;
    for (std::size_t j = 0; j < ch.commands; ++j) {
        most = std::max(most, p.count[ch.first_command() + j]);
    }
    return most;
}

// The largest peak of the counts no scaling moves: the commands (the drives' own), and with the
// ranges kept the sensors' too.
double fixed_peak(const Peaks& p, const Channels& ch, bool keep_ranges) {
    double most = command_peak(p, ch);
    // The flag sits in the loop condition, so with movable ranges the sensors are skipped
    // altogether and the commands alone decide.
    for (std::size_t c = 0; keep_ranges && c < ch.sensors; ++c) {
        most = std::max(most, p.count[c]);
    }
    return most;
}

// Inverse of headroom_bits: 1 bit of headroom gives half of full scale, 2 bits a quarter.
double target_of(double headroom) {
    return loop::kFullScale * std::exp2(-headroom);
}

}  // namespace

// Rewrites the gains for states multiplied by `t` and sensor ranges multiplied by `l`, leaving the
// commands as they were: A becomes T A T^-1, B becomes T B L, C becomes C T^-1 and D becomes D L.
// Matrices are stored by rows. Each factor in `t` must be nonzero, since A and C divide by it.
RealGains transformed_gains(const RealGains& g, std::span<const double> t,
                            std::span<const double> l) {
    const std::size_t k = g.states;
    const std::size_t p = g.inputs;
    RealGains r = g;
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            // Entry (i, j) takes state j in its new units and gives state i in its own, so it is
            // divided by one factor and multiplied by the other. With t = {0.5, 2}, entry (0, 1)
            // is multiplied by 0.25, and diagonal entries keep their value.
            r.a[k * i + j] = t[i] * g.a[k * i + j] / t[j];
        }
        for (std::size_t c = 0; c < p; ++c) {
            // A range twice as wide halves the sensor's count, so the gain on that count doubles
            // to give the same effect.
            r.b[p * i + c] = t[i] * g.b[p * i + c] * l[c];
        }
    }
    for (std::size_t j = 0; j < g.outputs; ++j) {
        for (std::size_t i = 0; i < k; ++i) {
            // The output equations undo both scalings, through 1/t here and through `l` below,
            // which is why no choice of factors changes an ideal command.
            r.c[k * j + i] = g.c[k * j + i] / t[i];
        }
        for (std::size_t c = 0; c < p; ++c) {
            r.d[p * j + c] = g.d[p * j + c] * l[c];
        }
    }
    return r;
}

namespace {

// Moves each factor so the count's peak lands at `aim`: a state by T, a sensor by its range
// (unless the ranges are kept).
void aim_at(const Peaks& p, double aim, bool keep_ranges, std::vector<double>& t,
            std::vector<double>& l) {
    for (std::size_t c = 0; c < l.size(); ++c) {
        if (!keep_ranges && p.count[c] > 0.0) {
            // The count is inversely proportional to the range, so this ratio is the other way up
            // from the states'. A peak of 20000 with an aim of 10000 doubles the range, while a
            // state with that peak has its factor halved.
            l[c] *= p.count[c] / aim;
        }
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        // A count that stayed at zero gives no ratio to correct by, and dividing by it would spoil
        // the factor, so it keeps what it has. The update multiplies onto the present factor, so
        // `p` must have been measured with the present `t` and `l`.
        if (p.count[l.size() + i] > 0.0) {
            t[i] *= aim / p.count[l.size() + i];
        }
    }
}

// The proposal for references up to `up_to`: sized on the ideal loop (linear, so its counts scale
// exactly with T and the ranges), then corrected on the fixed-point proposal's own peaks.
Proposal propose_for(const ScaleOptions& o, double up_to) {
    const Design& d = design_of(o.base);
    const RealGains g = source_gains(d);
    const double target = target_of(o.headroom);
    const Channels ch = channels_of(d);
    Proposal p;
    p.up_to = up_to;
    std::vector<double> t(ch.states, 1.0);
    std::vector<double> l(ch.sensors, 1.0);
    Scenario ideal = o.base;
    // The base scenario may hold no design of its own, so the one resolved above is set
    // explicitly, and both the ideal and the fixed-point sweeps start from the same `d`.
    ideal.design = std::make_shared<const Design>(d);
    ideal.controller = Variant::ideal;
    // The sweep runs on the unscaled design, where each factor is still 1, so a single correction
    // puts the ideal peaks on the target.
    aim_at(sweep_peaks(ideal, up_to), target, o.keep_ranges, t, l);
    // The worst count's peak over the target: the pass with the smallest is kept.
    double best = HUGE_VAL;
    double aim = target;
    for (int pass = 0; pass < kScalePasses; ++pass) {
        // The design's own word length: a design of shorter words keeps them.
        const Quantized q = quantize_within_int32(transformed_gains(g, t, l), d.word_length);
        // A scaling whose tables cannot be made to fit ends the search at once with the reason,
        // even if an earlier pass had stored a design. Callers check `fits` before using the rest
        // of the proposal.
        if (!q.fits) {
            p.fits = false;
            p.why = q.why;
            return p;
        }
        Design candidate = d;
        candidate.controller = q.tables;
        // The candidate starts as a copy of `d`, but its tables now come from the scaled gains.
        // The fields that described the original's gains are cleared here and below so that they
        // do not travel with the new tables.
        candidate.given_gains.reset();
        candidate.word_length = d.word_length;
        candidate.physical_gains = false;
        candidate.state_range_chosen = false;
        for (std::size_t c = 0; c < ch.sensors; ++c) {
            // `l` already holds the product of the corrections so far, so it multiplies the
            // original range. Applying it to the previous candidate's range would count the
            // earlier corrections twice.
            candidate.sensor_range[c] = d.sensor_range[c] * l[c];
        }
        Scenario fixed = o.base;
        fixed.design = std::make_shared<const Design>(candidate);
        fixed.controller = variant_of(d);
        const Peaks peaks = sweep_peaks(fixed, up_to);
        // A lost loop gets an infinite score, which can never be below `best`, so its design is
        // not stored however small its peaks are.
        double worst = peaks.lost ? HUGE_VAL : 0.0;
        // The counts the scaling moves: the sensors' and the states', or the states' alone.
        for (std::size_t c = o.keep_ranges ? ch.sensors : 0; c < ch.first_command(); ++c) {
            // The score is the worst peak as a multiple of the target: with a target of 10000, a
            // peak of 10200 scores 1.02. Commands are left out because no factor here could
            // improve them.
            worst = std::max(worst, peaks.count[c] / target);
        }
        // The design, its peaks, its factors and the raised flag are stored together so that they
        // describe the same pass. A later pass with an equal score does not replace the earlier
        // one.
        if (worst < best) {
            best = worst;
            p.design = candidate;
            p.peaks = peaks;
            p.state_factor = t;
            p.range_factor = l;
            // Quantizes the same gains without the int32 limit; if the tables differ, keeping the
            // row sums in range has changed the scales.
            p.scales_raised =
                !(q.tables == quantize(transformed_gains(g, t, l), d.word_length).tables);
        }
        // The first pass never ends the search, even on target: its factors come from the ideal
        // loop, and a second pass corrected on fixed-point peaks may come closer.
        if (pass > 0 && worst <= 1.0) {
            break;
        }
        // The fixed-point counts move by a count or so from pass to pass: aim a little lower
        // each time the target is missed.
        aim *= worst > 1.0 ? 0.997 : 1.0;
        aim_at(peaks, aim, o.keep_ranges, t, l);
    }
    // Still infinite means that no pass was stored, so there is no design to hand back.
    if (best == HUGE_VAL) {
        char why[160];
        std::snprintf(why, sizeof why,
                      "none of the %d scalings tried keeps the loop for %d steps at every "
                      "reference from %g to %g",
                      kScalePasses, o.base.steps, o.base.reference, up_to);
        p.fits = false;
        p.why = why;
    }
    return p;
}

}  // namespace

// Climbs the reference grid on the ideal loop and stops at the first reference where a count that
// scaling cannot move exceeds the target. The last one that passed is returned. If the very first
// fails, the scenario's own reference comes back anyway, so the result is not proof that the
// headroom holds there.
double largest_reference(const Scenario& scenario, double headroom, bool keep_ranges) {
    Scenario ideal = scenario;
    ideal.controller = Variant::ideal;
    const double target = target_of(headroom);
    const Channels ch = channels_of(design_of(scenario));
    double ok = scenario.reference;
    for (const double r : sweep_references(scenario.reference, kReferenceLimit)) {
        ideal.reference = r;
        if (fixed_peak(run_peaks(ideal), ch, keep_ranges) > target) {
            break;
        }
        ok = r;
    }
    return ok;
}

Proposal propose(const ScaleOptions& o) {
    // A reference the caller names is taken as it is, with no stepping back; a command that then
    // falls short of the headroom is reported by the writers.
    if (o.up_to) {
        return propose_for(o, *o.up_to);
    }
    // As far as it can go: the fixed-point commands must keep the headroom too; step back from
    // the ideal loop's answer until they do.
    const double target = target_of(o.headroom);
    const Channels ch = channels_of(design_of(o.base));
    double up_to = largest_reference(o.base, o.headroom, o.keep_ranges);
    Proposal p = propose_for(o, up_to);
    // Each step back is a complete new proposal, so this loop costs a full set of sweeps per turn.
    // It ends when the fixed counts keep the target, when a proposal does not fit, when the next
    // step would go below the scenario's reference, or after kScaleStepsBack turns. In the last
    // two cases the proposal returned can still miss the target.
    for (int back = 0;
         back < kScaleStepsBack && p.fits && fixed_peak(p.peaks, ch, o.keep_ranges) > target &&
         up_to - kScaleReferenceStep >= o.base.reference;
         ++back) {
        // Rounding to a hundredth removes the small binary error the subtraction leaves, so
        // repeated steps stay on the sweep's grid.
        up_to = std::round((up_to - kScaleReferenceStep) * 100.0) / 100.0;
        p = propose_for(o, up_to);
    }
    return p;
}

std::size_t figures_output(const Scenario& scenario) {
    if (!scenario.design || has_program_form(*scenario.design)) {
        return 1;  // the position
    }
    // For a design in another form the first judged output in output order is followed, or output
    // 0 when none is judged.
    const std::vector<JudgedOutput> judged = judged_in_output_order(*scenario.design);
    return judged.empty() ? 0 : judged[0].output;
}

// Gathers what is compared before and after scaling: two margin searches, then one long run in
// fixed point and one with the ideal controller. Both runs share scenario and length, so the
// difference of their means is the offset the fixed-point arithmetic adds. Means of 0.1020 and
// 0.1000 give 0.0020.
Figures figures_of(const Scenario& scenario) {
    Figures f;
    Scenario m = scenario;
    m.steps = kScaleMarginSteps;
    // Margins above the scenario's values: a value lost there has none.
    f.reference = search_margin(m, true, false);
    f.angle = search_margin(m, state_quantity(m, 0), false);
    Scenario s = scenario;
    s.steps = kScaleSettleSteps;
    const std::size_t output = figures_output(scenario);
    const LongRun fixed = long_run(s);
    s.controller = Variant::ideal;
    const LongRun ideal = long_run(s);
    // The verdict and the band come from the fixed-point run; the ideal run serves just as the
    // zero for the offset.
    f.kept = fixed.verdict.kept;
    f.offset = fixed.mean[output] - ideal.mean[output];
    f.position = fixed.band[output];
    return f;
}

// An empty string means the design is usable. A lost state margin does not count against it, and
// when both tests fail the text names margin's steps.
std::string no_use(const Scenario& scenario, const Figures& after) {
    if (after.kept && !after.reference.lost_at_start) {
        return {};
    }
    char why[160];
    // The step counts are written out in the text, so a change to kScaleMarginSteps or
    // kScaleSettleSteps in figures_of's runs has to be made here as well.
    std::snprintf(why, sizeof why, "the scaled design loses the loop at reference %g (in %s)",
                  scenario.reference,
                  after.reference.lost_at_start ? "margin's 2000 steps" : "settle's 10000 steps");
    return why;
}

// Estimates the cost by counting runs as if no loop stopped early, turning them into steps and
// timing a step. Its terms follow propose, propose_for, scale_study and figures_of, so a change in
// how often those run the loop needs the same change here.
ScaleWork scale_work(const ScaleOptions& o) {
    const double from = o.base.reference;
    const auto references = [from](double up_to) {
        return static_cast<std::int64_t>(sweep_references(from, up_to).size());
    };
    // A proposal: the ideal sweep, then a sweep a pass.
    const std::int64_t proposal =
        (1 + kScalePasses) * references(o.up_to.value_or(kScaleReferenceLimit));
    ScaleWork w;
    // Without a given reference the climb of largest_reference comes first, then one proposal and
    // up to kScaleStepsBack repeats.
    w.runs =
        o.up_to ? proposal : references(kScaleReferenceLimit) + (1 + kScaleStepsBack) * proposal;
    // With the ranges kept, the proposal that moves them too, and its figures.
    const int proposals = o.keep_ranges ? 2 : 1;
    w.runs *= proposals;
    // The tables: the scenario's run and the sweep of the references sized for.
    w.runs += 1 + references(o.up_to.value_or(kScaleReferenceLimit));
    // The figures, before and after: two searches of margin's steps and two runs of settle's.
    Scenario m = o.base;
    m.steps = kScaleMarginSteps;
    const std::int64_t searches =
        search_runs_bound(m, true, false) + search_runs_bound(m, state_quantity(m, 0), false);
    // Counted in steps and not in runs because these searches and long runs have lengths of their
    // own, unlike the sweeps, which use the scenario's. The 1.0 is the design before scaling.
    const double figures = (1.0 + proposals) * (static_cast<double>(searches) * kScaleMarginSteps +
                                                2.0 * kScaleSettleSteps);
    w.steps = static_cast<double>(w.runs) * o.base.steps + figures;
    const Design& d = design_of(o.base);
    // Both the design's own variant and the ideal one are timed and the slower figure is kept,
    // since the work mixes the two.
    for (const Variant v : {variant_of(d), Variant::ideal}) {
        Scenario s;
        s.steps = 20000;
        s.controller = v;
        s.design = std::make_shared<const Design>(d);
        w.step_seconds = std::max(
            w.step_seconds, seconds_per_step(s.steps, [&] { static_cast<void>(run_peaks(s)); }));
    }
    w.seconds = w.steps * w.step_seconds;
    return w;
}

namespace {

// The three forms take the same total width, 25 characters for ordinary values, so the columns
// stay in line. A NaN fails both tests and is printed as unbounded.
void print_count(std::FILE* out, double v) {
    if (v < 1e9) {
        std::fprintf(out, " %12.0f %6.2f bits", v, headroom_bits(v));
    } else if (std::isfinite(v)) {
        std::fprintf(out, " %12.4g %6.1f bits", v, headroom_bits(v));
    } else {
        std::fprintf(out, " %12s %11s", "unbounded", "-");
    }
}

// The two flags are tested before the value because a lost or beyond margin has no number to show;
// "beyond" prints the limit that was searched to.
void print_margin_value(std::FILE* out, const MarginResult& r, double limit) {
    if (r.lost_at_start) {
        std::fprintf(out, " %20s", "lost");
    } else if (r.beyond) {
        std::fprintf(out, " %13s %6g", "beyond", limit);
    } else {
        std::fprintf(out, " %20.4f", r.value);
    }
}

// What keeping the ranges costs in reference margin: the kept-range proposal's margin against
// the design's own and against the proposal that moves the ranges (a margin lost, or beyond
// the search's limit, has no difference to give).
void print_range_cost(std::FILE* out, const MarginResult& before, const MarginResult& kept,
                      const MarginResult& moved) {
    const auto value = [](const MarginResult& r) {
        return r.lost_at_start || r.beyond ? std::optional<double>() : r.value;
    };
    const auto k = value(kept);
    const auto b = value(before);
    const auto m = value(moved);
    if (!k || !b || !m) {
        std::fprintf(out,
                     "\nthe kept ranges' cost in reference margin: none to give (a margin lost or "
                     "beyond the search)\n");
        return;
    }
    // Both differences are kept minus other, so a negative figure is margin given up. A kept
    // margin of 0.30 against 0.28 and 0.35 prints +0.0200 and -0.0500.
    std::fprintf(out,
                 "\nthe kept ranges' cost in reference margin: %+.4f against the design's own, "
                 "%+.4f against\nthe proposal that moves the ranges\n",
                 *k - *b, *k - *m);
}

}  // namespace

namespace {

// The names the figures go by: the program's angle and position in its form, else the plant's
// first state and the band output (figures_output).
std::string margin_state_name(const Scenario& s) {
    return is_program_angle(s, 0) ? std::string("angle") : design_of(s).state_names[0];
}
std::string band_output_name(const Scenario& s) {
    // Tests the same condition as figures_output, so the name printed is that of the output whose
    // band was measured. The null test has to come first, as the rest reads the design.
    return !s.design || has_program_form(*s.design) ? std::string("position")
                                                    : s.design->output_names[figures_output(s)];
}

}  // namespace

// The two sets of peaks and the bounds are read with one index, so they must share the channel
// order and `bounds` needs an entry for each of the scenario's channels.
void print_peaks(std::FILE* out, const ScaleOptions& o, double up_to, const Peaks& scenario,
                 const Peaks& sweep, std::span<const double> bounds) {
    std::fprintf(out, "scale of %s: ", variant_name(o.base.controller));
    print_scenario(out, o.base);
    std::fprintf(out,
                 "peak: the largest |count| before narrowing to int16, in the scenario and over "
                 "the references\n%g..%g (every 0.01)%s; bound: the largest the controller allows "
                 "with every sensor count\nwithin full scale (the l1 norm of its impulse response "
                 "to that count)\n\n",
                 o.base.reference, up_to, sweep.lost ? ", some of them lost" : "");
    std::fprintf(out, "%-16s %12s %11s %12s %11s %12s %11s\n", "count", "scenario", "headroom",
                 "up to ref", "headroom", "bound", "headroom");
    for (std::size_t c = 0; c < scenario.channels.size(); ++c) {
        std::fprintf(out, "%-16s", scenario.channels[c].c_str());
        print_count(out, scenario.count[c]);
        print_count(out, sweep.count[c]);
        print_count(out, bounds[c]);
        std::fprintf(out, "\n");
    }
}

void print_proposal(std::FILE* out, const ScaleOptions& o, const Proposal& p, const Figures& before,
                    const Figures& after, const std::string& written,
                    const std::optional<RangesMoved>& moved) {
    const Design& d = design_of(o.base);
    const Channels ch = channels_of(d);
    const ControllerTables& t = p.design.controller;
    std::fprintf(out,
                 "\nproposal for references up to %g with %.2f bits of headroom on every count: "
                 "%s\n\n",
                 p.up_to, o.headroom, written.c_str());
    std::fprintf(out, "%-22s", "state scaling T");
    for (const double f : p.state_factor) {
        std::fprintf(out, " %9.4f", f);
    }
    // Without states the loop above prints nothing, and the row would otherwise end in a bare
    // label.
    if (p.state_factor.empty()) {
        std::fprintf(out, " none: a static gain has no state");
    }
    std::fprintf(out, "\n%-22s", "sensor ranges");
    for (std::size_t c = 0; c < ch.sensors; ++c) {
        std::fprintf(out, " %9.6g", p.design.sensor_range[c]);
    }
    std::fprintf(out, "  (were");
    for (std::size_t c = 0; c < ch.sensors; ++c) {
        std::fprintf(out, "%s %g", c == 0 ? "" : ",", d.sensor_range[c]);
    }
    std::fprintf(out, o.keep_ranges ? "; kept: --keep-ranges)\n" : ")\n");
    const auto shared_state = shared_state_scale(t);
    const auto shared_output = shared_output_scale(t);
    // One number each is printed when all the state equations share a scale and all the outputs do
    // too; otherwise the scales go out as text. Dividing by 32768 shows the scale as a fraction,
    // so 16384 reads 0.5000.
    if (shared_state && shared_output) {
        std::fprintf(out, "%-22s state %d (%.4f), output %d (%.4f)", "scales", *shared_state,
                     *shared_state / 32768.0, *shared_output, *shared_output / 32768.0);
    } else {
        std::fprintf(out, "%-22s state %s, output %s", "scales", state_scale_text(t).c_str(),
                     output_scale_text(t).c_str());
    }
    std::fprintf(out, "%s\n\n",
                 p.scales_raised ? "; raised from the full range to keep every row's sum within "
                                   "int32"
                                 : ", each equation's largest entry at the full range");
    std::fprintf(out, "%-16s %12s %11s\n", "count", "up to ref", "headroom");
    for (std::size_t c = 0; c < p.peaks.channels.size(); ++c) {
        std::fprintf(out, "%-16s", p.peaks.channels[c].c_str());
        print_count(out, p.peaks.count[c]);
        std::fprintf(out, "\n");
    }
    for (std::size_t j = 0; j < ch.commands; ++j) {
        const std::size_t c = ch.first_command() + j;
        const double bits = headroom_bits(p.peaks.count[c]);
        // Only commands short of the requested headroom get a note; one that meets it exactly is
        // passed over.
        if (!(bits < o.headroom)) {
            continue;
        }
        if (ch.commands == 1) {
            std::fprintf(out,
                         "the command is the drive's own count, which no scaling moves: up to %g "
                         "it keeps %.2f bits\n",
                         p.up_to, bits);
        } else {
            std::fprintf(out,
                         "%s is its drive's own count, which no scaling moves: up to %g it keeps "
                         "%.2f bits\n",
                         p.peaks.channels[c].c_str(), p.up_to, bits);
        }
    }
    const std::string state = margin_state_name(o.base) + " margin";
    const std::string band = band_output_name(o.base) + " band";
    // The third column has values in the reference margin row alone; the rows after it compare
    // before and after.
    std::fprintf(out, "\n%-20s %20s %20s%s\n", "", "before", "after",
                 moved ? "         ranges moved" : "");
    std::fprintf(out, "%-20s", "reference margin");
    print_margin_value(out, before.reference, kReferenceLimit);
    print_margin_value(out, after.reference, kReferenceLimit);
    if (moved) {
        print_margin_value(out, moved->figures.reference, kReferenceLimit);
    }
    Scenario proposed = o.base;
    proposed.design = std::make_shared<const Design>(p.design);
    std::fprintf(out, "\n%-20s", state.c_str());
    print_margin_value(out, before.angle, state_quantity(o.base, 0).limit);
    // The limit is taken from the proposed design, not the base, so that "beyond" shows the limit
    // this search really ran to.
    print_margin_value(out, after.angle, state_quantity(proposed, 0).limit);
    std::fprintf(out, "\n%-20s %20s %20s\n", "settled", before.kept ? "kept" : "lost",
                 after.kept ? "kept" : "lost");
    std::fprintf(out, "%-20s %20.6f %20.6f\n", "settle offset", before.offset, after.offset);
    char b[48];
    char a[48];
    std::snprintf(b, sizeof b, "%f..%f", before.position.min, before.position.max);
    std::snprintf(a, sizeof a, "%f..%f", after.position.min, after.position.max);
    std::fprintf(out, "%-20s %20s %20s\n", band.c_str(), b, a);
    std::fprintf(out, "%-20s %20.6f %20.6f\n", "band width",
                 before.position.max - before.position.min,
                 after.position.max - after.position.min);
    if (moved) {
        print_range_cost(out, before.reference, after.reference, moved->figures.reference);
    } else if (o.keep_ranges) {
        // Reached when the ranges were to be kept but the proposal that moves them did not fit,
        // which leaves `moved` empty.
        std::fprintf(out, "\nno proposal that moves the ranges to weigh the kept ones against\n");
    }
}

namespace {

// A count and its headroom: {"count", "headroom_bits"}, null where the tables show "unbounded" or
// "-".
void count_json(JsonWriter& w, double count) {
    w.begin_object();
    w.key("count").number(count);
    w.key("headroom_bits").number(headroom_bits(count));
    w.end_object();
}

// `base` must be the scenario the figures were measured on: the state's limit, its name and the
// band output's name are all read from it. The callers therefore pass the base, the proposed and
// the moved-range scenario in turn.
void figures_json(JsonWriter& w, const Scenario& base, const Figures& f) {
    const MarginQuantity state = state_quantity(base, 0);
    const std::string name = margin_state_name(base);
    const bool program_form = !base.design || has_program_form(*base.design);
    w.begin_object();
    w.key("margin_steps").integer(kScaleMarginSteps);
    w.key("reference_margin");
    // The start value is clamped so that a scenario beyond the search limit still yields a start
    // inside the interval written next to it.
    margin_json(w, f.reference, std::clamp(base.reference, -kReferenceLimit, kReferenceLimit),
                kReferenceLimit);
    w.key("angle_margin");
    margin_json(w, f.angle, std::clamp(base.initial[plant_state::angle], -state.limit, state.limit),
                state.limit, is_program_angle(base, 0) ? nullptr : name.c_str());
    w.key("settle_steps").integer(kScaleSettleSteps);
    w.key("kept").boolean(f.kept);
    if (!program_form) {
        w.key("band_output").string(band_output_name(base));
    }
    w.key("offset").number(f.offset);
    w.key("position_band");
    band_json(w, f.position);
    w.key("band_width").number(f.position.max - f.position.min);
    w.end_object();
}

}  // namespace

// Runs the study in order and stops early with the reason in `why`, which is empty on success. If
// the proposal does not fit, nothing else is filled in; if the scaled design loses the loop, the
// peaks, bounds and figures are there but no moved-range comparison is made.
ScaleStudy scale_study(const ScaleOptions& options) {
    ScaleStudy st;
    st.proposal = propose(options);
    if (!st.proposal.fits) {
        st.why = st.proposal.why;
        return st;
    }
    st.in_scenario = run_peaks(options.base);
    // The existing design is swept to the reference the proposal settled on, so the two sets of
    // peaks cover the same references.
    st.swept = sweep_peaks(options.base, st.proposal.up_to);
    // The bounds are worked out from the existing design's quantized tables, not from the gains it
    // may have been given as.
    st.bounds = worst_case_bounds(real_gains(options.base.design ? options.base.design->controller
                                                                 : program_controller_tables()));
    Scenario after = options.base;
    after.design = std::make_shared<const Design>(st.proposal.design);
    st.before = figures_of(options.base);
    st.after = figures_of(after);
    // Assigns the reason first and then tests it, so an empty string falls through to the rest.
    if (st.why = no_use(options.base, st.after); !st.why.empty()) {
        return st;
    }
    // The proposal that moves the ranges, for what keeping them costs.
    if (options.keep_ranges) {
        ScaleOptions free = options;
        free.keep_ranges = false;
        // Goes through propose again, so when no reference was given this proposal finds its own
        // largest one, which can differ from the kept-range proposal's.
        const Proposal q = propose(free);
        if (q.fits) {
            Scenario s = options.base;
            s.design = std::make_shared<const Design>(q.design);
            st.moved = RangesMoved{q.design, figures_of(s)};
        }
    }
    return st;
}

// The writer emits the object as the calls are made, so their order is the order of the output and
// each key must be followed by its value.
void print_scale_json(std::FILE* out, const DesignSource& design, const ScaleOptions& o,
                      const Proposal& p, const Peaks& scenario, const Peaks& sweep,
                      std::span<const double> bounds, const Figures& before, const Figures& after,
                      const DesignSource& written, const std::optional<RangesMoved>& moved) {
    const Design& d = design_of(o.base);
    const Channels ch = channels_of(d);
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("scale");
    loop_json(w, design, o.base, true);
    w.key("controller").string(variant_name(o.base.controller));
    scenario_json(w, o.base);
    w.key("up_to").number(p.up_to);
    w.key("headroom").number(o.headroom);
    w.key("keep_ranges").boolean(o.keep_ranges);
    w.key("reference_step").number(kScaleReferenceStep);
    w.key("sweep_lost").boolean(sweep.lost);
    w.key("counts").begin_array();
    for (std::size_t c = 0; c < scenario.channels.size(); ++c) {
        w.begin_object();
        w.key("channel").string(scenario.channels[c]);
        w.key("scenario");
        count_json(w, scenario.count[c]);
        w.key("sweep");
        count_json(w, sweep.count[c]);
        w.key("bound");
        count_json(w, bounds[c]);
        w.end_object();
    }
    w.end_array();
    w.key("proposal").begin_object();
    w.key("file");
    // With no file written, the path and its hash both become null and the keys stay in place for
    // readers.
    written.file.empty() ? w.null() : w.string(written.file);
    w.key("sha256");
    written.file.empty() ? w.null() : w.string(written.sha256);
    w.key("state_scaling").begin_array();
    for (const double f : p.state_factor) {
        w.number(f);
    }
    w.end_array();
    w.key("sensor_range").begin_array();
    for (std::size_t c = 0; c < ch.sensors; ++c) {
        const double r = p.design.sensor_range[c];
        w.number(r);
    }
    w.end_array();
    w.key("sensor_range_before").begin_array();
    for (std::size_t c = 0; c < ch.sensors; ++c) {
        const double r = d.sensor_range[c];
        w.number(r);
    }
    w.end_array();
    scales_json(w, p.design.controller);
    w.key("scales_raised").boolean(p.scales_raised);
    w.key("counts").begin_array();
    for (std::size_t c = 0; c < p.peaks.channels.size(); ++c) {
        w.begin_object();
        w.key("channel").string(p.peaks.channels[c]);
        w.key("count").number(p.peaks.count[c]);
        w.key("headroom_bits").number(headroom_bits(p.peaks.count[c]));
        w.end_object();
    }
    w.end_array();
    // One flag covers the commands together, through their largest peak; exactly the requested
    // headroom counts as kept.
    w.key("command_keeps_headroom")
        .boolean(!(headroom_bits(command_peak(p.peaks, ch)) < o.headroom));
    w.end_object();
    w.key("before");
    figures_json(w, o.base, before);
    // The proposal's own scenario: a state's search limit follows its sensor's new range.
    Scenario proposed = o.base;
    proposed.design = std::make_shared<const Design>(p.design);
    w.key("after");
    figures_json(w, proposed, after);
    // The proposal that moves the ranges, with --keep-ranges (its own scenario: its ranges).
    w.key("ranges_moved");
    if (moved) {
        Scenario free = o.base;
        free.design = std::make_shared<const Design>(moved->design);
        figures_json(w, free, moved->figures);
    } else {
        w.null();
    }
    w.end_object();
    w.finish();
}

// Writes one header line and one line per channel, space-separated: the index, the channel and
// four pairs of count and headroom.
void write_scale_data(std::FILE* out, const Proposal& p, const Peaks& scenario, const Peaks& sweep,
                      std::span<const double> bounds) {
    std::fprintf(out, "index channel");
    for (const char* figures : {"scenario", "sweep", "bound", "proposal"}) {
        std::fprintf(out, " %s_count %s_headroom", figures, figures);
    }
    std::fprintf(out, "\n");
    for (std::size_t c = 0; c < scenario.channels.size(); ++c) {
        std::fprintf(out, "%zu %s", c, column_name(scenario.channels[c]).c_str());
        // This list has to stay in the order of the header's names above, as nothing else ties a
        // column to its title.
        for (const double v : {scenario.count[c], sweep.count[c], bounds[c], p.peaks.count[c]}) {
            std::fprintf(out, " %s %s", data_number(v).c_str(),
                         data_number(headroom_bits(v)).c_str());
        }
        std::fprintf(out, "\n");
    }
}

// Builds the one-line description from the reference the proposal reached, which may not be one
// the caller gave, and the headroom asked for.
std::string scale_comment(const ScaleOptions& options, const Proposal& proposal) {
    char about[160];
    std::snprintf(about, sizeof about,
                  "A design scaled by pend_study scale for references up to %g with %.2f bits of "
                  "headroom on every count",
                  proposal.up_to, options.headroom);
    return about;
}

}  // namespace study
