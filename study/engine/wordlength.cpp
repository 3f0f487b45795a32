#include "wordlength.h"

#include <algorithm>
#include <cmath>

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
    const Design& d = *s.design;
    switch (s.controller) {
        case Variant::wrap_nearest:
            return long_run(
                wide_loop<Overflow::wrap, Rounding::nearest>(d, s.reference, program_initial(s)),
                s);
        case Variant::saturate_floor:
            return long_run(
                wide_loop<Overflow::saturate, Rounding::floor>(d, s.reference, program_initial(s)),
                s);
        case Variant::saturate_nearest:
            return long_run(wide_loop<Overflow::saturate, Rounding::nearest>(d, s.reference,
                                                                             program_initial(s)),
                            s);
        case Variant::wrap_floor:
        case Variant::ideal:
            break;
    }
    return long_run(wide_loop<Overflow::wrap, Rounding::floor>(d, s.reference, program_initial(s)),
                    s);
}

bool keeps(const WordLengthRow& r, const WordLengthResult& result, double tolerance) {
    return r.fits && r.q15.verdict.kept && std::fabs(offset_of(r.q15, result)) <= tolerance;
}

}  // namespace

WordLengthResult wordlength(const WordLengthOptions& o) {
    const Design d = o.base.design ? *o.base.design : program_design();
    const RealGains gains = source_gains(d);
    WordLengthResult result;
    Scenario ideal = o.base;
    ideal.design = std::make_shared<const Design>(d);
    ideal.controller = Variant::ideal;
    result.ideal_mean =
        long_run(table_ideal_loop(d, gains, ideal.reference, program_initial(ideal)), ideal)
            .mean_position;
    bool all_keep = true;
    for (int bits = o.hi; bits >= o.lo; --bits) {
        WordLengthRow row;
        row.bits = bits;
        const Quantized q = quantize(gains, bits);
        row.fits = q.fits;
        row.why = q.why;
        if (q.fits) {
            row.design = d;
            row.design.controller = q.tables;
            row.design.given_gains.reset();
            row.design.word_length = bits;
            row.rows_within_int32 = row_that_may_overflow(q.tables) < 0;
            Scenario s = o.base;
            s.design = std::make_shared<const Design>(row.design);
            s.controller = variant_of(d);
            row.q15 = long_run(s);
            row.q31 = wide_run(s);
            s.steps = kScaleMarginSteps;
            row.reference = search_margin(s, true, false);  // above the reference, or lost
        }
        all_keep = all_keep && keeps(row, result, o.tolerance);
        if (all_keep) {
            result.fewest = bits;
        }
        result.rows.push_back(row);
    }
    return result;
}

namespace {

// Whether a run has a rest point and a band to show: a blown-up one has neither.
bool settled_somewhere(const LongRun& r) {
    return std::isfinite(r.mean_position) && r.position.min <= r.position.max;
}

// The reference margin found above the scenario's; NaN when lost at once or beyond the search.
double margin_or_nan(const MarginResult& r) {
    return r.lost_at_start || r.beyond ? std::nan("") : r.value;
}

// A row's run; its band width to three digits when `fine` (the Q31 counts' dither is tiny).
void print_run(std::FILE* out, const LongRun& r, const WordLengthResult& result, bool fine) {
    if (!settled_somewhere(r)) {
        std::fprintf(out, " %-6s %10s %20s %10s", "lost", "-", "-", "-");
        return;
    }
    char band[48];
    std::snprintf(band, sizeof band, "%f..%f", r.position.min, r.position.max);
    std::fprintf(out, fine ? " %-6s %10.6f %20s %10.3g" : " %-6s %10.6f %20s %10.6f",
                 r.verdict.kept ? "kept" : "lost", offset_of(r, result), band,
                 r.position.max - r.position.min);
}

}  // namespace

void print_wordlength(std::FILE* out, const WordLengthOptions& o, const WordLengthResult& result,
                      const std::string& written) {
    std::fprintf(out, "wordlength of %s: ", variant_name(o.base.controller));
    print_scenario(out, o.base);
    std::fprintf(out,
                 "the design's real gains quantized to each coefficient word length, each "
                 "equation's scale chosen\nfor the full range; over the last %d steps: offset, "
                 "the cart's mean position less the ideal\nloop's on the unquantized gains "
                 "(%f), and the position band; the reference margin over %d steps\n\n",
                 o.base.steps - tail_start(o.base.steps), result.ideal_mean, kScaleMarginSteps);
    std::fprintf(out, "%4s %-6s %10s %20s %10s %10s %11s %12s\n", "bits", "settle", "offset",
                 "position band", "band width", "reference", "state scale", "output scale");
    bool some_rows_wide = false;
    for (const WordLengthRow& r : result.rows) {
        std::fprintf(out, "%4d", r.bits);
        if (!r.fits) {
            std::fprintf(out, " %s\n", r.why.c_str());
            continue;
        }
        print_run(out, r.q15, result, false);
        if (r.reference.lost_at_start) {
            std::fprintf(out, " %10s", "lost");
        } else if (r.reference.beyond) {
            std::fprintf(out, " %10s", "beyond 10");
        } else {
            std::fprintf(out, " %10.4f", r.reference.value);
        }
        std::fprintf(out, " %11d %12d%s\n", r.design.controller.state_scale,
                     r.design.controller.output_scale, r.rows_within_int32 ? "" : " *");
        some_rows_wide = some_rows_wide || !r.rows_within_int32;
    }
    if (some_rows_wide) {
        std::fprintf(out,
                     "* a row's sum could leave int32 at full scale: the study wraps it modulo "
                     "2^32; pend_study tables refuses it\n");
    }
    if (result.fewest == kFewestBitsNone) {
        std::fprintf(out,
                     "\nno word length from %d down keeps the rest point within %g of the ideal "
                     "loop's\n",
                     o.hi, o.tolerance);
    } else {
        std::fprintf(out,
                     "\nfewest bits that keep the loop and its rest point within %g of the ideal "
                     "loop's: %d%s%s\n",
                     o.tolerance, result.fewest, written.empty() ? "" : ", written to ",
                     written.c_str());
    }
    std::fprintf(out,
                 "\nthe same coefficients with 32-bit states and 64-bit sums (Q31 counts: the "
                 "sensors, states and command)\n\n");
    std::fprintf(out, "%4s %-6s %10s %20s %10s %14s\n", "bits", "settle", "offset", "position band",
                 "band width", "band Q15 / Q31");
    for (const WordLengthRow& r : result.rows) {
        if (!r.fits) {
            continue;
        }
        std::fprintf(out, "%4d", r.bits);
        print_run(out, r.q31, result, true);
        const double w15 = r.q15.position.max - r.q15.position.min;
        const double w31 = r.q31.position.max - r.q31.position.min;
        if (w31 > 0.0) {
            std::fprintf(out, " %14.1f\n", w15 / w31);
        } else {
            std::fprintf(out, " %14s\n", w15 > 0.0 ? "no dither left" : "-");
        }
    }
}

namespace {

// A row's run: {"kept", "offset", "position_band", "band_width"}, the last three null where the
// tables show "-" (a run with no rest point or band).
void long_run_json(JsonWriter& w, const LongRun& r, const WordLengthResult& result) {
    const bool shown = settled_somewhere(r);
    w.begin_object();
    w.key("kept").boolean(r.verdict.kept);
    w.key("offset");
    shown ? w.number(offset_of(r, result)) : w.null();
    w.key("position_band");
    if (shown) {
        band_json(w, r.position);
    } else {
        w.null();
    }
    w.key("band_width");
    shown ? w.number(r.position.max - r.position.min) : w.null();
    w.end_object();
}

}  // namespace

void print_wordlength_json(std::FILE* out, const DesignSource& design, const WordLengthOptions& o,
                           const WordLengthResult& result, const DesignSource& written) {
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
    w.key("ideal_rest").number(result.ideal_mean);
    w.key("tolerance").number(o.tolerance);
    w.key("fewest_bits");
    result.fewest == kFewestBitsNone ? w.null() : w.integer(result.fewest);
    w.key("written");
    if (written.file.empty()) {
        w.null();
    } else {
        w.begin_object();
        w.key("file").string(written.file);
        w.key("sha256").string(written.sha256);
        w.end_object();
    }
    w.key("rows").begin_array();
    for (const WordLengthRow& r : result.rows) {
        w.begin_object();
        w.key("bits").integer(r.bits);
        w.key("fits").boolean(r.fits);
        w.key("why");
        r.fits ? w.null() : w.string(r.why);
        if (r.fits) {
            w.key("state_scale").integer(r.design.controller.state_scale);
            w.key("output_scale").integer(r.design.controller.output_scale);
            w.key("rows_within_int32").boolean(r.rows_within_int32);
            w.key("q15");
            long_run_json(w, r.q15, result);
            w.key("reference_margin");
            margin_json(w, r.reference,
                        std::clamp(o.base.reference, -kReferenceLimit, kReferenceLimit),
                        kReferenceLimit);
            w.key("q31");
            long_run_json(w, r.q31, result);
            const double w15 = r.q15.position.max - r.q15.position.min;
            const double w31 = r.q31.position.max - r.q31.position.min;
            w.key("band_ratio");
            w31 > 0.0 ? w.number(w15 / w31) : w.null();
        } else {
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
    std::fprintf(out, "bits reference_margin");
    for (const char* counts : {"q15", "q31"}) {
        for (const char* figure : {"kept", "offset", "band_low", "band_high", "band_width"}) {
            std::fprintf(out, " %s_%s", counts, figure);
        }
    }
    std::fprintf(out, "\n");
    const double nan = std::nan("");
    for (const WordLengthRow& r : result.rows) {
        std::fprintf(out, "%d %s", r.bits,
                     data_number(r.fits ? margin_or_nan(r.reference) : nan).c_str());
        for (const LongRun* run : {&r.q15, &r.q31}) {
            const bool shown = r.fits && settled_somewhere(*run);
            const Band& b = run->position;
            std::fprintf(out, " %d %s %s %s %s", r.fits && run->verdict.kept ? 1 : 0,
                         data_number(shown ? offset_of(*run, result) : nan).c_str(),
                         data_number(shown ? b.min : nan).c_str(),
                         data_number(shown ? b.max : nan).c_str(),
                         data_number(shown ? b.max - b.min : nan).c_str());
        }
        std::fprintf(out, "\n");
    }
}

}  // namespace study
