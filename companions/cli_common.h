// The command line of pend_study, shared by its subcommands: the options they have in common,
// the controller choice, the output files and the exit statuses.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
    unsigned threads = 1;
    int grid = 201;
    // --design: the file, and the design read from it while the options are parsed (null
    // without the option: the program's loop).
    std::string design_path;
    std::shared_ptr<const Design> design;
    bool overflow_given = false;
    bool rounding_given = false;
};

extern const CLI::Validator kFinite;
extern const CLI::Validator kInteger;

void add_reference(CLI::App* app, Options& o);
void add_initial(CLI::App* app, Options& o);
void add_steps(CLI::App* app, Options& o, std::int32_t default_steps);
void add_output(CLI::App* app, Options& o, const std::string& what);
void add_controller(CLI::App* app, Options& o);
// --design FILE: the loop's design, read and checked as the options are parsed, so a bad file
// is refused (one line: the file, the line, the key, the reason) before anything is written.
void add_design(CLI::App* app, Options& o);
// A design given as real gains: one line on `out` saying how it was quantized.
void print_design_note(std::FILE* out, const Options& o);

// The controller choice, made once: the ideal controller has no overflow and no rounding, so
// either option given with it is refused (the message, or empty when the choice is sound).
[[nodiscard]] std::string refused_controller_option(const CLI::App* app, const Options& o);
[[nodiscard]] Scenario scenario_of(const Options& o);

// One line on stderr, "pend_study: message", and the status of bad input, 2.
int bad_input(const std::string& message);
// The output file, opened before any work so a path that cannot be created stops the run with
// nothing done; null with the message printed when it cannot be created.
[[nodiscard]] std::FILE* open_output(const std::string& path);
// "pend_study: writing WHAT failed" on stderr, and the status of a failed write, 1.
int write_failed(const std::string& what);
// Closes an output: 0, or 1 with a message when writing it failed.
int close_output(std::FILE* f, const std::string& path);
// The status once the tables are printed: 1 when standard output could not be written.
int finish(int status);
// Whether the progress line is wanted: standard error is a terminal.
[[nodiscard]] bool progress_wanted();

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

}  // namespace study::cli
