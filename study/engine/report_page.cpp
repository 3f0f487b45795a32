/*
 * Runs the program's studies on one loop and gathers them into a Markdown page, with the command
 * and JSON of each section and SVG pictures held in memory. report_page() calls Builder's methods
 * in turn; each sets up a study, runs it, and hands add() a body and JSON made from the same
 * result. The calls' order is the sections' order, and settle_section() relies on members that
 * ideal_and_settle() fills. finish() writes the Markdown from the collected sections and moves the
 * page out, so it must come last. print_report_json() then writes the sections' commands and JSON.
 */
#include "report_page.h"

#include <cstdlib>
#include <functional>
#include <memory>

#include "float_rules.h"
#include "ideal_closed_loop.h"
#include "json.h"
#include "judge.h"
#include "map.h"
#include "margin.h"
#include "numbers.h"
#include "output_file.h"
#include "realize.h"
#include "run.h"
#include "scale.h"
#include "settle.h"
#include "svg_plot.h"
#include "tables.h"
#include "wordlength.h"

namespace study {

namespace {

// A number as the page shows its figures: the JSON's own form (the shortest that reads back),
// so a reader finds it there; "-" where the JSON has null.
std::string num(double v) {
    return std::isfinite(v) ? shortest(v) : "-";
}

// A number for reading alone: six significant digits.
std::string g6(double v) {
    // NaN and infinity both become a dash, so callers can pass NAN for a figure that a row does
    // not have.
    return std::isfinite(v) ? svg_number(v) : "-";
}

std::string yes_no(bool b) {
    return b ? "yes" : "no";
}

// Builds the heading and its rule side by side: headings a and b give "| a | b |" over
// "|---|---|". Nothing checks the rows, so a caller has to give each one a cell per heading, in
// the headings' order.
std::string table(const std::vector<std::string>& head,
                  const std::vector<std::vector<std::string>>& rows) {
    std::string t = "|";
    std::string rule = "|";
    for (const std::string& h : head) {
        t += " " + h + " |";
        rule += "---|";
    }
    t += "\n" + rule + "\n";
    for (const auto& row : rows) {
        t += "|";
        for (const std::string& cell : row) {
            t += " " + cell + " |";
        }
        t += "\n";
    }
    return t;
}

// The separator goes before a word only once some text is there, so a single word comes back bare
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words, const char* between = ", ") {
    std::string s;
    for (const std::string& w : words) {
        s += (s.empty() ? "" : between) + w;
    }
    return s;
}

// The names settle and run give the outputs: the program's in its form, else the design's.
std::string output_name(const Scenario& s, std::size_t c) {
    // The null test has to come first, since the second test dereferences the design.
    if (!s.design || has_program_form(*s.design)) {
        return plant_output::kNames[c];
    }
    return s.design->output_names[c];
}

// A margin search's figure as the page shows it: the largest value kept, "beyond L" when kept
// to the limit, "none" when lost at the start.
std::string margin_text(const MarginResult& r, double limit) {
    // A search that reached the limit still shows its value, with a note that the limit and not a
    // loss ended it. For a loop lost at the start the value is left out.
    if (r.beyond) {
        return num(r.value) + " (kept to the limit " + num(limit) + ")";
    }
    return r.lost_at_start ? "none (lost at the start)" : num(r.value);
}

// Collects the page while the sections are made. It keeps references to the options and to the
// design that design_of gives for them, so both must outlive it; report_page() uses it as a local
// within one call.
class Builder {
public:
    explicit Builder(const ReportPageOptions& o) : o_(o), d_(design_of(o.base)) {}

    // The section's command: pend_study NAME, the design's and reference's options, `extra`,
    // --format json.
    std::vector<std::string> command(const std::string& name, const std::vector<std::string>& extra,
                                     bool with_reference = true) const {
        // The list starts at the subcommand: finish() and print_report_json() put pend_study in
        // front. The words stay separate and unquoted here, and finish() quotes them for the page.
        // Only target() leaves the reference out.
        std::vector<std::string> c = {name};
        c.insert(c.end(), o_.design_option.begin(), o_.design_option.end());
        if (with_reference) {
            c.insert(c.end(), o_.reference_option.begin(), o_.reference_option.end());
        }
        c.insert(c.end(), extra.begin(), extra.end());
        c.insert(c.end(), {"--format", "json"});
        return c;
    }

    // Takes its strings by value and moves them in, so a caller that passes a member, as the
    // settle sections do, keeps its own copy. An empty json means the section has none, and
    // print_report_json() writes null for it.
    void add(std::string title, std::vector<std::string> command, std::string json,
             std::string body) {
        page_.sections.push_back(
            {std::move(title), std::move(command), std::move(json), std::move(body)});
    }

    // A picture beside the page and the line that shows it.
    std::string picture(const std::string& name, std::string svg, const std::string& what) {
        // Stores the picture as a side effect of building a body, so pictures are listed in the
        // order of these calls and not of the sections. The link uses the bare name, so the file
        // has to lie beside the page, and each name must be used once.
        page_.pictures.emplace_back(name, std::move(svg));
        return "![" + what + "](" + name + ")\n";
    }

    void loop();
    // Also leaves Settle's text, command and JSON in the members below, for settle_section() to
    // add later.
    void ideal_and_settle();
    void realizations();
    void scaling();
    void word_length();
    // Settle's own section, from the run the ideal loop's took.
    void settle_section() { add("Settle", settle_command_, settle_json_, settle_body_); }
    void margins();
    void maps();
    void target();
    // Moves page_ out, so it is called once, after the sections have been added.
    ReportPage finish();

private:
    const ReportPageOptions& o_;
    const Design& d_;
    ReportPage page_;
    std::string settle_body_;  // settle's section, after the ideal loop's, from one run
    std::vector<std::string> settle_command_;
    std::string settle_json_;
};

// Describes the design (sizes, names, scales, ranges, arithmetic, effects) and ends with the
// verdict of a single run. The text and the JSON use the same summary and the same changed
// scenario, so they agree on the step count.
void Builder::loop() {
    Scenario s = o_.base;
    // Replaces whatever step count the options carry. Builder has a member function called loop
    // too, but a name before :: is looked up only among namespaces, types and templates, so this
    // means the namespace.
    s.steps = loop::kSteps;
    const RunSummary summary = run_scenario(s, nullptr, nullptr, false);
    std::string b;
    // Tests the scenario's own pointer, because d_ refers to a design even when none was given.
    if (o_.base.design) {
        b += "Design `" + o_.source.file + "` (SHA-256 `" + o_.source.sha256 + "`)" +
             (o_.source.note.empty() ? "" : "; " + o_.source.note) + ".\n\n";
    } else {
        b += "The program's own loop (no design file).\n\n";
    }
    b += table({"plant states n", "drives m", "sensors p", "controller states k", "sample time (s)",
                "plant given"},
               {{std::to_string(d_.plant.states), std::to_string(d_.plant.inputs),
                 std::to_string(d_.plant.outputs), std::to_string(d_.controller.states),
                 num(d_.sample_time),
                 d_.cart_pole ? "cart-pole"
                              : (d_.continuous ? "continuous (zero-order hold)" : "discrete")}});
    b += "\nStates: " + joined(d_.state_names) + "; drives: " + joined(d_.input_names) +
         "; outputs: " + joined(d_.output_names) + ".\n\n";
    std::vector<std::string> scales;
    for (std::size_t i = 0; i < controller_rows(d_); ++i) {
        scales.push_back(row_name(d_.controller, i) + " " +
                         std::to_string(row_scale(d_.controller, i)));
    }
    std::vector<std::string> ranges;
    for (std::size_t c = 0; c < d_.plant.outputs; ++c) {
        ranges.push_back(d_.output_names[c] + " " + num(d_.sensor_range[c]));
    }
    b += table(
        {"word length", "overflow", "rounding", "controller run"},
        {{std::to_string(d_.word_length), d_.overflow == Overflow::saturate ? "saturate" : "wrap",
          d_.rounding == Rounding::nearest ? "nearest" : "floor", variant_name(s.controller)}});
    b += "\nRow scales: " + joined(scales) + ".\n\nSensor ranges: " + joined(ranges) + ".\n\n";
    // Lists only what departs from a plain loop: noise other than 0, a converter other than 16
    // bits, a delay other than 0, some disturbance. A 12-bit converter on an output named angle
    // gives "angle ADC 12 bits"; with nothing to list the line says "none".
    std::vector<std::string> effects;
    const Effects& fx = d_.effects;
    for (std::size_t c = 0; c < d_.plant.outputs; ++c) {
        if (fx.sensor_noise[c] != 0.0) {
            effects.push_back(d_.output_names[c] + " sensor noise " + num(fx.sensor_noise[c]));
        }
        if (fx.adc_bits[c] != 16) {
            effects.push_back(d_.output_names[c] + " ADC " + std::to_string(fx.adc_bits[c]) +
                              " bits");
        }
    }
    if (fx.delay != 0.0) {
        effects.push_back("drive delay " + num(fx.delay) + " samples");
    }
    if (fx.disturbance != DisturbanceKind::none) {
        effects.push_back("a disturbance on the drive from " + num(fx.disturbance_at) + " s");
    }
    b += "Effects: " + (effects.empty() ? std::string("none") : joined(effects)) + ".\n\n";
    // A lost run names its cause and, when the step is 0 or more, where it happened: "lost (cause,
    // step 412)". A negative step marks a loss that belongs to no single step and reads "at the
    // end".
    const Verdict& v = summary.verdict;
    b += "The run at reference " + num(s.reference) + " for " + std::to_string(s.steps) +
         " steps: " +
         (v.kept ? std::string("kept")
                 : std::string("lost (") + lost_by_name(v.by, v.pendulum) +
                       (v.step >= 0 ? ", step " + std::to_string(v.step) : ", at the end") + ")") +
         ".\n";
    add("The loop", command("run", {"--output", ""}),
        printed_text([&](std::FILE* f) { print_run_json(f, o_.source, s, summary); }), b);
}

// Runs settle once for two sections. The ideal loop's section is added here, with its poles and
// rest point worked out separately by ideal_rest; Settle's own is only prepared.
void Builder::ideal_and_settle() {
    SettleOptions so;
    so.base = o_.base;
    // The command shown for this section passes no step count, so the run has to use the command's
    // default for its figures to come out the same. The other studies below set their steps for
    // the same reason.
    so.base.steps = 10000;  // settle's default
    const std::vector<SettleRow> rows = settle(so);
    settle_command_ = command("settle", {});
    settle_json_ =
        printed_text([&](std::FILE* f) { print_settle_json(f, o_.source, so.base, rows); });

    const IdealRest rest = ideal_rest(d_, so.base.reference);
    std::vector<std::vector<std::string>> poles;
    // Starts false when there are no poles, since an empty list would otherwise pass as "all
    // inside". The comparison is strict: magnitudes 0.98 and 1.0 give "no".
    bool inside = !rest.poles.empty();
    for (const Eigenvalue& e : rest.poles) {
        poles.push_back({num(e.re), num(e.im), num(e.magnitude)});
        inside = inside && e.magnitude < 1.0;
    }
    std::string b = "The ideal (binary64) loop's closed-loop poles; all inside the unit circle: " +
                    yes_no(inside) + ".\n\n" + table({"re", "im", "magnitude"}, poles) + "\n";
    if (rest.rest_offset) {
        std::vector<std::string> offsets;
        // The offsets follow the order of the judged outputs and not the plant's: entry i belongs
        // to output judged[i].output, and its name is looked up through that.
        const std::vector<JudgedOutput> judged = judged_in_output_order(d_);
        for (std::size_t i = 0; i < judged.size(); ++i) {
            offsets.push_back(d_.output_names[judged[i].output] + " " +
                              num((*rest.rest_offset)[i]));
        }
        b += "Its rest point less the target at reference " + num(so.base.reference) + ": " +
             joined(offsets) + ".\n";
    } else {
        b += "Its rest point: none (I - the loop's map is singular).\n";
    }
    // Passes the members by copy, since settle_section() still needs them.
    add("The ideal loop", settle_command_, settle_json_, b);

    // Settle's bands, every output; the picture on the output scale and wordlength judge.
    const std::size_t shown = figures_output(so.base);
    // The number of outputs is read from the first row, so the empty case is handled apart to keep
    // front() off an empty vector.
    const std::size_t outputs = rows.empty() ? 0 : rows.front().outputs;
    std::vector<std::string> head = {"controller", "kept", "settled"};
    for (std::size_t c = 0; c < outputs; ++c) {
        head.push_back(output_name(so.base, c) + " band");
    }
    std::vector<std::vector<std::string>> cells;
    SvgSeries low{"min", {}, {}};
    SvgSeries high{"max", {}, {}};
    // The plot needs numbers on its x axis, so each controller stands at its row number and this
    // text becomes the key in the axis label: "0 name, 1 name".
    std::string index;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const SettleRow& row = rows[r];
        std::vector<std::string> line = {variant_name(row.variant), yes_no(row.verdict.kept),
                                         yes_no(row.settled)};
        for (std::size_t c = 0; c < outputs; ++c) {
            line.push_back(row.tail[c].finite ? g6(row.tail[c].min) + " .. " + g6(row.tail[c].max)
                                              : "not finite");
        }
        cells.push_back(line);
        const double x = static_cast<double>(r);
        low.x.push_back(x);
        high.x.push_back(x);
        // A row without a finite band puts NAN in both series and does not skip the point, so x
        // and y keep equal lengths and the later controllers keep their numbers.
        low.y.push_back(row.tail[shown].finite ? row.tail[shown].min : NAN);
        high.y.push_back(row.tail[shown].finite ? row.tail[shown].max : NAN);
        index += (r == 0 ? "" : ", ") + std::to_string(r) + " " + variant_name(row.variant);
    }
    const std::string name = output_name(so.base, shown);
    // The picture is stored while this text is built, so settle.svg comes before scale.svg in the
    // list of files although its section comes later on the page.
    settle_body_ = "The last tenth of " + std::to_string(so.base.steps) + " steps at reference " +
                   num(so.base.reference) + ": each output's band.\n\n" + table(head, cells) +
                   "\n" +
                   picture("settle.svg",
                           svg_line_plot({"settle: the " + name + " band over the tail",
                                          "controller (" + index + ")",
                                          name,
                                          {low, high}}),
                           "settle's bands");
}

// Starts from design_base, as scaling() and word_length() do, where the other sections start from
// base. Their commands carry the same design and reference options all the same.
void Builder::realizations() {
    RealizeOptions ro;
    ro.base = o_.design_base;
    ro.base.steps = 10000;  // realize's default
    const RealizeResult result = realize(ro);
    std::vector<std::vector<std::string>> rows;
    for (const RealizeRow& r : result.rows) {
        // The page's "made" asks for both steps, a basis that exists and gains that fit the word
        // length. When either failed, the loop was never run for the row, so its figures are
        // dashes and the last column gives the reason of the step that failed.
        const bool made = r.realization.made && r.fits;
        rows.push_back(
            {basis_name(r.realization.basis), yes_no(made), made ? std::to_string(r.nonzero) : "-",
             made ? yes_no(r.run.verdict.kept) : "-",
             made ? margin_text(r.reference, kReferenceLimit) : "-",
             made && r.lengths.fewest != kFewestBitsNone ? std::to_string(r.lengths.fewest) : "-",
             made                 ? ""
             : r.realization.made ? r.why
                                  : r.realization.why});
    }
    std::string b = "The controller in each state basis at " + std::to_string(result.bits) +
                    "-bit coefficients.\n\n" +
                    table({"basis", "made", "coefficients", "kept", "reference margin",
                           "fewest bits", "why not"},
                          rows) +
                    "\nChosen: " +
                    (result.chosen ? basis_name(result.rows[*result.chosen].realization.basis)
                                   : "none (no basis keeps the loop)") +
                    ".\n";
    add("Realizations", command("realize", {}),
        printed_text([&](std::FILE* f) { print_realize_json(f, o_.source, ro, result, {}); }), b);
}

// Compares each count's peak before and after the proposed scales, with the sweep and the bound
// beside them, and the reference margin on both sides.
void Builder::scaling() {
    ScaleOptions so;
    so.base = o_.design_base;
    so.base.steps = kScaleMarginSteps;
    // Has to agree with the --keep-ranges in the command below, or the command would not give the
    // section's figures.
    so.keep_ranges = true;
    const ScaleStudy st = scale_study(so);
    const std::vector<std::string> c = command("scale", {"--keep-ranges", "--output", ""});
    // Without a proposal there is nothing to tabulate or draw, so the section holds the reason
    // alone and its JSON is null in report.json. The return also keeps the code below from reading
    // an unset proposal.
    if (!st.why.empty()) {
        add("Scaling", c, "", "scale gives no proposal: " + st.why + "\n");
        return;
    }
    const Proposal& p = st.proposal;
    std::vector<std::vector<std::string>> rows;
    SvgSeries before{"before (the scenario's peak)", {}, {}};
    SvgSeries after{"after (the proposal's peak)", {}, {}};
    // One index runs through the scenario's, the sweep's and the proposal's peaks, which must list
    // the same counts in the same order. The bounds may be fewer: with 7 counts and 5 bounds, the
    // last two rows show a dash.
    for (std::size_t i = 0; i < st.in_scenario.channels.size(); ++i) {
        rows.push_back({st.in_scenario.channels[i], g6(st.in_scenario.count[i]),
                        g6(st.swept.count[i]), i < st.bounds.size() ? g6(st.bounds[i]) : "-",
                        g6(p.peaks.count[i])});
        before.x.push_back(static_cast<double>(i));
        before.y.push_back(st.in_scenario.count[i]);
        after.x.push_back(static_cast<double>(i));
        after.y.push_back(p.peaks.count[i]);
    }
    std::string b = "Sized for references up to " + num(p.up_to) + " with " + num(so.headroom) +
                    " bits of headroom, the sensor ranges kept; each count's peak before (in the "
                    "scenario, over the sweep, the worst-case bound) and after.\n\n" +
                    table({"count", "scenario", "sweep", "bound", "after"}, rows) + "\n";
    b += "Reference margin: " + margin_text(st.before.reference, kReferenceLimit) + " before, " +
         margin_text(st.after.reference, kReferenceLimit) + " after.\n\n";
    b += picture("scale.svg",
                 svg_line_plot({"scale --keep-ranges: each count's peak",
                                "count (" + joined(st.in_scenario.channels) + ")",
                                "|count|",
                                {before, after}}),
                 "the scaling");
    add("Scaling", c, printed_text([&](std::FILE* f) {
            print_scale_json(f, o_.source, so, p, st.in_scenario, st.swept, st.bounds, st.before,
                             st.after, {}, st.moved);
        }),
        b);
}

// Sweeps the coefficient word length and shows, for each, how far the rest point lies from the
// ideal loop's, in Q15 and in Q31 counts. The range is left at the defaults of WordLengthOptions,
// and the text reads it from there.
void Builder::word_length() {
    WordLengthOptions wo;
    wo.base = o_.design_base;
    wo.base.steps = 10000;  // wordlength's default
    const WordLengthResult result = wordlength(wo);
    std::vector<std::vector<std::string>> rows;
    SvgSeries q15{"Q15 counts", {}, {}};
    SvgSeries q31{"Q31 counts", {}, {}};
    // The offsets are named after the first output in the result; the test keeps front() off an
    // empty list.
    const std::string name = result.outputs.empty() ? "" : result.outputs.front().name;
    for (const WordLengthRow& r : result.rows) {
        // A word length the gains do not fit has no runs to read. NAN serves both uses: g6 turns
        // it into a dash in the table, and the plot's series keep a point for each word length.
        const double offset15 = r.fits ? offset_of(r.q15, result) : NAN;
        const double offset31 = r.fits ? offset_of(r.q31, result) : NAN;
        rows.push_back({std::to_string(r.bits), yes_no(r.fits),
                        r.fits ? yes_no(r.q15.verdict.kept) : "-", g6(offset15),
                        r.fits ? margin_text(r.reference, kReferenceLimit) : "-", g6(offset31)});
        q15.x.push_back(r.bits);
        q15.y.push_back(offset15);
        q31.x.push_back(r.bits);
        q31.y.push_back(offset31);
    }
    std::string b =
        "The design's real gains at each coefficient word length, " + std::to_string(wo.lo) +
        " to " + std::to_string(wo.hi) + " bits; the offset is the " + name +
        " rest point's from the ideal loop's. The fewest bits: " +
        (result.fewest == kFewestBitsNone ? std::string("none") : std::to_string(result.fewest)) +
        ".\n\n" +
        table({"bits", "fits", "kept", name + " offset", "reference margin", "Q31 offset"}, rows) +
        "\n" +
        picture("wordlength.svg",
                svg_line_plot({"wordlength: the " + name + " offset",
                               "coefficient bits",
                               name + " offset",
                               {q15, q31}}),
                "the word-length curve");
    add("Word length", command("wordlength", {}),
        printed_text([&](std::FILE* f) { print_wordlength_json(f, o_.source, wo, result, {}); }),
        b);
}

// Searches, for each controller, the largest reference and the largest initial value of one state
// that it still keeps. The state is the one MarginOptions selects by default, and its name goes
// into the headings and the plot's legend.
void Builder::margins() {
    MarginOptions mo;
    mo.base = o_.base;
    mo.base.steps = 2000;  // margin's default
    mo.threads = o_.threads;
    const std::vector<MarginRow> rows = margin(mo);
    const std::string state = d_.state_names[mo.state];
    // The limit depends on the state and the scenario, so the second search is labelled with its
    // own and not with kReferenceLimit.
    const double limit = state_quantity(mo.base, mo.state).limit;
    std::vector<std::vector<std::string>> cells;
    SvgSeries reference{"reference", {}, {}};
    SvgSeries initial{"initial " + state, {}, {}};
    std::string index;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const MarginRow& row = rows[r];
        // A cause of loss is shown only when the search ended between its two extremes. A loop
        // kept to the limit was not lost, and one lost at the start has no largest value for the
        // cause to go with.
        const auto by = [](const MarginResult& m) {
            return m.beyond || m.lost_at_start ? std::string("-") : lost_by_key(m.lost_by);
        };
        cells.push_back({variant_name(row.variant), margin_text(row.reference, kReferenceLimit),
                         by(row.reference), margin_text(row.angle, limit), by(row.angle)});
        // A loop lost at the start has no value to plot, while one kept to the limit is plotted at
        // the value the search reached.
        const auto value = [](const MarginResult& m) { return m.lost_at_start ? NAN : m.value; };
        reference.x.push_back(static_cast<double>(r));
        reference.y.push_back(value(row.reference));
        initial.x.push_back(static_cast<double>(r));
        initial.y.push_back(value(row.angle));
        index += (r == 0 ? "" : ", ") + std::to_string(r) + " " + variant_name(row.variant);
    }
    const std::string b = "The largest reference, and initial " + state +
                          ", each controller still keeps over " + std::to_string(mo.base.steps) +
                          " steps.\n\n" +
                          table({"controller", "reference kept up to", "lost by",
                                 "initial " + state + " kept up to", "lost by"},
                                cells) +
                          "\n" +
                          picture("margin.svg",
                                  svg_line_plot({"margin: the largest value kept",
                                                 "controller (" + index + ")",
                                                 "kept up to",
                                                 {reference, initial}}),
                                  "the margins");
    add("Margin", command("margin", {}),
        printed_text([&](std::FILE* f) { print_margin_json(f, o_.source, mo, rows); }), b);
}

// Maps which pairs of starting values each controller keeps, as a table of shares and one heat map
// per controller. The grid is passed both to the study and on the command line, so the command
// repeats the same map.
void Builder::maps() {
    MapOptions mo;
    mo.base = o_.base;
    mo.base.steps = 1000;  // map's default
    mo.grid = kReportMapGrid;
    mo.threads = o_.threads;
    std::vector<std::string> extra = {"--grid", std::to_string(kReportMapGrid), "--output", ""};
    // A design not of the program's shape: its first two states (or its one and the reference),
    // each from -1 to 1, given on the command line as map would choose them.
    if (o_.base.design && !has_program_shape(d_)) {
        // Fills the axis for the study and returns the words that ask for the same axis on the
        // command line, so the two are set in one place. A design with the single state x gives
        // "x:-1:1" for the first axis and "reference:-1:1" for the second.
        const auto axis = [&](std::size_t i, MapAxis& a) {
            a.from = -1.0;
            a.to = 1.0;
            if (i < d_.state_names.size()) {
                a.axis = Axis::state;
                a.state = i;
                // Points into the design's own string, so the design must not change or go away
                // while the axis is in use.
                a.name = d_.state_names[i].c_str();
                return d_.state_names[i] + ":-1:1";
            }
            a.axis = Axis::reference;
            return std::string("reference:-1:1");
        };
        extra.insert(extra.end(), {"--x", axis(0, mo.x), "--y", axis(1, mo.y)});
    }
    const MapResult result = map(mo);
    // Multiplies as double, so the square of the grid cannot overflow an int.
    const auto cells = static_cast<double>(result.grid) * result.grid;
    std::vector<std::vector<std::string>> rows;
    std::string pictures;
    for (std::size_t v = 0; v < result.variants.size(); ++v) {
        // Sums kept trials and not cells: each entry runs from 0 to result.trials. On a 3 x 3 grid
        // with 2 trials a cell, a sum of 9 is 100 * 9 / 9 / 2 = 50 percent.
        std::int64_t kept = 0;
        SvgHeatMap heat;
        heat.columns = result.grid;
        heat.rows = result.grid;
        // Each cell's value at its centre: the picture's cells span half a step beyond.
        const double dx = (result.x.to - result.x.from) / (result.grid - 1);
        const double dy = (result.y.to - result.y.from) / (result.grid - 1);
        // From -1 to 1 on a grid of 5 the step is 0.5, so the picture runs from -1.25 to 1.25. The
        // step divides by grid - 1, so the grid needs at least 2 points a side.
        heat.x_from = result.x.from - dx / 2.0;
        heat.x_to = result.x.to + dx / 2.0;
        heat.y_from = result.y.from - dy / 2.0;
        heat.y_to = result.y.to + dy / 2.0;
        for (const std::uint8_t k : result.kept[v]) {
            kept += k;
            heat.cells.push_back(static_cast<double>(k) / result.trials);
        }
        std::string file = std::string("map_") + variant_name(result.variants[v]) + ".svg";
        // A variant's name may hold a slash, which would make the file name a path into another
        // directory. The title keeps the name as it is.
        for (char& ch : file) {
            ch = ch == '/' ? '_' : ch;
        }
        heat.title = std::string("map: ") + variant_name(result.variants[v]);
        heat.x_label = axis_name(result.x);
        heat.y_label = axis_name(result.y);
        heat.legend = "kept";
        rows.push_back({variant_name(result.variants[v]), std::to_string(kept),
                        g6(100.0 * static_cast<double>(kept) / cells / result.trials)});
        pictures += picture(file, svg_heat_map(heat), heat.title);
    }
    const std::string b = std::to_string(result.grid) + " x " + std::to_string(result.grid) +
                          " cells (a coarse grid; map's own default is 201), " +
                          axis_name(result.x) + " from " + num(result.x.from) + " to " +
                          num(result.x.to) + ", " + axis_name(result.y) + " from " +
                          num(result.y.from) + " to " + num(result.y.to) + ", " +
                          std::to_string(mo.base.steps) + " steps a cell.\n\n" +
                          table({"controller", "kept cells", "kept %"}, rows) + "\n" + pictures;
    add("Map", command("map", extra),
        printed_text([&](std::FILE* f) { print_map_json(f, o_.source, mo, result); }), b);
}

// Shows how near each row's largest sum comes to the int32 range, then the cycle counts if there
// are any. A design whose tables are refused gets the reason instead, and its empty json becomes
// null in report.json.
void Builder::target() {
    std::string b;
    std::string json;
    const std::string why = refused_tables(d_);
    if (why.empty()) {
        std::vector<std::vector<std::string>> rows;
        for (std::size_t i = 0; i < controller_rows(d_); ++i) {
            const std::int64_t sum = largest_row_sum(d_.controller, i);
            // The share is taken in floating point: a sum of 1073741824 reads as 50%.
            rows.push_back({row_name(d_.controller, i), std::to_string(sum),
                            g6(100.0 * static_cast<double>(sum) / kInt32Max) + "%"});
        }
        b = "The controller's tables for the target (`pend_study tables` writes the header): "
            "each row's largest sum against int32.\n\n" +
            table({"row", "largest sum", "of int32"}, rows) + "\n";
        json = printed_text(
            [&](std::FILE* f) { print_tables_json(f, o_.source, o_.base.design, DesignSource{}); });
    } else {
        b = "`pend_study tables` refuses this design: --design: " + o_.source.file + ": " + why +
            "\n\n";
    }
    // Without measurements the text tells how to make them, and names the design file only when
    // one was given. Otherwise the caller's table goes in as it is.
    b += o_.cycles_table.empty()
             ? "Cycles per update on the target: not measured: run `make pil" +
                   std::string(o_.base.design ? " DESIGN=" + o_.source.file : "") +
                   "`, then the report with its cycles.json.\n"
             : "Cycles per update on the target, as make pil measured "
               "them:\n\n" +
                   o_.cycles_table;
    // The false leaves the reference out of the command: the tables depend on the design alone.
    add("The target", command("tables", {"--output", ""}, false), json, b);
}

// Writes the opening with the options as given, then each section under its title with the command
// that repeats it. m refers to the page's own string, so the text leaves with the page.
ReportPage Builder::finish() {
    std::string& m = page_.markdown;
    std::vector<std::string> given = o_.design_option;
    given.insert(given.end(), o_.reference_option.begin(), o_.reference_option.end());
    m = "# The loop's report\n\nMade by `pend_study report" +
        (given.empty() ? std::string() : " " + shell_words(given)) +
        "`. Each section names the command that gives its figures; with `--format json` it "
        "prints the JSON that report.json holds for the section.\n\n";
    for (const ReportSection& s : page_.sections) {
        m += "## " + s.title + "\n\n" + s.body + "\nReproduce: `pend_study " +
             shell_words(s.command) + "`\n\n";
    }
    // A member is not moved by a plain return, so std::move is what spares a copy of the sections
    // and pictures. What stays in page_ afterwards is not to be relied on.
    return std::move(page_);
}

}  // namespace

// Joins words into a line that a POSIX shell splits back into the same words. A word made only of
// letters, digits and the listed signs stays bare, and others go in single quotes.
std::string shell_words(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words) {
        // An empty word counts as not plain and comes out as '', since bare it would vanish from
        // the command.
        bool plain = !w.empty();
        for (const char c : w) {
            plain = plain &&
                    ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string("_./:=,+-").find(c) != std::string::npos);
        }
        std::string quoted = "'";
        for (const char c : w) {
            // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped
            // quote and opens them again: it's becomes 'it'\''s'. The closing quote is added where
            // the word is joined on.
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        s += (s.empty() ? "" : " ") + (plain ? w : quoted + "'");
    }
    return s;
}

ReportPage report_page(const ReportPageOptions& options) {
    Builder b(options);
    b.loop();
    b.ideal_and_settle();
    b.realizations();
    b.scaling();
    b.word_length();
    // Placed here so that Settle follows the word-length section on the page. Called before
    // ideal_and_settle(), it would add a section with an empty body, command and JSON.
    b.settle_section();
    b.margins();
    b.maps();
    b.target();
    return b.finish();
}

// Gives the page's figures for a program to read. The bodies are left out: a section is its title,
// its command and its JSON.
void print_report_json(std::FILE* out, const ReportPageOptions& options, const ReportPage& page) {
    JsonWriter w(out);
    w.begin_object();
    w.key("command").string("report");
    w.key("design");
    if (options.base.design) {
        w.begin_object();
        w.key("file").string(options.source.file);
        w.key("sha256").string(options.source.sha256);
        w.end_object();
    } else {
        w.null();
    }
    w.key("sections").begin_array();
    for (const ReportSection& s : page.sections) {
        w.begin_object();
        w.key("section").string(s.title);
        w.key("command").begin_array();
        // The command is an array of separate words, so no shell quoting is applied and a reader
        // can pass it on as an argument list.
        w.string("pend_study");
        for (const std::string& a : s.command) {
            w.string(a);
        }
        w.end_array();
        w.key("json");
        // The stored text is put in as a JSON value of its own and not as a quoted string, so it
        // has to be a complete document; a section without one gets null.
        s.json.empty() ? w.null() : w.document(s.json);
        w.end_object();
    }
    w.end_array();
    w.key("cycles");
    options.cycles_json.empty() ? w.null() : w.document(options.cycles_json);
    w.key("files").begin_array();
    w.string("report.md");
    w.string("report.json");
    // Only the names are written. The order is that of the picture() calls, after the two fixed
    // files.
    for (const auto& [name, bytes] : page.pictures) {
        w.string(name);
    }
    w.end_array();
    w.end_object();
    w.finish();
}

}  // namespace study
