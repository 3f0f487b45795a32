/*
 * Carries one design through realize, scale and wordlength, each step starting from the design the
 * last one gave, and ends with a bound check on the final tables. Each stage is measured by the
 * same closed-loop run on the caller's scenario, so its figures compare directly with those of the
 * stage before. A step that cannot give a design ends the chain early, and the result keeps the
 * stages reached so far with the step's name and reason. The printers read that result whether it
 * is done or not, while deploy_comment needs a finished one.
 */
#include "deploy.h"

#include <algorithm>
#include <memory>

#include "json.h"
#include "loop_json.h"
#include "margin.h"
#include "run.h"

namespace study {

namespace {

// The scenario on design d, run for `steps`: each step runs as its subcommand does by default.
Scenario with_design(const Scenario& base, const Design& d, std::int32_t steps) {
    // The reference, initial state and controller stay the caller's. The design is copied into the
    // scenario's own shared pointer, so it does not depend on how long d lives.
    Scenario s = base;
    s.design = std::make_shared<const Design>(d);
    s.steps = steps;
    return s;
}

// The bits shown are the design's own word length, not the one asked for. The caller's step count
// is replaced, so a short base run does not change the figures.
DeployStage stage_of(const Scenario& base, std::string step, std::string what, const Design& d) {
    return {std::move(step), std::move(what), d, d.word_length,
            figures_of(with_design(base, d, kScaleMarginSteps))};
}

// The result is taken by value and handed back, so the stages gathered so far survive and done
// stays false.
DeployResult failed(DeployResult r, const char* step, std::string why) {
    r.failed_step = step;
    r.why = std::move(why);
    return r;
}

}  // namespace

DeployResult deploy(const DeployOptions& o) {
    DeployResult r;
    const Design& given = design_of(o.base);
    // A 16-bit design with bits set to 12 is realized at 12 and searched from 12 down, while its
    // "given" stage still reads 16.
    const int bits = o.bits.value_or(given.word_length);
    r.stages.push_back(stage_of(o.base, "given", "as the design gives it", given));
    r.band_output = figures_output(o.base);

    // The basis that rounds least at the word length.
    RealizeOptions ro;
    ro.base = o.base;  // the program's own loop where no design is given, as realize runs it
    ro.base.steps = kScaleSettleSteps;
    ro.bits = bits;
    const RealizeResult realized = realize(ro);
    if (!realized.chosen) {
        return failed(std::move(r), "realize",
                      "no basis keeps the loop at " + std::to_string(bits) + "-bit coefficients");
    }
    // The index is optional and holds a row only after the check above; the reference stays good
    // because realized lives to the end of the function.
    const RealizeRow& chosen = realized.rows[*realized.chosen];
    // Both the stage and the scaling below take the design as written, so what is measured is also
    // what the next step reads.
    const Design realized_design = o.as_written(chosen.design);
    r.stages.push_back(stage_of(o.base, "realize",
                                std::string(basis_name(chosen.realization.basis)) + " basis",
                                realized_design));

    // Scaled within the converters: the state scaling and the rows' scales move, the sensor
    // ranges only where asked.
    ScaleOptions so;
    so.base = with_design(o.base, realized_design, kScaleMarginSteps);
    so.headroom = o.headroom;
    so.keep_ranges = o.keep_ranges;
    const Proposal p = propose(so);
    if (!p.fits) {
        return failed(std::move(r), "scale", p.why);
    }
    const Design scaled_design = o.as_written(p.design);
    // The text needs at most 23 characters before the number, 13 for %g and 13 for the suffix, so
    // it fits with room to spare.
    char scaled[96];
    std::snprintf(scaled, sizeof scaled, "scaled up to reference %g%s", p.up_to,
                  o.keep_ranges ? ", ranges kept" : "");
    DeployStage scaled_stage = stage_of(o.base, "scale", scaled, scaled_design);
    // The scaled design is measured before it is added: any reason against its use drops it, and
    // the failed result then ends at the realize stage.
    if (const std::string why = no_use(so.base, scaled_stage.figures); !why.empty()) {
        return failed(std::move(r), "scale", why);
    }
    r.stages.push_back(std::move(scaled_stage));

    // The fewest bits from the word length down that keep the rest point, and whose rows the
    // target's kernel takes.
    WordLengthOptions wo;
    wo.base = with_design(o.base, scaled_design, kScaleSettleSteps);
    wo.hi = bits;
    // Starting below the search's default lower end would put lo above hi. Lowering lo to bits
    // leaves a range of that single length.
    wo.lo = bits < wo.lo ? bits : wo.lo;
    wo.tolerance = o.tolerance;
    const WordLengthResult lengths = wordlength(wo);
    if (lengths.fewest == kFewestBitsNone) {
        return failed(std::move(r), "wordlength",
                      "no word length from " + std::to_string(bits) +
                          " down keeps the rest point within its tolerance");
    }
    // The rows run longest first: the first from the end is the shortest.
    const auto found =
        std::find_if(lengths.rows.rbegin(), lengths.rows.rend(), [&](const auto& row) {
            // The length taken can be longer than the fewest. With rows from 16 down to 10 and a
            // fewest of 12, rows 10 and 11 are passed over; if 12 has a sum outside int32, 13 is
            // tried next.
            return row.bits >= lengths.fewest && row.fits && row.rows_within_int32;
        });
    // The pointer looks into lengths.rows, so lengths must outlive its use below.
    const WordLengthRow* shortest = found == lengths.rows.rend() ? nullptr : &*found;
    if (shortest == nullptr) {
        return failed(std::move(r), "wordlength",
                      "no kept word length has every row's sum within int32");
    }
    r.stages.push_back(stage_of(o.base, "wordlength",
                                std::to_string(shortest->bits) + "-bit coefficients",
                                o.as_written(shortest->design)));

    // The target's tables (the kernel's compile-time bound, checked again on the final rows).
    const ControllerTables& t = r.stages.back().design.controller;
    // A negative index means no row can overflow. For scale, 65535 x 32768 = 2147450880 is within
    // int32 and 65536 x 32768 = 2147483648 is not. Moving r hands over the vector's storage whole,
    // so t still refers to the same stage while the row is named.
    if (const int row = row_that_may_overflow(t); row >= 0) {
        return failed(std::move(r), "tables",
                      row_name(t, static_cast<std::size_t>(row)) +
                          ": its sum of |entries| x 32768 could leave int32");
    }
    // Set only after the last check, so a done result holds exactly four stages: given, realize,
    // scale and wordlength.
    r.done = true;
    return r;
}

namespace {

// A loop lost at the start has no margin to show, so that case is tested before the value is read.
// Otherwise a value of 0.5 prints as "0.5000", or as "beyond 0.5" when the margin lies past it.
std::string margin_text(const MarginResult& m) {
    if (m.lost_at_start) {
        return "lost";
    }
    char text[32];
    std::snprintf(text, sizeof text, m.beyond ? "beyond %.4g" : "%.4f", m.value);
    return text;
}

}  // namespace

void print_deploy(std::FILE* out, const DeployOptions& o, const DeployResult& r,
                  const std::string& written) {
    const Design& d = design_of(o.base);
    std::fprintf(out,
                 "deploy: realize, scale%s, wordlength, tables; each step's design measured "
                 "in the closed loop\n(reference margin over %d steps; %s's offset from the "
                 "ideal loop and band over the last\ntenth of %d steps)\n\n",
                 o.keep_ranges ? " (sensor ranges kept)" : "", kScaleMarginSteps,
                 d.output_names[r.band_output].c_str(), kScaleSettleSteps);
    std::fprintf(out, "%-11s %-41s %5s %6s %10s %12s %12s\n", "step", "design", "bits", "kept",
                 "reference", "offset", "band width");
    // A failed result prints its stages too, so the table shows how far the design came before the
    // line that gives the reason.
    for (const DeployStage& s : r.stages) {
        const Figures& f = s.figures;
        std::fprintf(out, "%-11s %-41s %5d %6s %10s %12.4g %12.4g\n", s.step.c_str(),
                     s.what.c_str(), s.bits, f.kept ? "kept" : "lost",
                     margin_text(f.reference).c_str(), f.offset, f.position.max - f.position.min);
    }
    // Returning here keeps the list of written files out of a failed report, whatever folder was
    // passed.
    if (!r.done) {
        std::fprintf(out, "\n%s: %s; nothing written\n", r.failed_step.c_str(), r.why.c_str());
        return;
    }
    if (!written.empty()) {
        std::fprintf(out,
                     "\nwritten: %s/design.toml (every subcommand takes it) and "
                     "%s/controller_tables.h (make pil DESIGN=%s/design.toml runs it)\n",
                     written.c_str(), written.c_str(), written.c_str());
    }
}

void print_deploy_json(std::FILE* out, const DesignSource& design, const DeployOptions& o,
                       const DeployResult& r, const DesignSource& final_design,
                       const DesignSource& header) {
    const Design& d = design_of(o.base);
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("deploy");
    loop_json(w, design, o.base, true);
    scenario_json(w, o.base);
    w.key("keep_ranges").boolean(o.keep_ranges);
    w.key("headroom").number(o.headroom);
    w.key("margin_steps").integer(kScaleMarginSteps);
    w.key("band_output").string(d.output_names[r.band_output]);
    w.key("stages").begin_array();
    for (const DeployStage& s : r.stages) {
        w.begin_object();
        w.key("step").string(s.step);
        w.key("what").string(s.what);
        w.key("bits").integer(s.bits);
        scales_json(w, s.design.controller);
        // Ranges are written for each stage because scale may move them when keep_ranges is false.
        w.key("sensor_range").begin_array();
        for (std::size_t c = 0; c < s.design.plant.outputs; ++c) {
            w.number(s.design.sensor_range[c]);
        }
        w.end_array();
        w.key("kept").boolean(s.figures.kept);
        w.key("reference_margin");
        margin_json(w, s.figures.reference, o.base.reference, kReferenceLimit);
        w.key("offset").number(s.figures.offset);
        w.key("band");
        band_json(w, s.figures.position);
        w.end_object();
    }
    w.end_array();
    w.key("done").boolean(r.done);
    // Both keys are present either way, null on success, so a reader need not test for them.
    if (r.done) {
        w.key("failed_step").null();
        w.key("why").null();
    } else {
        w.key("failed_step").string(r.failed_step);
        w.key("why").string(r.why);
    }
    w.key("design_file");
    written_json(w, final_design);
    w.key("tables_file");
    written_json(w, header);
    w.end_object();
    w.finish();
}

// Call it only with a done result: stages 1 and 2 are then the basis and the scaling, and the last
// is the word length. A result that failed earlier may not have these entries.
std::string deploy_comment(const DeployResult& result) {
    return "The design as pend_study deploy takes it to the target: " + result.stages[1].what +
           ", " + result.stages[2].what + ", " + result.stages.back().what;
}

}  // namespace study
