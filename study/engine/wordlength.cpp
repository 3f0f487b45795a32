/*
 * Quantizes a design's real gains at each word length from the longest down, runs each result in
 * Q15 and again with wide Q31 counts, and reports how far each settles from the ideal loop.
 * wordlength() fills one WordLengthResult, and the text, JSON and data writers only read it. Its
 * list of outputs fixes what the offsets are taken on, so rest_outputs runs before a row is
 * judged, and the writers index by the same list. The program's form goes through printers fixed
 * to output 1; another form goes through printers that loop over its judged outputs.
 */
#include "wordlength.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "float_rules.h"
#include "json.h"
#include "loop_json.h"
#include "numbers.h"
#include "scale.h"
#include "wide_controller.h"

namespace study {

namespace {

// The Q31 loop of the scenario's design and arithmetic.
LongRun wide_run(const Scenario& s) {
    // Overflow and rounding are template parameters of wide_loop, so the variant chosen at run
    // time is turned into a compile-time pair here, one instantiation for each case. s.design must
    // be set; wordlength() puts the row's quantized design there.
    const Design& d = *s.design;
    switch (s.controller) {
        case Variant::wrap_nearest:
            return long_run(wide_loop<Overflow::wrap, Rounding::nearest>(d, s.reference, s.initial),
                            s);
        case Variant::saturate_floor:
            return long_run(
                wide_loop<Overflow::saturate, Rounding::floor>(d, s.reference, s.initial), s);
        case Variant::saturate_nearest:
            return long_run(
                wide_loop<Overflow::saturate, Rounding::nearest>(d, s.reference, s.initial), s);
        // Both cases leave the switch for the wrapping, flooring loop below it. With every variant
        // named and no default label, a compiler can warn when a new one is added without a case.
        case Variant::wrap_floor:
        case Variant::ideal:
            break;
    }
    return long_run(wide_loop<Overflow::wrap, Rounding::floor>(d, s.reference, s.initial), s);
}

// A row passes when its gains fit, its Q15 run keeps the loop and each listed output rests within
// its tolerance of the ideal loop's rest point. With no listed outputs the verdict alone decides.
// The Q31 run and the reference margin have no say.
bool keeps(const WordLengthRow& r, const WordLengthResult& result) {
    if (!r.fits || !r.q15.verdict.kept) {
        return false;
    }
    for (std::size_t i = 0; i < result.outputs.size(); ++i) {
        // Written as a negated <= so that a NaN offset, for which the comparison is false, fails
        // the row; a plain > would let it pass.
        if (!(std::fabs(offset_of(r.q15, result, i)) <= result.outputs[i].tolerance)) {
            return false;
        }
    }
    return true;
}

// The outputs the offsets are taken on: the program form's position, else every judged output.
std::vector<RestOutput> rest_outputs(const Design& d, const WordLengthOptions& o) {
    // A tolerance in the options replaces each output's own. Without one the program's form takes
    // 0.01, and a judged output takes a fifth of its judge tolerance, so 0.2 becomes 0.04.
    if (has_program_form(d)) {
        return {{1, "position", o.base.reference, o.tolerance.value_or(kProgramRestTolerance)}};
    }
    std::vector<RestOutput> outputs;
    for (const JudgedOutput& j : judged_in_output_order(d)) {
        outputs.push_back({j.output, d.output_names[j.output],
                           judged_target(d, j, o.base.reference),
                           o.tolerance ? *o.tolerance : j.tolerance / kJudgeToleranceParts});
    }
    return outputs;
}

}  // namespace

// The gains are taken once from the source design and quantized afresh for each length, so one
// row's rounding never builds on another's. The outputs and the ideal run come before the loop
// because keeps() compares each row with the ideal means on those outputs.
WordLengthResult wordlength(const WordLengthOptions& o) {
    const Design& d = design_of(o.base);
    const RealGains gains = source_gains(d);
    WordLengthResult result;
    result.program_form = has_program_form(d);
    result.outputs = rest_outputs(d, o);
    Scenario ideal = o.base;
    ideal.design = std::make_shared<const Design>(d);
    ideal.controller = Variant::ideal;
    result.ideal = long_run(ideal);
    result.ideal_mean = result.outputs.empty() ? 0.0 : result.ideal.mean[result.outputs[0].output];
    bool all_keep = true;
    // Longest first, since all_keep can only turn false: fewest ends as the last length of the
    // unbroken run down from hi. If 16, 15 and 14 keep, 13 fails and 12 keeps, fewest is 14. If hi
    // itself fails, it stays kFewestBitsNone.
    for (int bits = o.hi; bits >= o.lo; --bits) {
        WordLengthRow row;
        row.bits = bits;
        const Quantized q = quantize_within_int32(gains, bits);
        row.fits = q.fits;
        row.why = q.why;
        // A length whose gains do not fit is still listed, but with a default design and default
        // runs, so a reader of the row has to test `fits` before using them.
        if (q.fits) {
            // The row gets a complete design of its own: the source's with the quantized tables
            // put in, the real gains dropped and the word length recorded, so that it describes
            // the counts that are run.
            row.design = d;
            row.design.controller = q.tables;
            row.design.given_gains.reset();
            row.design.word_length = bits;
            row.rows_within_int32 = row_that_may_overflow(q.tables) < 0;
            // Both long runs use the scenario's own step count. steps is changed only after them,
            // for the margin search; moved up, that line would change the length of the runs and
            // so the offsets and bands.
            Scenario s = o.base;
            s.design = std::make_shared<const Design>(row.design);
            s.controller = variant_of(d);
            row.q15 = long_run(s);
            row.q31 = wide_run(s);
            s.steps = kScaleMarginSteps;
            row.reference = search_margin(s, true, false);  // above the reference, or lost
        }
        // Once a row has failed, && skips keeps() for the shorter lengths, which are still run and
        // listed.
        all_keep = all_keep && keeps(row, result);
        if (all_keep) {
            result.fewest = bits;
        }
        result.rows.push_back(row);
    }
    return result;
}

namespace {

// Whether a run has a rest point and a band to show on output c: a blown-up one has neither.
bool settled_somewhere(const LongRun& r, std::size_t c) {
    // A mean that is NaN or infinite fails, and so does a band whose low end lies above its high
    // end or whose ends are NaN.
    return std::isfinite(r.mean[c]) && r.band[c].min <= r.band[c].max;
}

// The band width of output c.
double width_of(const LongRun& r, std::size_t c) {
    return r.band[c].max - r.band[c].min;
}

// The reference margin found above the scenario's; NaN when lost at once or beyond the search.
double margin_or_nan(const MarginResult& r) {
    return r.lost_at_start || r.beyond ? std::nan("") : r.value;
}

// The margin's cell: its value, "lost" or "beyond 10".
void print_margin_cell(std::FILE* out, const MarginResult& m) {
    if (m.lost_at_start) {
        std::fprintf(out, " %10s", "lost");
    } else if (m.beyond) {
        std::fprintf(out, " %10s", "beyond 10");
    } else {
        std::fprintf(out, " %10.4f", m.value);
    }
}

// The Q15 band's width over the Q31 band's on the first output the offsets are taken on; none
// where the Q31 band has no width or there is no such output.
std::optional<double> band_ratio(const WordLengthRow& r, const WordLengthResult& result) {
    if (result.outputs.empty()) {
        return std::nullopt;
    }
    const std::size_t c = result.outputs[0].output;
    const double w31 = width_of(r.q31, c);
    // Only a positive width can divide: zero, NaN and the negative width of a band with its ends
    // reversed all stop here. Widths of 0.004 in Q15 and 0.0005 in Q31 give 8.0.
    if (!(w31 > 0.0)) {
        return std::nullopt;
    }
    return width_of(r.q15, c) / w31;
}

// The ratio's cell: the ratio, or "no dither left" where the Q15 band had some, else "-".
void print_ratio_cell(std::FILE* out, const WordLengthRow& r, const WordLengthResult& result) {
    // This cell ends the line, newline included, on both paths, so it has to be the last one
    // printed for a row.
    if (const std::optional<double> ratio = band_ratio(r, result)) {
        std::fprintf(out, " %14.1f\n", *ratio);
        return;
    }
    const bool dither = !result.outputs.empty() && width_of(r.q15, result.outputs[0].output) > 0.0;
    std::fprintf(out, " %14s\n", dither ? "no dither left" : "-");
}

// A row's run; its band width to three digits when `fine` (the Q31 counts' dither is tiny).
void print_run(std::FILE* out, const LongRun& r, const WordLengthResult& result, bool fine) {
    // Output 1 is read directly here, while offset_of falls back to entry 0 of the result's list;
    // rest_outputs makes the two the same output for the program's form. The dashes take the same
    // widths as the figures, so the cells after them stay in line.
    if (!settled_somewhere(r, 1)) {
        std::fprintf(out, " %-6s %10s %20s %10s", "lost", "-", "-", "-");
        return;
    }
    char band[48];
    std::snprintf(band, sizeof band, "%f..%f", r.band[1].min, r.band[1].max);
    std::fprintf(out, fine ? " %-6s %10.6f %20s %10.3g" : " %-6s %10.6f %20s %10.6f",
                 r.verdict.kept ? "kept" : "lost", offset_of(r, result), band, width_of(r, 1));
}

void print_wide_note(std::FILE* out, const char* counts) {
    std::fprintf(out,
                 "\nthe same coefficients with 32-bit states and 64-bit sums (Q31 counts: %s)\n\n",
                 counts);
}

void print_program_wordlength(std::FILE* out, const WordLengthOptions& o,
                              const WordLengthResult& result, const std::string& written) {
    // The step counts in the heading come from the same options and constants as the runs: the
    // tail is what is left of the steps from tail_start on.
    std::fprintf(out,
                 "the design's real gains quantized to each coefficient word length, each "
                 "row's scale chosen\nfor the full range; over the last %d steps: offset, "
                 "the cart's mean position less the ideal\nloop's on the unquantized gains "
                 "(%f), and the position band; the reference margin over %d steps\n\n",
                 o.base.steps - tail_start(o.base.steps), result.ideal_mean, kScaleMarginSteps);
    std::fprintf(out, "%4s %-6s %10s %20s %10s %10s %11s %12s\n", "bits", "settle", "offset",
                 "position band", "band width", "reference", "state scale", "output scale");
    bool some_rows_wide = false;
    for (const WordLengthRow& r : result.rows) {
        std::fprintf(out, "%4d", r.bits);
        // A length that does not fit shows its reason in place of the figures and has no line in
        // the Q31 table further down.
        if (!r.fits) {
            std::fprintf(out, " %s\n", r.why.c_str());
            continue;
        }
        print_run(out, r.q15, result, false);
        print_margin_cell(out, r.reference);
        std::fprintf(out, " %11s %12s%s\n", state_scale_text(r.design.controller).c_str(),
                     output_scale_text(r.design.controller).c_str(),
                     r.rows_within_int32 ? "" : " *");
        // Remembered across the rows so that the note on the asterisk is printed once, and only
        // when some row bears one.
        some_rows_wide = some_rows_wide || !r.rows_within_int32;
    }
    if (some_rows_wide) {
        std::fprintf(out,
                     "* a row's sum could leave int32 at full scale: the study wraps it modulo "
                     "2^32; pend_study tables refuses it\n");
    }
    // rest_outputs gives the program's form exactly one output, so entry 0 exists here; the
    // printer for other forms has to allow for an empty list.
    const double tolerance = result.outputs[0].tolerance;
    if (result.fewest == kFewestBitsNone) {
        std::fprintf(out,
                     "\nno word length from %d down keeps the rest point within %g of the ideal "
                     "loop's\n",
                     o.hi, tolerance);
    } else {
        std::fprintf(out,
                     "\nfewest bits that keep the loop and its rest point within %g of the ideal "
                     "loop's: %d%s%s\n",
                     tolerance, result.fewest, written.empty() ? "" : ", written to ",
                     written.c_str());
    }
    print_wide_note(out, "the sensors, states and command");
    std::fprintf(out, "%4s %-6s %10s %20s %10s %14s\n", "bits", "settle", "offset", "position band",
                 "band width", "band Q15 / Q31");
    for (const WordLengthRow& r : result.rows) {
        if (!r.fits) {
            continue;
        }
        std::fprintf(out, "%4d", r.bits);
        print_run(out, r.q31, result, true);
        print_ratio_cell(out, r, result);
    }
}

// A figure of another form's tables: six significant digits, its outputs being of any scale.
std::string figure(double v) {
    // 1234567 becomes 1.23457e+06 and 0.25 stays 0.25, so large and small outputs take cells of
    // similar width.
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// The columns of each output the offsets are taken on: its offset, then its band (or its band's
// width, `fine`), each at least as wide as its heading.
std::vector<int> print_output_headings(std::FILE* out, const WordLengthResult& result, bool fine) {
    // Returns two widths for each output, the offset's at 2i and the band's at 2i + 1, for
    // print_any_run to line its cells up with. For an output named angle with `fine` set they are
    // 12 and 16, as "angle band width" outgrows the minimum of 12. Single widths are set to the
    // right and ranges to the left.
    std::vector<int> widths;
    for (const RestOutput& ro : result.outputs) {
        const std::string& name = ro.name;
        const std::string offset = name + " offset";
        const std::string band = name + (fine ? " band width" : " band");
        widths.push_back(std::max(12, static_cast<int>(offset.size())));
        std::fprintf(out, " %*s", widths.back(), offset.c_str());
        widths.push_back(std::max(fine ? 12 : 27, static_cast<int>(band.size())));
        std::fprintf(out, fine ? " %*s" : " %-*s", widths.back(), band.c_str());
    }
    return widths;
}

// A run's cells: kept or lost, then each output's offset and band (or width), "-" for an output
// with no rest point.
void print_any_run(std::FILE* out, const LongRun& r, const WordLengthResult& result,
                   const std::vector<int>& widths, bool fine) {
    // `widths` has to come from print_output_headings for the same result and the same `fine`, or
    // the cells part from their headings.
    std::fprintf(out, " %-6s", r.verdict.kept ? "kept" : "lost");
    for (std::size_t i = 0; i < result.outputs.size(); ++i) {
        const std::size_t c = result.outputs[i].output;
        const bool shown = settled_somewhere(r, c);
        const std::string band =
            fine ? figure(width_of(r, c)) : figure(r.band[c].min) + ".." + figure(r.band[c].max);
        // The string figure() returns lives until the fprintf call is over, so its c_str() stays
        // valid for the call.
        std::fprintf(out, " %*s", widths[2 * i],
                     shown ? figure(offset_of(r, result, i)).c_str() : "-");
        std::fprintf(out, fine ? " %*s" : " %-*s", widths[2 * i + 1], shown ? band.c_str() : "-");
    }
}

void print_any_wordlength(std::FILE* out, const WordLengthOptions& o,
                          const WordLengthResult& result, const std::string& written) {
    std::fprintf(out,
                 "the design's real gains quantized to each coefficient word length, each "
                 "row's scale chosen\nfor the full range; over the last %d steps, for each "
                 "judged output: offset, its mean less the ideal\nloop's on the unquantized gains, "
                 "and its band; the reference margin over %d steps\n",
                 o.base.steps - tail_start(o.base.steps), kScaleMarginSteps);
    if (result.outputs.empty()) {
        std::fprintf(out, "no output is judged: no offset\n");
    }
    for (const RestOutput& ro : result.outputs) {
        // rest less target is the ideal loop's own steady error. The rows' offsets are measured
        // from this rest and not from the target, so that error is not charged to the word length.
        const double rest = result.ideal.mean[ro.output];
        std::fprintf(out,
                     "%s: the ideal loop's rest %s (its target %s, less it %s), tolerance %g\n",
                     ro.name.c_str(), figure(rest).c_str(), figure(ro.target).c_str(),
                     figure(rest - ro.target).c_str(), ro.tolerance);
    }
    std::fprintf(out, "\n%4s %-6s", "bits", "settle");
    const std::vector<int> widths = print_output_headings(out, result, false);
    std::fprintf(out, " %10s %11s %12s\n", "reference", "state scale", "output scale");
    bool some_rows_wide = false;
    for (const WordLengthRow& r : result.rows) {
        std::fprintf(out, "%4d", r.bits);
        if (!r.fits) {
            std::fprintf(out, " %s\n", r.why.c_str());
            continue;
        }
        print_any_run(out, r.q15, result, widths, false);
        print_margin_cell(out, r.reference);
        std::fprintf(out, " %11s %12s%s\n", state_scale_text(r.design.controller).c_str(),
                     output_scale_text(r.design.controller).c_str(),
                     r.rows_within_int32 ? "" : " *");
        some_rows_wide = some_rows_wide || !r.rows_within_int32;
    }
    if (some_rows_wide) {
        std::fprintf(out,
                     "* a row's sum could leave int32 at full scale: the study wraps it modulo "
                     "2^32; pend_study tables refuses it\n");
    }
    if (result.fewest == kFewestBitsNone) {
        std::fprintf(out,
                     "\nno word length from %d down keeps the loop and every judged "
                     "output's rest point within its tolerance\n",
                     o.hi);
    } else {
        std::fprintf(out,
                     "\nfewest bits that keep the loop and every judged output's rest point "
                     "within its tolerance: %d%s%s\n",
                     result.fewest, written.empty() ? "" : ", written to ", written.c_str());
    }
    print_wide_note(out, "the sensors, states and commands");
    std::fprintf(out, "%4s %-6s", "bits", "settle");
    // The Q31 table has widths of its own, since its columns hold one band width where the first
    // table holds a range.
    const std::vector<int> fine = print_output_headings(out, result, true);
    std::fprintf(out, " %14s\n", "band Q15 / Q31");
    for (const WordLengthRow& r : result.rows) {
        if (!r.fits) {
            continue;
        }
        std::fprintf(out, "%4d", r.bits);
        print_any_run(out, r.q31, result, fine, true);
        print_ratio_cell(out, r, result);
    }
}

}  // namespace

void print_wordlength(std::FILE* out, const WordLengthOptions& o, const WordLengthResult& result,
                      const std::string& written) {
    std::fprintf(out, "wordlength of %s: ", variant_name(o.base.controller));
    print_scenario(out, o.base);
    // The form noted in the result picks the printer, because the list of outputs was made for
    // that form.
    if (result.program_form) {
        print_program_wordlength(out, o, result, written);
    } else {
        print_any_wordlength(out, o, result, written);
    }
}

namespace {

// A row's run: {"kept", "offset", "position_band", "band_width"}, the last three null where the
// tables show "-" (a run with no rest point or band).
void long_run_json(JsonWriter& w, const LongRun& r, const WordLengthResult& result) {
    // Each key below gets exactly one value on either branch, a figure or null, so a settled and
    // an unsettled run have the same keys.
    const bool shown = settled_somewhere(r, 1);
    w.begin_object();
    w.key("kept").boolean(r.verdict.kept);
    w.key("offset");
    shown ? w.number(offset_of(r, result)) : w.null();
    w.key("position_band");
    if (shown) {
        band_json(w, r.band[1]);
    } else {
        w.null();
    }
    w.key("band_width");
    shown ? w.number(width_of(r, 1)) : w.null();
    w.end_object();
}

// Another form's run: {"kept", "judged": {OUTPUT: {"offset", "from_target", "band",
// "band_width"}}}, an output's figures null where it has no rest point or band.
void any_run_json(JsonWriter& w, const LongRun& r, const WordLengthResult& result) {
    w.begin_object();
    w.key("kept").boolean(r.verdict.kept);
    w.key("judged").begin_object();
    for (std::size_t i = 0; i < result.outputs.size(); ++i) {
        const RestOutput& ro = result.outputs[i];
        // offset is taken from the ideal loop's rest and from_target from the judge's target: a
        // mean of 0.97, an ideal rest of 0.98 and a target of 1 give -0.01 and -0.03.
        const bool shown = settled_somewhere(r, ro.output);
        w.key(ro.name).begin_object();
        w.key("offset");
        shown ? w.number(offset_of(r, result, i)) : w.null();
        w.key("from_target");
        shown ? w.number(r.mean[ro.output] - ro.target) : w.null();
        w.key("band");
        if (shown) {
            band_json(w, r.band[ro.output]);
        } else {
            w.null();
        }
        w.key("band_width");
        shown ? w.number(width_of(r, ro.output)) : w.null();
        w.end_object();
    }
    w.end_object();
    w.end_object();
}

// Another form's outputs the offsets are taken on: {OUTPUT: {"ideal_rest", "target",
// "from_target", "tolerance"}}.
void judged_json(JsonWriter& w, const WordLengthResult& result) {
    w.key("judged").begin_object();
    for (const RestOutput& ro : result.outputs) {
        const double rest = result.ideal.mean[ro.output];
        w.key(ro.name).begin_object();
        w.key("ideal_rest").number(rest);
        w.key("target").number(ro.target);
        w.key("from_target").number(rest - ro.target);
        w.key("tolerance").number(ro.tolerance);
        w.end_object();
    }
    w.end_object();
}

}  // namespace

void print_wordlength_json(std::FILE* out, const DesignSource& design, const WordLengthOptions& o,
                           const WordLengthResult& result, const DesignSource& written) {
    // The form changes the layout twice: the program's has ideal_rest and tolerance at the top
    // level and flat runs, another form has both under "judged", keyed by output name.
    const bool form = result.program_form;
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("wordlength");
    loop_json(w, design, o.base, true);
    w.key("controller").string(variant_name(o.base.controller));
    scenario_json(w, o.base);
    w.key("longest").integer(o.hi);
    w.key("shortest").integer(o.lo);
    w.key("tail_steps").integer(o.base.steps - tail_start(o.base.steps));
    w.key("margin_steps").integer(kScaleMarginSteps);
    if (form) {
        w.key("ideal_rest").number(result.ideal_mean);
        w.key("tolerance").number(result.outputs[0].tolerance);
    } else {
        judged_json(w, result);
    }
    w.key("fewest_bits");
    // kFewestBitsNone is a mark for none, so it goes out as null and not as a word length of 0.
    result.fewest == kFewestBitsNone ? w.null() : w.integer(result.fewest);
    w.key("written");
    written_json(w, written);
    const auto run_json = [&](const LongRun& r) {
        if (form) {
            long_run_json(w, r, result);
        } else {
            any_run_json(w, r, result);
        }
    };
    w.key("rows").begin_array();
    for (const WordLengthRow& r : result.rows) {
        w.begin_object();
        w.key("bits").integer(r.bits);
        w.key("fits").boolean(r.fits);
        w.key("why");
        r.fits ? w.null() : w.string(r.why);
        if (r.fits) {
            scales_json(w, r.design.controller);
            w.key("rows_within_int32").boolean(r.rows_within_int32);
            w.key("q15");
            run_json(r.q15);
            w.key("reference_margin");
            margin_json(w, r.reference,
                        std::clamp(o.base.reference, -kReferenceLimit, kReferenceLimit),
                        kReferenceLimit);
            w.key("q31");
            run_json(r.q31);
            const std::optional<double> ratio = band_ratio(r, result);
            w.key("band_ratio");
            ratio ? w.number(*ratio) : w.null();
        } else {
            // The keys of the branch above as nulls, so that each row has the same set; a key
            // added there has to be added here.
            for (const char* key : {"state_scale", "output_scale", "rows_within_int32", "q15",
                                    "reference_margin", "q31", "band_ratio"}) {
                w.key(key).null();
            }
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
    w.finish();
}

void write_wordlength_data(std::FILE* out, const WordLengthResult& result) {
    // The outputs each counts' figures are given for: the program form's position, unnamed.
    std::vector<std::string> prefixes;
    std::vector<std::size_t> outputs;
    for (const RestOutput& ro : result.outputs) {
        prefixes.push_back(result.program_form ? "" : ro.name + "_");
        outputs.push_back(ro.output);
    }
    // A line has 2 + 2 x (1 + 4 x outputs) columns: 12 for the program's form with its one output
    // and 20 for two judged outputs. The loops over the heading and over the figures have to keep
    // the same order, as only position ties a number to its name.
    std::fprintf(out, "bits reference_margin");
    for (const char* counts : {"q15", "q31"}) {
        std::fprintf(out, " %s_kept", counts);
        for (const std::string& prefix : prefixes) {
            for (const char* figure : {"offset", "band_low", "band_high", "band_width"}) {
                std::fprintf(out, " %s_%s%s", counts, prefix.c_str(), figure);
            }
        }
    }
    std::fprintf(out, "\n");
    const double nan = std::nan("");
    // A length that does not fit still fills all its columns, because the columns are read by
    // position: kept is 0 and the rest are NaN.
    for (const WordLengthRow& r : result.rows) {
        std::fprintf(out, "%d %s", r.bits,
                     data_number(r.fits ? margin_or_nan(r.reference) : nan).c_str());
        for (const LongRun* run : {&r.q15, &r.q31}) {
            std::fprintf(out, " %d", r.fits && run->verdict.kept ? 1 : 0);
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                const std::size_t c = outputs[i];
                const bool shown = r.fits && settled_somewhere(*run, c);
                const Band& b = run->band[c];
                std::fprintf(out, " %s %s %s %s",
                             data_number(shown ? offset_of(*run, result, i) : nan).c_str(),
                             data_number(shown ? b.min : nan).c_str(),
                             data_number(shown ? b.max : nan).c_str(),
                             data_number(shown ? b.max - b.min : nan).c_str());
            }
        }
        std::fprintf(out, "\n");
    }
}

}  // namespace study
