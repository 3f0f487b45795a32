// The page to hand on about a loop (pend_study report): its sizes and arithmetic, the ideal
// loop's poles and rest point, the realizations, the scaling, the word-length curve, settle's
// bands, the margins, the map and the target, each section made by the engine functions of the
// subcommand it names, with the command that gives the same figures and that command's JSON;
// the pictures as SVG.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "loop_json.h"
#include "scenario.h"

namespace study {

// The map's grid on the page: coarse, so the whole report takes seconds.
inline constexpr int kReportMapGrid = 41;

struct ReportPageOptions {
    // As scenario_of gives them: the design (null: the program's), the reference, the initial
    // state and seed, the controller run, settle, margin and map use; design_base the same on the
    // design's own arithmetic, which scale, wordlength and realize study. Each section sets the
    // steps its subcommand runs by default.
    Scenario base;
    Scenario design_base;
    DesignSource source;  // the design as every result names it
    // The options the sections' commands repeat, as given: --design FILE (every one) and
    // --reference R (every one but tables, which has none); empty when not given.
    std::vector<std::string> design_option;
    std::vector<std::string> reference_option;
    unsigned threads = 1;
    // make pil's cycles per update, as the page shows them: "" when not measured.
    std::string cycles_table;
    std::string cycles_json;  // the file's JSON, as it is, for report.json; "" when not measured
};

struct ReportSection {
    std::string title;
    std::vector<std::string> command;  // pend_study's arguments, --format json last
    std::string json;                  // what the command prints; "" when it gives none
    std::string body;                  // the page's text of the section
};

struct ReportPage {
    std::vector<ReportSection> sections;
    std::vector<std::pair<std::string, std::string>> pictures;  // each file's name and bytes
    std::string markdown;                                       // report.md
};

[[nodiscard]] ReportPage report_page(const ReportPageOptions& options);

// report.json: the design, every section's title, command (as arguments, "pend_study" first)
// and the JSON that command prints, and the files written.
void print_report_json(std::FILE* out, const ReportPageOptions& options, const ReportPage& page);

// A command as a shell takes it: words outside [A-Za-z0-9_./:=,+-] in single quotes.
[[nodiscard]] std::string shell_words(const std::vector<std::string>& words);

}  // namespace study
