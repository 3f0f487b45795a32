// pend_study report: the page to hand on about a loop, with its pictures and the JSON of every
// section's command, in a folder written whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli_common.h"
#include "json_read.h"
#include "numbers.h"
#include "progress.h"
#include "report_page.h"
#include "scale.h"

namespace study::cli {

namespace {

// "" when `dir` may be replaced by the report: absent, empty, or a report before (it holds a
// report.json); else why not.
std::string refused_report_folder(const std::string& dir) {
    // Checked first, because the later steps build the report for this path and move it there.
    if (dir.empty()) {
        return "--output: needs a folder";
    }
    struct stat st {};
    // Only a missing path counts as free to use. Any other failure, such as a parent that may not
    // be searched, is refused with the system's reason.
    if (::stat(dir.c_str(), &st) != 0) {
        return errno == ENOENT ? "" : "--output: " + dir + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return "--output: " + dir + ": not a folder";
    }
    // Protects a folder that is not a report: one holding only notes.txt is refused, an empty one
    // is accepted. Both calls return false on an error, so a folder about which neither can tell
    // anything is refused too.
    std::error_code error;
    if (!std::filesystem::is_empty(dir, error) &&
        !std::filesystem::exists(std::filesystem::path(dir) / "report.json", error)) {
        return "--output: " + dir + ": a folder that holds no report.json: not replaced";
    }
    return "";
}

// The text of a file, or why it cannot be read.
std::string read_file_text(const std::string& path, std::string& text) {
    // Binary mode keeps the bytes as they are, which matters because the text is later handed on
    // unchanged as JSON.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    // This catches a file that did not open. An empty file puts only s in a failed state, not in,
    // so it gives an empty text and no error here. EIO stands in when the library left errno at
    // zero.
    if (!in) {
        return std::strerror(errno != 0 ? errno : EIO);
    }
    text = s.str();
    return "";
}

// make pil's cycles per update from `path` (cycles.json), into the page's table and the JSON as
// it is, when make pil ran on this loop: the tables' JSON it leaves beside names the same
// design file's SHA-256 (the program's own loop leaves none). "" or why the file cannot be read.
std::string read_cycles(const std::string& path, const Options& o, ReportPageOptions& ro) {
    // No file is not an error: the page is made without measured cycles. A file that exists but
    // cannot be read or parsed is one, and its reason is returned.
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) {
        return "";  // not measured
    }
    std::string text;
    JsonValue cycles;
    if (std::string why = read_file_text(path, text); !why.empty()) {
        return why;
    }
    if (std::string why = parse_json(text, cycles); !why.empty()) {
        return why;
    }
    const JsonValue* builds = cycles.find("builds");
    if (builds == nullptr || builds->kind != JsonValue::Kind::array) {
        return "no \"builds\" array";
    }
    // Swaps the last part of the path: target/pil-work/cycles.json gives
    // target/pil-work/tables.json.
    const std::string beside = std::filesystem::path(path).replace_filename("tables.json");
    // The cycles are used in two cases: no tables.json and no design, or a tables.json whose
    // design hash equals this design's. Every other pairing returns quietly without them, so
    // figures from another loop do not reach the page.
    if (::access(beside.c_str(), F_OK) != 0) {
        if (o.design) {
            return "";  // make pil ran on the program's loop, not this design
        }
    } else {
        JsonValue tables;
        std::string tables_text;
        // Trouble with this file only means that the loops cannot be compared, so it drops the
        // cycles and does not stop the report.
        if (!o.design || !read_file_text(beside, tables_text).empty() ||
            !parse_json(tables_text, tables).empty()) {
            return "";  // another design's, or none to compare
        }
        const JsonValue* design = tables.find("design");
        // The null test lets a tables.json without a "design" object count as a mismatch.
        const JsonValue* sha256 = design != nullptr ? design->find("sha256") : nullptr;
        if (sha256 == nullptr || sha256->text != o.design_sha256) {
            return "";
        }
    }
    std::string table = "| multiplier | instructions | cycles per update |\n|---|---|---|\n";
    for (const JsonValue& b : builds->items) {
        const JsonValue* multiplier = b.find("multiplier");
        const JsonValue* instructions = b.find("instructions");
        const JsonValue* count = b.find("cycles");
        // A missing or non-numeric figure becomes "-", so a build without cycles still gets its
        // row.
        const auto number = [](const JsonValue* v) {
            return v != nullptr && v->kind == JsonValue::Kind::number ? shortest(v->number) : "-";
        };
        table += "| " + (multiplier != nullptr ? multiplier->text : "-") + " | " +
                 number(instructions) + " | " + number(count) + " |\n";
    }
    // Set together and last, so each early return above leaves the options with no cycles at all.
    ro.cycles_table = table;
    ro.cycles_json = text;
    return "";
}

struct ReportCommand {
    Options o;
    std::string cycles;
};

// Checks the options, computes the page, writes it into a temporary folder and moves that into
// place at the end. Until then this function writes nothing to the folder named by --output.
int report_command(const CLI::App* app, const ReportCommand& c) {
    const Options& o = c.o;
    if (const std::string refused = refused_report_folder(o.output); !refused.empty()) {
        return bad_input(refused);
    }
    ReportPageOptions ro;
    ro.base = scenario_of(o);
    ro.design_base = design_scenario_of(o);
    ro.source = design_source(o);
    ro.threads = o.threads;
    // The limit itself is allowed: by the range in the message, 10 and -10 pass and 10.5 does not.
    if (std::fabs(o.reference) > kScaleReferenceLimit) {
        return bad_input("--reference: " + shortest(o.reference) +
                         " is outside -10 to 10, the references the scaling sizes for");
    }
    if (o.design) {
        ro.design_option = {"--design", o.design_path};
    }
    // Only a typed reference is recorded as an option; an absent one leaves the pair at its
    // default.
    if (app->count("--reference") > 0) {
        ro.reference_option = {"--reference", shortest(o.reference)};
    }
    if (const std::string why = read_cycles(c.cycles, o, ro); !why.empty()) {
        return bad_input("--cycles: " + c.cycles + ": " + why);
    }

    // Declared before the outputs, so it is destroyed after them on every return path.
    TemporaryFolder folder;
    if (const std::string why = folder.make(o.output); !why.empty()) {
        return failed(why);
    }
    const std::string& temporary = folder.path();
    // The page is computed before its files are opened, because the number and names of the
    // pictures come from it.
    const ReportPage page = report_page(ro);
    Outputs outputs(o);
    std::FILE* markdown = nullptr;
    std::FILE* manifest = nullptr;
    // One handle per picture, sized once so that the elements handed to add do not move.
    std::vector<std::FILE*> pictures(page.pictures.size(), nullptr);
    bool opened = outputs.add("--output", temporary + "/report.md", markdown) &&
                  outputs.add("--output", temporary + "/report.json", manifest);
    // Stops at the first file that fails to open, and does not start if one of the two above
    // failed.
    for (std::size_t i = 0; opened && i < pictures.size(); ++i) {
        opened = outputs.add("--output", temporary + "/" + page.pictures[i].first, pictures[i]);
    }
    if (!opened || !outputs.add_results()) {
        return 2;
    }
    std::fputs(page.markdown.c_str(), markdown);
    // The same function writes report.json and the JSON results, so the two agree in content.
    print_report_json(manifest, ro, page);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        std::fputs(page.pictures[i].second.c_str(), pictures[i]);
    }
    const int status = outputs.finish(
        {[&](std::FILE* out) { std::fprintf(out, "%s/report.md\n", o.output.c_str()); },
         [&](std::FILE* out) { print_report_json(out, ro, page); }});
    // A report whose output failed is not installed, which leaves an earlier one in its place.
    if (status != 0) {
        return status;
    }
    // The last step on purpose: everything has been written by now, so what moves into place is a
    // whole report.
    if (const std::string why = folder.install(); !why.empty()) {
        return failed(why);
    }
    return 0;
}

}  // namespace

// Registers the options and returns the callback. app is captured as well, because report_command
// asks it whether --reference was typed.
Subcommand add_report(CLI::App& parent) {
    auto c = std::make_shared<ReportCommand>();
    Options& o = c->o;
    o.output = "report";
    o.threads = available_cores();
    CLI::App* app = parent.add_subcommand(
        "report",
        "One page to hand on about the loop: its sizes and arithmetic, the ideal loop, the "
        "realizations, the scaling, the word lengths, settle, margin, the map and the target, "
        "each section with the command that gives its figures; in a folder with SVG pictures "
        "and report.json");
    add_reference(app, o);
    add_design(app, o);
    add_threads(app, o);
    app->add_option("--cycles", c->cycles,
                    "make pil's cycles.json (target/pil-work/cycles.json), shown in the target's "
                    "section when it is there (default: not measured)")
        ->type_name("FILE");
    app->add_option("--output", o.output,
                    "the folder for report.md, report.json and the pictures, written whole: made "
                    "beside, then renamed into place (default report)")
        ->type_name("DIR");
    add_format(app, o);
    return {app, [app, c] { return report_command(app, *c); }};
}

}  // namespace study::cli
