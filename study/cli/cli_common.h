// The command line of pend_study, shared by its subcommands: the options they have in common,
// the controller choice, the output files and the exit statuses.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loop_json.h"
#include "output_file.h"
#include "scenario.h"

namespace study::cli {

inline constexpr const char* kName = "pend_study";

// The options a subcommand may take, with the program's values as defaults.
struct Options {
    double reference = loop::kReference;
    std::vector<double> initial = {0.0, 0.0, 0.0, 0.0};
    std::int32_t steps = loop::kSteps;
    std::string controller = "fixed";
    std::string overflow = "wrap";
    std::string rounding = "floor";
    std::string output;
    std::string data;  // --data FILE: the figures as data for gnuplot
    std::string format = "table";
    std::string json;  // --json FILE: the results as JSON, beside the table
    unsigned threads = 1;
    int grid = 201;
    bool yes = false;    // run work over the limits without asking
    std::string counts;  // run --counts FILE
    // --design: the file, and the design read from it while the options are parsed (null
    // without the option: the program's loop).
    std::optional<std::string> initial_given;  // --initial as given
    std::string design_path;
    std::shared_ptr<const Design> design;
    std::string design_sha256;  // of the file's bytes, read with the design
    bool overflow_given = false;
    bool rounding_given = false;
    std::uint64_t seed = 1;  // --seed: the noise streams of a design with seeded effects
};

// The validators of numbers and choices, each refusing in the program's words ("--headroom: 16
// is outside 0 to 15"). A number is read by the rule of numbers.h, never by CLI11's own.
//
// A finite number (see parse_real), rewritten to a text that CLI11 converts to that double
// exactly: use it with ->transform(), as add_real does.
extern const CLI::Validator kReal;
// The same, within [lo, hi], or above lo.
[[nodiscard]] CLI::Validator real_in(double lo, double hi);
[[nodiscard]] CLI::Validator real_above(double lo);
// A decimal integer within [lo, hi] (see parse_integer_in), rewritten to its plain digits for
// CLI11 to convert: use it with ->transform(), as add_integer does.
[[nodiscard]] CLI::Validator decimal_in(std::int64_t lo, std::int64_t hi);
// One of `choices`, as typed.
[[nodiscard]] CLI::Validator one_of(const std::vector<std::string>& choices);

void add_reference(CLI::App* app, Options& o);
// --initial: the program's four states, or with --design a value for each of the design's plant
// states, in its order. Each value is checked as parsed; the program's count too, a design's
// count once the design is read: a subcommand that takes --initial calls refused_initial first.
void add_initial(CLI::App* app, Options& o);
// "--initial: ..." when its count is not the design's number of states, else empty.
[[nodiscard]] std::string refused_initial(const Options& o);
void add_steps(CLI::App* app, Options& o, std::int32_t default_steps);
void add_output(CLI::App* app, Options& o, const std::string& what);
// --data FILE: `what`, as data for gnuplot; - is standard output, none by default.
void add_data(CLI::App* app, Options& o, const std::string& what);
void add_controller(CLI::App* app, Options& o);
// --format table|json and --json FILE.
void add_format(CLI::App* app, Options& o);
// --threads N, 1 to 1024, every core by default.
void add_threads(CLI::App* app, Options& o);
// --seed S (0 to 2^63 - 1, default 1): the noise of a design's seeded effects, the same bits on
// every CPU and thread count.
void add_seed(CLI::App* app, Options& o);
// --yes: work over the limits below runs without asking.
void add_yes(CLI::App* app, Options& o);

// The limits past which a subcommand asks for --yes: ten minutes of work at the rate measured
// here, or 1 GiB of files.
inline constexpr double kWorkLimitSeconds = 600.0;
inline constexpr double kWriteLimitBytes = 1024.0 * 1024.0 * 1024.0;
// 0 when the estimated work is within the limits (or --yes is given); else 2, with the message
// "WHAT, over the limit of ...: give --yes to run it" printed. `what` says what the estimate is.
int over_limit(const Options& o, double seconds, double bytes, const std::string& what);

// A number option read as decimal by `validator` (kReal, real_in, real_above), shown as R.
inline CLI::Option* add_real(CLI::App* app, const std::string& name, double& target,
                             const std::string& help, const CLI::Validator& validator = kReal) {
    return app->add_option(name, target, help)->transform(validator)->type_name("R");
}
// An integer option read as decimal (see parse_integer), within [lo, hi], shown as N.
template <class T>
CLI::Option* add_integer(CLI::App* app, const std::string& name, T& target, std::int64_t lo,
                         std::int64_t hi, const std::string& help) {
    return app->add_option(name, target, help)->transform(decimal_in(lo, hi))->type_name("N");
}
// --design FILE: the loop's design, read and checked as the options are parsed, so a bad file
// is refused (one line: the file, the line, the key, the reason) before anything is written.
// With program_form_only, a design not of the program's form (shape, sample time, unweighted
// sensors) is refused: the subcommand reads its tables in the program's shape.
void add_design(CLI::App* app, Options& o, bool program_form_only = false);
// A design given as real gains: one line on `out` saying how it was quantized; a design with
// effects: one line naming them and the seed.
void print_design_note(std::FILE* out, const Options& o);
// The design as the JSON results name it: the file as given, its digest and that note.
[[nodiscard]] DesignSource design_source(const Options& o);

// The controller choice, made once: the ideal controller has no overflow and no rounding, so
// either option given with it is refused (the message, or empty when the choice is sound).
[[nodiscard]] std::string refused_controller_option(const CLI::App* app, const Options& o);
[[nodiscard]] Scenario scenario_of(const Options& o);
// The same on the design's own arithmetic (the program's without --design): what scale and
// wordlength study.
[[nodiscard]] Scenario design_scenario_of(const Options& o);

// The subcommand given, which bad_input names from then on.
void name_subcommand(const std::string& name);
// One line on stderr, "pend_study SUBCOMMAND: message" ("pend_study: message" before a
// subcommand is named), and the status of bad input, 2.
int bad_input(const std::string& message);
// One line on stderr, "pend_study: message", and the status of a failed write, 1.
int failed(const std::string& message);
// "pend_study: writing WHAT failed: why" on stderr (why from errno), and the status of a failed
// write, 1.
int write_failed(const std::string& what);
// The status once the tables are printed: 1, with a message, when standard output could not be
// written.
int finish(int status);
// Whether the progress line is wanted: standard error is a terminal.
[[nodiscard]] bool progress_wanted();

// What a subcommand prints when it is done: its table, and the same figures as JSON.
struct Results {
    std::function<void(std::FILE*)> table;
    std::function<void(std::FILE*)> json;
};

// The files of one subcommand, opened before any work so that a path that cannot be created
// stops the run with nothing done, and made final only once everything is written: each file
// is closed, the results are printed, standard output is flushed, and only then are the files
// renamed over their targets, all of them or none (commit_all). Standard output carries one
// thing: a file given as "-", or the JSON of --format json, or the table; the table goes to
// standard error when a file took standard output. A file to be replaced that is the same
// file as --design, or as another output, is refused: one of the two would be lost.
class Outputs {
public:
    explicit Outputs(const Options& o) : options_(o) {}

    // Opens the file of `option` at `path` ("" is no file: f stays null; "-" standard output).
    // False, with the message printed, when it cannot be created, standard output is already
    // taken, or it is the same file as --design or as an output added before.
    [[nodiscard]] bool add(const std::string& option, const std::string& path, std::FILE*& f);
    // --output and --data, as add opens each.
    [[nodiscard]] bool add_output_and_data(std::FILE*& output, std::FILE*& data);
    // Opens every output the format options ask for (--json FILE). False as add.
    [[nodiscard]] bool add_results();
    // After the work: the status, 0, or 1 with a message (every file then left as it was).
    [[nodiscard]] int finish(const Results& results);

private:
    // The option and path of an output added before, or --design, that is the same file as
    // `file`; empty when there is none.
    [[nodiscard]] std::string same_file_as(const OutputFile& file) const;

    const Options& options_;
    std::vector<OutputFile> files_;
    std::vector<std::string> options_of_files_;  // the option that named each of files_
    std::FILE* json_ = nullptr;
    bool standard_output_taken_ = false;
};

// A subcommand: its CLI11 app and what it does once parsed, giving the exit status.
struct Subcommand {
    CLI::App* app = nullptr;
    std::function<int()> execute;
};
Subcommand add_run(CLI::App& parent);
Subcommand add_settle(CLI::App& parent);
Subcommand add_margin(CLI::App& parent);
Subcommand add_map(CLI::App& parent);
Subcommand add_scale(CLI::App& parent);
Subcommand add_wordlength(CLI::App& parent);
Subcommand add_tables(CLI::App& parent);
Subcommand add_linearize(CLI::App& parent);
Subcommand add_realize(CLI::App& parent);
Subcommand add_deploy(CLI::App& parent);
Subcommand add_report(CLI::App& parent);

}  // namespace study::cli
