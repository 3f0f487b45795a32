#include "study_cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "study.h"

namespace study {

namespace {

constexpr const char* kName = "pend_study";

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
};

const CLI::Validator kFinite(
    [](const std::string& text) {
        double v = 0.0;
        if (!CLI::detail::lexical_cast(text, v)) {
            return std::string("not a number: ") + text;
        }
        return std::isfinite(v) ? std::string() : std::string("not a finite number: ") + text;
    },
    "FINITE");

const CLI::Validator kInteger(
    [](const std::string& text) {
        long long v = 0;
        return CLI::detail::lexical_cast(text, v) ? std::string()
                                                  : std::string("not an integer: ") + text;
    },
    "INTEGER");

void add_reference(CLI::App* app, Options& o) {
    app->add_option("--reference", o.reference, "the cart's reference position (default 0.9)")
        ->check(kFinite);
}

void add_initial(CLI::App* app, Options& o) {
    app->add_option("--initial", o.initial,
                    "the plant's initial state A,P,W,V: angle, position, angle rate, cart "
                    "velocity (default 0,0,0,0)")
        ->delimiter(',')
        ->expected(4)
        ->check(kFinite);
}

void add_steps(CLI::App* app, Options& o, std::int32_t default_steps) {
    app->add_option(
           "--steps", o.steps,
           "the number of steps, 1 to 10000000 (default " + std::to_string(default_steps) + ")")
        ->check(kInteger)
        ->check(CLI::Range(1, 10000000));
}

void add_output(CLI::App* app, Options& o, const std::string& what) {
    app->add_option("--output", o.output, what);
}

void add_controller(CLI::App* app, Options& o) {
    app->add_option("--controller", o.controller, "fixed (default) or ideal")
        ->check(CLI::IsMember({"fixed", "ideal"}));
    app->add_option("--overflow", o.overflow,
                    "the fixed-point controller's overflow: wrap (default) or saturate")
        ->check(CLI::IsMember({"wrap", "saturate"}));
    app->add_option("--rounding", o.rounding,
                    "the fixed-point controller's shifts: floor (default) or nearest")
        ->check(CLI::IsMember({"floor", "nearest"}));
}

Scenario scenario_of(const Options& o) {
    Scenario s;
    s.reference = o.reference;
    for (std::size_t i = 0; i < s.initial.size(); ++i) {
        s.initial[i] = o.initial[i];
    }
    s.steps = o.steps;
    s.controller = o.controller == "ideal" ? ControllerKind::ideal : ControllerKind::fixed;
    s.overflow = o.overflow == "saturate" ? Overflow::saturate : Overflow::wrap;
    s.rounding = o.rounding == "nearest" ? Rounding::nearest : Rounding::floor;
    return s;
}

// One line: CLI11's messages name the option and the reason; keep them on one line.
int bad_input(const std::string& message) {
    std::string line = message;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::fprintf(stderr, "%s: %s\n", kName, line.c_str());
    return 2;
}

// The output file, opened before any work so a path that cannot be created stops the run with
// nothing done; null with the message printed when it cannot be created.
std::FILE* open_output(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        bad_input("--output: cannot create " + path + ": " + std::strerror(errno));
    }
    return f;
}

int write_failed(const std::string& what) {
    std::fprintf(stderr, "%s: writing %s failed\n", kName, what.c_str());
    return 1;
}

int close_output(std::FILE* f, const std::string& path) {
    return loop::close_history(f) != 0 ? write_failed(path) : 0;
}

// Standard output is checked once everything is on it: any write that failed gives 1.
int finish(int status) {
    const bool flushed = std::fflush(stdout) == 0;
    return flushed && std::ferror(stdout) == 0 ? status : write_failed("standard output");
}

}  // namespace

int study_main(int argc, char** argv) {
    CLI::App app{
        "The study of the fixed-point loop: does it settle, how far is it from losing "
        "the pendulum, and what saturation or rounding to nearest would change.",
        kName};
    app.require_subcommand(1);
    Options run_o;
    Options settle_o;
    Options margin_o;
    Options map_o;
    settle_o.steps = 10000;
    margin_o.steps = 2000;
    map_o.steps = 1000;
    run_o.output = "pend_run.txt";
    map_o.output = "pend_map.dat";
    map_o.threads = available_cores();

    CLI::App* run = app.add_subcommand(
        "run",
        "One scenario: writes its time history in the form of pend.txt and prints a summary");
    add_reference(run, run_o);
    add_initial(run, run_o);
    add_steps(run, run_o, loop::kSteps);
    add_controller(run, run_o);
    add_output(run, run_o, "the time history (default pend_run.txt)");

    CLI::App* settle_cmd = app.add_subcommand(
        "settle", "The long run of every controller: bands, offset, dither and limit cycle");
    add_reference(settle_cmd, settle_o);
    add_initial(settle_cmd, settle_o);
    add_steps(settle_cmd, settle_o, 10000);
    add_output(settle_cmd, settle_o, "the last tenth of every run, side by side (none by default)");

    CLI::App* margin_cmd = app.add_subcommand(
        "margin", "The largest reference and initial angle still kept, for every controller");
    add_reference(margin_cmd, margin_o);
    add_initial(margin_cmd, margin_o);
    add_steps(margin_cmd, margin_o, 2000);
    add_output(margin_cmd, margin_o,
               "the peak angle count against the reference, every controller (none by default)");

    CLI::App* map_cmd = app.add_subcommand(
        "map", "Kept or lost over a grid of initial angle against initial angle rate");
    add_reference(map_cmd, map_o);
    add_steps(map_cmd, map_o, 1000);
    map_cmd->add_option("--grid", map_o.grid, "cells per side, 2 to 4001 (default 201)")
        ->check(kInteger)
        ->check(CLI::Range(2, 4001));
    map_cmd
        ->add_option(
            "--threads", map_o.threads,
            "worker threads, 1 to 1024 (default every core: " + std::to_string(map_o.threads) + ")")
        ->check(kInteger)
        ->check(CLI::Range(1, 1024));
    add_output(map_cmd, map_o, "the kept/lost grid (default pend_map.dat)");

    // A first word that is neither an option nor a subcommand is named as such.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string word = argv[1];
        if (word != "run" && word != "settle" && word != "margin" && word != "map") {
            return bad_input("unknown subcommand '" + word + "': one of run, settle, margin, map");
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            (void)app.exit(e);  // --help, on std::cout
            return std::cout.flush() ? finish(0) : write_failed("standard output");
        }
        return bad_input(e.what());
    }

    const bool terminal = ::isatty(::fileno(stderr)) != 0;
    if (run->parsed()) {
        const Scenario s = scenario_of(run_o);
        std::FILE* history = open_output(run_o.output);
        if (history == nullptr) {
            return 2;
        }
        const RunSummary summary = run_scenario(s, history);
        if (close_output(history, run_o.output) != 0) {
            return 1;
        }
        print_run(stdout, s, summary);
        return finish(0);
    }
    if (settle_cmd->parsed()) {
        SettleOptions o;
        o.base = scenario_of(settle_o);
        o.progress = terminal;
        if (!settle_o.output.empty() && (o.tail = open_output(settle_o.output)) == nullptr) {
            return 2;
        }
        const std::vector<SettleRow> rows = settle(o);
        if (o.tail != nullptr && close_output(o.tail, settle_o.output) != 0) {
            return 1;
        }
        print_settle(stdout, o.base, rows);
        return finish(0);
    }
    if (margin_cmd->parsed()) {
        MarginOptions o;
        o.base = scenario_of(margin_o);
        o.progress = terminal;
        if (!margin_o.output.empty() && (o.sweep = open_output(margin_o.output)) == nullptr) {
            return 2;
        }
        const std::vector<MarginRow> rows = margin(o);
        if (o.sweep != nullptr && close_output(o.sweep, margin_o.output) != 0) {
            return 1;
        }
        print_margin(stdout, o.base, rows);
        return finish(0);
    }
    MapOptions o;
    o.base = scenario_of(map_o);
    o.grid = map_o.grid;
    o.threads = map_o.threads;
    o.progress = terminal;
    std::FILE* out = open_output(map_o.output);
    if (out == nullptr) {
        return 2;
    }
    const MapResult result = map(o);
    write_map(out, result);
    if (close_output(out, map_o.output) != 0) {
        return 1;
    }
    print_map(stdout, o, result);
    return finish(0);
}

}  // namespace study
