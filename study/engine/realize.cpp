/*
 * Puts the controller's real gains into several state bases, quantizes each at one word length,
 * runs the quantized tables in the closed loop and picks one row. realize() does the computing and
 * stores a row per basis; the text and JSON printers only format that result. A row may be not
 * made, made but not fitting, or fitting, and only a fitting row has measured figures, so the
 * printers test fits before they read them. The choice needs the rows complete, so it is made in a
 * second pass.
 */
#include "realize.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "json.h"
#include "loop_json.h"
#include "margin.h"
#include "run.h"
#include "scale.h"

namespace study {

namespace {

// The top of the word-length sweep. better() ranks a row without a figure at one more than this,
// so the ranking holds only while no sweep goes above it.
inline constexpr int kLongestWord = 16;
inline constexpr int kShortestWord = 6;  // wordlength's default

// Counts on the quantized tables, state rows first and then output rows. A gain that rounds to
// zero at this word length is left out, so the count can be lower than the real gains would give.
std::size_t nonzero_entries(const ControllerTables& t) {
    std::size_t n = 0;
    for (std::size_t row = 0; row < t.states + t.outputs; ++row) {
        const RowEntries entries = row_entries(t, row);
        n += static_cast<std::size_t>(
            std::count_if(entries.begin(), entries.end(), [](q15 e) { return e != 0; }));
    }
    return n;
}

// Has a meaning only for a band with min <= max. print_realize tests that first, and better() sees
// only rows that kept_at_bits has passed.
double band_width(const LongRun& r, std::size_t c) {
    return r.band[c].max - r.band[c].min;
}

// Whether row x goes before row y in the choice: fewer bits, then a narrower band.
bool better(const RealizeRow& x, const RealizeRow& y, std::size_t c) {
    // A row that no word length keeps counts as 17 bits, one more than the longest tried, so it
    // goes after a row that needs 16. Two such rows tie at 17 and the band decides between them.
    const auto bits = [](const RealizeRow& r) {
        return r.lengths.fewest == kFewestBitsNone ? kLongestWord + 1 : r.lengths.fewest;
    };
    if (bits(x) != bits(y)) {
        return bits(x) < bits(y);
    }
    // The strict < answers false for equal bands, which leaves the earlier row chosen in
    // realize().
    return band_width(x.run, c) < band_width(y.run, c);
}

// The largest |state count| of the ideal loop of the scenario on the design with gains g.
double state_peak(const Scenario& base, const Design& d, const RealGains& g) {
    // Works on a copy, so the caller's design stays as it was. The gains are replaced and the two
    // flags that went with the old ones are cleared, as realize() does for the design of each row.
    Design with = d;
    with.given_gains = g;
    with.physical_gains = false;
    with.state_range_chosen = false;
    Scenario s = base;
    s.design = std::make_shared<const Design>(with);
    s.controller = Variant::ideal;
    const Peaks p = run_peaks(s);
    double most = 0.0;
    for (std::size_t i = 0; i < g.states; ++i) {
        // The peaks list the outputs' counts first, so the states begin at plant.outputs: with 2
        // outputs and 4 states, entries 2 to 5 are read. std::max keeps its first argument when
        // the second is NaN, so a NaN peak is passed over, while an infinite one goes on to
        // leveled() and is caught there.
        most = std::max(most, p.count[d.plant.outputs + i]);
    }
    return most;
}

// An l2-scaled realization at the level of the given one: every state by one factor, so that
// its largest state peaks in the ideal loop where the given basis's largest does (the K_ii stay
// equal to one another).
RealGains leveled(const Scenario& base, const Design& d, const RealGains& g, double given_peak) {
    const double peak = state_peak(base, d, g);
    // A loop that never moves its states, or blows up, leaves them at K_ii = 1.
    if (!(peak > 0.0 && given_peak > 0.0 && std::isfinite(peak) && std::isfinite(given_peak))) {
        // The test above is a negated "all good", so a NaN in either peak comes here as well as a
        // zero or an infinity. It also keeps a zero out of the division below.
        return g;
    }
    // One factor for every state: a given peak of 12000 against 3000 here makes it 4 throughout. A
    // uniform factor cancels in T^-1 A T, so A keeps its values, and the inputs stay at 1.
    const std::vector<double> t(g.states, given_peak / peak);
    const std::vector<double> ones(g.inputs, 1.0);
    return transformed_gains(g, t, ones);
}

// The order matters for meaning: the run of a row that does not fit is a default LongRun that
// nothing has filled.
bool kept_at_bits(const RealizeRow& r) {
    return r.fits && r.run.verdict.kept;
}

}  // namespace

// Each basis gets a row, even when it could not be made or quantized, so row i belongs to
// set.bases[i] and the printers can show why it failed. For the others the steps are level,
// quantize, run the tables, run the ideal loop, sweep the word length and predict the noise.
RealizeResult realize(const RealizeOptions& o) {
    const Design& d = design_of(o.base);
    RealizeResult result;
    result.bits = o.bits.value_or(d.word_length);
    result.band_output = figures_output(o.base);
    const RealGains given = source_gains(d);
    result.set = realizations(given);
    // Taken once, before the loop, as the common level that the other bases are brought to.
    const double given_peak = state_peak(o.base, d, given);
    // A reference, not a copy: the leveled gains are written back into result.set, and the row
    // copies the realization only afterwards, so both hold the gains that were quantized.
    for (Realization& r : result.set.bases) {
        if (r.made && r.basis != Basis::given) {
            r.gains = leveled(o.base, d, r.gains, given_peak);
        }
        RealizeRow row;
        row.realization = r;
        // Holds the reason a basis was not made; for one that was made, the quantizer's answer
        // replaces it below.
        row.why = r.why;
        if (r.made) {
            const Quantized q = quantize_within_int32(r.gains, result.bits);
            row.fits = q.fits;
            row.why = q.why;
            // The whole design is copied first, for its plant, sensors and effects, and then the
            // controller's fields are overwritten. In the other order the copy would undo them.
            row.design = d;
            row.design.controller = q.tables;
            row.design.given_gains = r.gains;
            row.design.word_length = result.bits;
            row.design.physical_gains = false;
            row.design.state_range_chosen = false;
        }
        // fits is set only inside the branch for a made basis, so this test covers both
        // conditions.
        if (row.fits) {
            row.nonzero = nonzero_entries(row.design.controller);
            Scenario s = o.base;
            s.design = std::make_shared<const Design>(row.design);
            // The arithmetic comes from the original design, so the bases differ in their tables
            // and not in how they round.
            s.controller = variant_of(d);
            row.run = long_run(s);
            // Copied while s still names the quantized controller; s is switched to the ideal one
            // further down. Only the step count differs from the long run's.
            Scenario margin_run = s;
            margin_run.steps = kScaleMarginSteps;
            row.reference = search_margin(margin_run, true, false);  // above the reference, or lost
            // The same scenario, gains and steps with the ideal controller, so that the difference
            // of the two means is what the quantized arithmetic adds.
            s.controller = Variant::ideal;
            row.ideal = long_run(s);
            WordLengthOptions wo;
            // Starts from o.base and not from s, whose controller is now the ideal one; only the
            // design is taken over.
            wo.base = o.base;
            wo.base.design = s.design;
            wo.hi = kLongestWord;
            // Lowers the end of the sweep when the word length asked for is below 6: for 4 bits it
            // runs from 16 to 4, for 12 bits from 16 to 6.
            wo.lo = std::min(kShortestWord, result.bits);
            row.lengths = wordlength(wo);
            std::vector<double> rest(d.plant.outputs);
            for (std::size_t c = 0; c < rest.size(); ++c) {
                // The ideal loop's mean less its target: a mean of 0.48 at reference 0.5 with a
                // sensor_reference of 1 gives -0.02. An output whose sensor_reference is 0 keeps
                // its mean as it is.
                rest[c] = row.ideal.mean[c] - o.base.reference * d.sensor_reference[c];
            }
            row.noise = loop_noise(row.design, rest);
        }
        result.rows.push_back(row);
    }
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
        if (!kept_at_bits(result.rows[i])) {
            continue;
        }
        // The first kept row is taken without a comparison, and a later one replaces it only when
        // strictly better. With fewest bits 9, 8, 8 and bands 0.2, 0.3, 0.3 the second row is
        // chosen and the third, a tie, is not.
        if (!result.chosen ||
            better(result.rows[i], result.rows[*result.chosen], result.band_output)) {
            result.chosen = i;
        }
    }
    return result;
}

namespace {

// The label brings its own colon; the values follow with commas between them, and an empty list
// prints "none" so that the line still says something.
void print_list(std::FILE* out, const char* what, const std::vector<double>& v) {
    std::fprintf(out, "%s", what);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::fprintf(out, "%s %.4g", i == 0 ? "" : ",", v[i]);
    }
    std::fprintf(out, "%s\n", v.empty() ? " none" : "");
}

}  // namespace

// Prints two tables over the same rows: what the model predicts, then what the loop measured. A
// row that does not fit gives its reason in the first and a dash in the second. The widths in the
// row formats have to match those of the headings.
void print_realize(std::FILE* out, const RealizeOptions& o, const RealizeResult& result,
                   const std::string& written) {
    const Design& d = design_of(o.base);
    const std::size_t p = d.plant.outputs;
    std::fprintf(out, "realize of %s: ", variant_name(o.base.controller));
    print_scenario(out, o.base);
    std::vector<double> poles(result.set.poles.size());
    std::transform(result.set.poles.begin(), result.set.poles.end(), poles.begin(),
                   [](const Eigenvalue& e) { return e.magnitude; });
    print_list(out, "controller pole magnitudes:", poles);
    print_list(out, "Hankel singular values:", result.set.hankel);
    if (!result.set.why.empty()) {
        std::fprintf(out, "%s\n", result.set.why.c_str());
    }
    std::fprintf(out,
                 "\neach basis T^-1 A T, T^-1 B, C T, D; all but the given one l2-scaled (every "
                 "K_ii equal), their\nlargest state peaking in the ideal loop where the given "
                 "basis's does; quantized to %d-bit\ncoefficients, each equation's scale for the "
                 "full range, raised where a row's sum could leave int32\n"
                 "noise gain: sum over the states of K_ii W_ii (K, W the controllability and "
                 "observability Gramians);\ncoefs: nonzero coefficients, the multiplies of an "
                 "update; per output: its sensor counts' variance per\ncount^2 of rounding at "
                 "every controller state (gain), and its standard deviation from every rounding "
                 "of\nthe loop (std), both predicted by the white-noise model\n\n",
                 result.bits);
    std::fprintf(out, "%-10s %10s %6s", "basis", "noise gain", "coefs");
    for (std::size_t c = 0; c < p; ++c) {
        std::fprintf(out, " %14s", (d.output_names[c] + " gain").c_str());
    }
    for (std::size_t c = 0; c < p; ++c) {
        std::fprintf(out, " %14s", (d.output_names[c] + " std").c_str());
    }
    std::fprintf(out, "\n");
    for (const RealizeRow& r : result.rows) {
        std::fprintf(out, "%-10s", basis_name(r.realization.basis));
        if (!r.fits) {
            std::fprintf(out, " %s\n", r.why.c_str());
            continue;
        }
        if (std::isfinite(r.realization.noise_gain)) {
            std::fprintf(out, " %10.1f", r.realization.noise_gain);
        } else {
            std::fprintf(out, " %10s", "-");
        }
        std::fprintf(out, " %6zu", r.nonzero);
        for (std::size_t c = 0; c < p; ++c) {
            // The predicted vectors are read only for a stable loop. Otherwise the gain columns
            // say "unstable" and the std columns take dashes, so the row keeps its full set of
            // columns.
            if (r.noise.stable) {
                std::fprintf(out, " %14.4g", r.noise.state_gain[c]);
            } else {
                std::fprintf(out, " %14s", "unstable");
            }
        }
        for (std::size_t c = 0; c < p; ++c) {
            if (r.noise.stable) {
                std::fprintf(out, " %14.4g", r.noise.predicted_std[c]);
            } else {
                std::fprintf(out, " %14s", "-");
            }
        }
        std::fprintf(out, "\n");
    }
    const std::string output = d.output_names[result.band_output];
    std::fprintf(
        out,
        "\nmeasured in the closed loop at %d bits: the reference margin over %d steps; over "
        "the last %d of\n%d steps the %s's mean less the ideal loop's, and its band; the "
        "fewest bits (wordlength's)\n\n",
        result.bits, kScaleMarginSteps, o.base.steps - tail_start(o.base.steps), o.base.steps,
        output.c_str());
    std::fprintf(out, "%-10s %-6s %10s %12s %23s %12s %6s\n", "basis", "settle", "reference",
                 "offset", "band", "band width", "fewest");
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
        const RealizeRow& r = result.rows[i];
        std::fprintf(out, "%-10s", basis_name(r.realization.basis));
        if (!r.fits) {
            std::fprintf(out, " -\n");
            continue;
        }
        const LongRun& run = r.run;
        const std::size_t c = result.band_output;
        std::fprintf(out, " %-6s", run.verdict.kept ? "kept" : "lost");
        if (r.reference.lost_at_start) {
            std::fprintf(out, " %10s", "lost");
        } else if (r.reference.beyond) {
            std::fprintf(out, " %10s", "beyond 10");
        } else {
            std::fprintf(out, " %10.4f", r.reference.value);
        }
        const double offset = run.mean[c] - r.ideal.mean[c];
        // Both tests are needed: the offset may be finite or not, and a band whose ends are
        // crossed or NaN fails the <= on its own account.
        if (std::isfinite(offset) && run.band[c].min <= run.band[c].max) {
            char band[64];
            // Each %.6g takes at most 13 characters, as in -1.23457e-308, so two of them, the dots
            // and the terminator need 29 of the 64 bytes.
            std::snprintf(band, sizeof band, "%.6g..%.6g", run.band[c].min, run.band[c].max);
            std::fprintf(out, " %12.6f %23s %12.6f", offset, band, band_width(run, c));
        } else {
            std::fprintf(out, " %12s %23s %12s", "-", "-", "-");  // blown up: no rest point
        }
        if (r.lengths.fewest == kFewestBitsNone) {
            std::fprintf(out, " %6s", "none");
        } else {
            std::fprintf(out, " %6d", r.lengths.fewest);
        }
        // An empty optional compares unequal to any index, so no row is marked when none was
        // chosen.
        std::fprintf(out, "%s\n", result.chosen == i ? "  <- chosen" : "");
    }
    if (!result.chosen) {
        std::fprintf(out, "\nno basis keeps the loop at %d bits: none chosen\n", result.bits);
    } else {
        std::fprintf(out,
                     "\nchosen: %s, the fewest bits of the bases kept, ties by the narrower "
                     "band%s%s\n",
                     basis_name(result.rows[*result.chosen].realization.basis),
                     written.empty() ? "" : "; written to ", written.c_str());
    }
}

namespace {

// The values lie row by row, entry (i, j) at cols * i + j: in a matrix of 3 columns, (1, 0) is the
// fourth value. Each row becomes an inner array.
void matrix_json(JsonWriter& w, const char* name, const double* v, std::size_t rows,
                 std::size_t cols) {
    w.key(name).begin_array();
    for (std::size_t i = 0; i < rows; ++i) {
        w.begin_array();
        for (std::size_t j = 0; j < cols; ++j) {
            w.number(v[cols * i + j]);
        }
        w.end_array();
    }
    w.end_array();
}

// The same row-by-row layout as matrix_json, written as integers because these are the quantized
// counts.
void counts_json(JsonWriter& w, const char* name, const q15* v, std::size_t rows,
                 std::size_t cols) {
    w.key(name).begin_array();
    for (std::size_t i = 0; i < rows; ++i) {
        w.begin_array();
        for (std::size_t j = 0; j < cols; ++j) {
            w.integer(v[cols * i + j]);
        }
        w.end_array();
    }
    w.end_array();
}

// `from`: the reference the margin was searched from.
void row_json(JsonWriter& w, const RealizeRow& r, const Design& d, std::size_t band_output,
              double from) {
    const RealGains& g = r.realization.gains;
    w.begin_object();
    w.key("basis").string(basis_name(r.realization.basis));
    w.key("made").boolean(r.realization.made);
    w.key("fits").boolean(r.fits);
    w.key("why");
    r.fits ? w.null() : w.string(r.why);
    w.key("gains");
    // A basis that was not made still writes both keys, as null, so they are present in each row.
    if (r.realization.made) {
        w.begin_object();
        matrix_json(w, "A", g.a.data(), g.states, g.states);
        matrix_json(w, "B", g.b.data(), g.states, g.inputs);
        matrix_json(w, "C", g.c.data(), g.outputs, g.states);
        matrix_json(w, "D", g.d.data(), g.outputs, g.inputs);
        w.end_object();
        w.key("noise_gain").number(r.realization.noise_gain);
    } else {
        w.null();
        w.key("noise_gain").null();
    }
    // The early return has to close the row's object itself. Such a row has null tables and none
    // of the later keys, so a reader of the JSON must look at "fits" before asking for them.
    if (!r.fits) {
        w.key("tables").null();
        w.end_object();
        return;
    }
    const ControllerTables& t = r.design.controller;
    w.key("tables").begin_object();
    counts_json(w, "A", t.a.data(), t.states, t.states);
    counts_json(w, "B", t.b.data(), t.states, t.inputs);
    counts_json(w, "C", t.c.data(), t.outputs, t.states);
    counts_json(w, "D", t.d.data(), t.outputs, t.inputs);
    scales_json(w, t);
    w.end_object();
    w.key("coefficients").integer(static_cast<std::int64_t>(r.nonzero));
    w.key("closed_loop").begin_object();
    w.key("stable").boolean(r.noise.stable);
    for (std::size_t c = 0; c < d.plant.outputs; ++c) {
        w.key(d.output_names[c]).begin_object();
        // HUGE_VAL stands for "no finite figure": the keys are written for each output, stable or
        // not, and the vectors are read only when stable.
        w.key("state_gain").number(r.noise.stable ? r.noise.state_gain[c] : HUGE_VAL);
        w.key("predicted_std").number(r.noise.stable ? r.noise.predicted_std[c] : HUGE_VAL);
        w.end_object();
    }
    w.end_object();
    const LongRun& run = r.run;
    w.key("kept").boolean(run.verdict.kept);
    w.key("reference_margin");
    margin_json(w, r.reference, from, kReferenceLimit);
    w.key("offset").number(run.mean[band_output] - r.ideal.mean[band_output]);
    w.key("band");
    band_json(w, run.band[band_output]);
    w.key("band_width").number(band_width(run, band_output));
    w.key("fewest_bits");
    r.lengths.fewest == kFewestBitsNone ? w.null() : w.integer(r.lengths.fewest);
    w.end_object();
}

}  // namespace

void print_realize_json(std::FILE* out, const DesignSource& design, const RealizeOptions& o,
                        const RealizeResult& result, const DesignSource& written) {
    const Design& d = design_of(o.base);
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("realize");
    loop_json(w, design, o.base, true);
    w.key("controller").string(variant_name(o.base.controller));
    scenario_json(w, o.base);
    w.key("bits").integer(result.bits);
    w.key("margin_steps").integer(kScaleMarginSteps);
    w.key("tail_steps").integer(o.base.steps - tail_start(o.base.steps));
    w.key("band_output").string(d.output_names[result.band_output]);
    w.key("poles").begin_array();
    for (const Eigenvalue& e : result.set.poles) {
        w.begin_object();
        w.key("re").number(e.re);
        w.key("im").number(e.im);
        w.key("magnitude").number(e.magnitude);
        w.end_object();
    }
    w.end_array();
    w.key("hankel").begin_array();
    for (const double h : result.set.hankel) {
        w.number(h);
    }
    w.end_array();
    w.key("bases").begin_array();
    for (const RealizeRow& r : result.rows) {
        // The start reported for the margin search is held within the limit on both sides, so a
        // larger reference is given as the limit itself.
        row_json(w, r, d, result.band_output,
                 std::clamp(o.base.reference, -kReferenceLimit, kReferenceLimit));
    }
    w.end_array();
    w.key("chosen");
    result.chosen ? w.string(basis_name(result.rows[*result.chosen].realization.basis)) : w.null();
    w.key("written");
    written_json(w, written);
    w.end_object();
    w.finish();
}

}  // namespace study
