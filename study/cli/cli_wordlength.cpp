// pend_study wordlength: the design's gains at each coefficient word length, and with Q31 counts.
#include <cstdint>
#include <cstdio>
#include <utility>

#include "cli_common.h"
#include "design_file.h"
#include "float_rules.h"
#include "numbers.h"
#include "scale.h"
#include "sha256.h"
#include "wordlength.h"

namespace study::cli {

namespace {

// "LO..HI", LO at most HI, both within 2..16.
std::string parse_bits(const std::string& text, int& lo, int& hi) {
    // Splits at the first pair of dots: "6..16" gives "6" and "16", while "6...16" leaves ".16" as
    // the upper part.
    const std::size_t dots = text.find("..");
    if (dots == std::string::npos) {
        return "not a range LO..HI: " + text;
    }
    // Both ends are read into locals, so lo and hi keep their old values whenever the text is
    // refused.
    std::int64_t a = 0;
    std::int64_t b = 0;
    // The pairs hold pointers, through which the loop fills a and b. The lower end is read first,
    // so its fault is the one reported when both are wrong.
    for (const auto& [part, value] :
         {std::pair(text.substr(0, dots), &a), std::pair(text.substr(dots + 2), &b)}) {
        std::string why = parse_integer_in(part, 2, 16, *value);
        // The reasons are told apart by their wording, so this test and the next depend on the
        // messages of parse_integer_in. They are replaced by ones that quote the whole range
        // instead of one end.
        if (why.starts_with("not an integer")) {
            return "not a range LO..HI: " + text;
        }
        // The numbers in this ending are the limits passed to parse_integer_in above; change them
        // together.
        if (why.ends_with(" is outside 2 to 16")) {
            return "word lengths must lie within 2..16: " + text;
        }
        if (!why.empty()) {
            return why;  // hexadecimal, spaces
        }
    }
    // Equal ends are accepted, so "8..8" studies one word length. "16..6" is refused with the hint
    // "6..16".
    if (a > b) {
        return text + " is reversed: LO comes first, as in " + std::to_string(b) + ".." +
               std::to_string(a);
    }
    // Both ends lie within 2..16 by now, so the narrowing to int keeps their values.
    lo = static_cast<int>(a);
    hi = static_cast<int>(b);
    return {};
}

}  // namespace

Subcommand add_wordlength(CLI::App& parent) {
    auto o = std::make_shared<Options>();
    o->steps = 10000;
    // Shared by the --bits validator, which fills lo and hi during parsing, and by the command,
    // which reads them later.
    auto wo = std::make_shared<WordLengthOptions>();
    CLI::App* app = parent.add_subcommand(
        "wordlength",
        "The design's real gains at each coefficient word length: offset, dither, margin; the "
        "fewest bits; the same with Q31 counts");
    add_reference(app, *o);
    add_initial(app, *o);
    add_steps(app, *o, o->steps);
    add_design(app, *o, true);
    // The option is bound to no variable: its validator both checks the text and stores the range.
    // A text returned from parse_bits makes CLI11 throw, which study_main reports as bad input.
    // Without --bits the range set in WordLengthOptions stands.
    app->add_option("--bits",
                    "the word lengths LO..HI, LO at most HI, both within 2..16 (default 6..16)")
        ->check(CLI::Validator(
            [wo](const std::string& text) { return parse_bits(text, wo->lo, wo->hi); }, ""))
        ->type_name("LO..HI");
    add_real(app, "--tolerance", wo->tolerance,
             "how far the cart's mean rest point may lie from the ideal loop's, above 0 (default "
             "0.01)",
             real_above(0.0));
    add_output(app, *o, "the design with the fewest bits (none by default)");
    add_data(app, *o, "each word length's figures, both tables");
    add_format(app, *o);
    return {app, [o, wo] {
                if (const std::string refused = refused_initial(*o); !refused.empty()) {
                    return bad_input(refused);
                }
                // Filled here and not when the options are declared, because the design and the
                // scenario are known only after parsing.
                wo->base = design_scenario_of(*o);
                Outputs outputs(*o);
                std::FILE* design_file = nullptr;
                std::FILE* data = nullptr;
                if (!outputs.add_output_and_data(design_file, data) || !outputs.add_results()) {
                    return 2;
                }
                const WordLengthResult result = wordlength(*wo);
                std::string written;
                DesignSource written_design;
                if (design_file != nullptr) {
                    // A missing answer is a failure only when a design file was asked for, since
                    // there is nothing to put in it. Without --output the result is still
                    // reported. This test also guards the row index below, which needs a real word
                    // length.
                    if (result.fewest == kFewestBitsNone) {
                        std::fprintf(stderr,
                                     "%s: no word length keeps the rest point: %s not written\n",
                                     kName, o->output.c_str());
                        return 1;
                    }
                    // The rows run from the longest word length down, so the index is the distance
                    // from hi: for 6..16 and a fewest of 9 it is row 7.
                    const WordLengthRow& row =
                        result.rows[static_cast<std::size_t>(wo->hi - result.fewest)];
                    const std::string about = "A design's real gains at " +
                                              std::to_string(result.fewest) +
                                              "-bit coefficients, by pend_study wordlength";
                    const std::string text = design_text(row.design, about);
                    std::fputs(text.c_str(), design_file);
                    // Left empty when no design was written, so that the text report can tell the
                    // two cases apart.
                    written = o->output;
                    written_design = {o->output, sha256_hex(text), ""};
                }
                if (data != nullptr) {
                    write_wordlength_data(data, result);
                }
                return outputs.finish({[&](std::FILE* out) {
                                           print_design_note(out, *o);
                                           print_wordlength(out, *wo, result, written);
                                       },
                                       [&](std::FILE* out) {
                                           print_wordlength_json(out, design_source(*o), *wo,
                                                                 result, written_design);
                                       }});
            }};
}

}  // namespace study::cli
