/*
 * Turns the parsed command line of a subcommand into a Scenario and handles its files and exit
 * statuses. The add functions bind CLI11 options to fields of one Options object, which must
 * outlive parsing because CLI11 writes through those references. Validators refuse bad text during
 * the parse, and reading the design file is itself such a check. Afterwards scenario_of copies the
 * fields, and the output helpers turn failures into status 2 for a file that cannot be created and
 * 1 for a failed write.
 */
#include "cli_common.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "design_file.h"
#include "float_rules.h"

namespace study::cli {

// A CLI11 validator returns an empty string to accept. The isfinite test is needed because text
// such as inf or nan can convert to a double.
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

// default_steps only appears in the help text. The value used without the option is whatever
// o.steps holds, so the caller keeps the two equal.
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
    // The callback records that the option was typed, because the string alone cannot tell an
    // explicit "wrap" from the default, and variant_of treats them differently when a design is
    // given.
    app->add_option("--overflow", o.overflow,
                    "what the fixed-point controller does beyond int16, in its rows and in its "
                    "sensor counts: wrap (default) or saturate")
        ->check(CLI::IsMember({"wrap", "saturate"}))
        ->each([&o](const std::string&) { o.overflow_given = true; });
    app->add_option("--rounding", o.rounding,
                    "the fixed-point controller's shifts: floor (default) or nearest")
        ->check(CLI::IsMember({"floor", "nearest"}))
        ->each([&o](const std::string&) { o.rounding_given = true; });
}

void add_design(CLI::App* app, Options& o) {
    app->add_option("--design", o.design_path,
                    "the loop's design, a TOML file; designs/program.toml is the program's own "
                    "loop (none by default)")
        ->check(CLI::Validator(
            [&o](const std::string& path) {
                try {
                    // The check stores its result: a design that reads well lands in o.design, so
                    // no later step opens the file again.
                    o.design = std::make_shared<const Design>(read_design(path));
                } catch (const DesignError& e) {
                    // Returning the text makes CLI11 report a refused option. Exceptions of types
                    // other than DesignError pass through this check.
                    return std::string(e.what());
                }
                return std::string();
            },
            "FILE"));
}

void print_design_note(std::FILE* out, const Options& o) {
    if (o.design) {
        const std::string note = quantization_note(*o.design);
        if (!note.empty()) {
            std::fprintf(out, "%s: %s\n", o.design_path.c_str(), note.c_str());
        }
    }
}

std::string refused_controller_option(const CLI::App* app, const Options& o) {
    if (o.controller != "ideal") {
        return {};
    }
    // Counts occurrences instead of comparing values, so "--controller ideal --overflow wrap" is
    // refused too, although wrap is the default.
    for (const char* name : {"--overflow", "--rounding"}) {
        if (app->count(name) > 0) {
            return std::string(name) +
                   ": applies to the fixed-point controller only, not to "
                   "--controller ideal";
        }
    }
    return {};
}

namespace {

// Overflow and rounding are settled separately. With a design that says saturate and nearest,
// giving only "--overflow wrap" yields wrap_nearest: the option replaces one setting and the
// design keeps the other.
Variant variant_of(const Options& o) {
    if (o.controller == "ideal") {
        return Variant::ideal;
    }
    // A design's own arithmetic unless the options name another.
    const bool nearest = o.design && !o.rounding_given ? o.design->rounding == Rounding::nearest
                                                       : o.rounding == "nearest";
    const bool saturate = o.design && !o.overflow_given ? o.design->overflow == Overflow::saturate
                                                        : o.overflow == "saturate";
    if (saturate) {
        return nearest ? Variant::saturate_nearest : Variant::saturate_floor;
    }
    return nearest ? Variant::wrap_nearest : Variant::wrap_floor;
}

}  // namespace

Scenario scenario_of(const Options& o) {
    Scenario s;
    s.reference = o.reference;
    // The loop runs over the scenario's array, so o.initial must hold at least as many values; the
    // --initial option insists on exactly four.
    for (std::size_t i = 0; i < s.initial.size(); ++i) {
        s.initial[i] = o.initial[i];
    }
    s.steps = o.steps;
    s.controller = variant_of(o);
    s.design = o.design;
    return s;
}

// CLI11's messages name the option and the reason; keep them on one line.
int bad_input(const std::string& message) {
    std::string line = message;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::fprintf(stderr, "%s: %s\n", kName, line.c_str());
    return 2;
}

std::FILE* open_output(const std::string& path) {
    // Mode "wb" empties an existing file at once, so refusals that should leave an old file intact
    // must come before this call.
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
    // Both tests are needed: the flush reports what was still buffered, while ferror remembers an
    // earlier write that failed even if this flush succeeds. Either failure replaces the given
    // status with 1.
    const bool flushed = std::fflush(stdout) == 0;
    return flushed && std::ferror(stdout) == 0 ? status : write_failed("standard output");
}

bool progress_wanted() {
    return ::isatty(::fileno(stderr)) != 0;
}

}  // namespace study::cli
