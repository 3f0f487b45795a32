#include "cli_common.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "design_file.h"
#include "float_rules.h"
#include "numbers.h"
#include "scale.h"
#include "sha256.h"

namespace study::cli {

// The validators' descriptions are left empty: each option names its own type (R, N, FILE) and
// its help states its limits. Each gives its reason in the program's words; CLI11 puts the
// option's name before it.
namespace {

// A number's text rewritten to its exact hexadecimal form, which CLI11's conversion (through a
// long double) reads back to the same double: the decimal text is rounded once, by parse_real.
std::string exact_text(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

CLI::Validator real_where(std::function<std::string(const std::string&, double)> refused) {
    return {[refused = std::move(refused)](std::string& text) {
                double v = 0.0;
                if (std::string why = parse_real(text, v); !why.empty()) {
                    return why;
                }
                if (std::string why = refused(text, v); !why.empty()) {
                    return why;
                }
                text = exact_text(v);
                return std::string();
            },
            ""};
}

}  // namespace

const CLI::Validator kReal = real_where([](const std::string&, double) { return std::string(); });

CLI::Validator real_in(double lo, double hi) {
    return real_where([lo, hi](const std::string& text, double v) {
        return v >= lo && v <= hi ? std::string()
                                  : text + " is outside " + shortest(lo) + " to " + shortest(hi);
    });
}

CLI::Validator real_above(double lo) {
    return real_where([lo](const std::string& text, double v) {
        return v > lo ? std::string() : text + " is not above " + shortest(lo);
    });
}

CLI::Validator decimal_in(std::int64_t lo, std::int64_t hi) {
    return {[lo, hi](std::string& text) {
                std::int64_t v = 0;
                if (std::string why = parse_integer_in(text, lo, hi, v); !why.empty()) {
                    return why;
                }
                text = std::to_string(v);
                return std::string();
            },
            ""};
}

CLI::Validator one_of(const std::vector<std::string>& choices) {
    std::string listed;
    for (const std::string& c : choices) {
        listed += (listed.empty() ? "" : ", ") + c;
    }
    return {[choices, listed](const std::string& text) {
                return std::find(choices.begin(), choices.end(), text) != choices.end()
                           ? std::string()
                           : text + " is not one of " + listed;
            },
            ""};
}

void add_reference(CLI::App* app, Options& o) {
    add_real(app, "--reference", o.reference, "the cart's reference position (default 0.9)");
}

namespace {

// "takes 4 numbers, A,P,W,V, separated by commas: TEXT", the program's words for a wrong count.
std::string program_initial_count(const std::string& text) {
    return "takes 4 numbers, A,P,W,V, separated by commas: " + text;
}

// The number of fields of --initial's text, or -1 when it ends with a comma (an empty field).
int initial_fields(const std::string& text) {
    std::stringstream in(text);
    int n = 0;
    for (std::string field; std::getline(in, field, ','); ++n) {
    }
    return text.empty() || text.back() == ',' ? -1 : n;
}

}  // namespace

void add_initial(CLI::App* app, Options& o) {
    // One value, split here, so that the help shows A,P,W,V and a wrong count says what it takes.
    app->add_option_function<std::string>(
           "--initial",
           [&o](const std::string& text) {
               o.initial_given = text;
               o.initial.clear();
               std::stringstream in(text);
               for (std::string field; std::getline(in, field, ',');) {
                   double v = 0.0;
                   static_cast<void>(parse_real(field, v));  // checked as parsed
                   o.initial.push_back(v);
               }
           },
           "the plant's initial state A,P,W,V: angle, position, angle rate, cart velocity "
           "(default 0,0,0,0); with --design, a value for each of its plant's states in the "
           "order of its states names (default its plant.initial)")
        ->check(CLI::Validator(
            [app](const std::string& text) {
                std::stringstream in(text);
                for (std::string field; std::getline(in, field, ',');) {
                    double v = 0.0;
                    if (std::string why = parse_real(field, v); !why.empty()) {
                        return why;
                    }
                }
                // The count a design takes is known once its file is read (refused_initial).
                const bool four = initial_fields(text) == 4;
                return four || app->count("--design") > 0 ? std::string()
                                                          : program_initial_count(text);
            },
            ""))
        ->type_name("A,P,W,V");
}

std::string refused_initial(const Options& o) {
    if (!o.initial_given || !o.design) {
        return {};  // the program's count is checked as the options are parsed
    }
    const std::string& text = *o.initial_given;
    const std::size_t n = o.design->plant.states;
    if (initial_fields(text) == static_cast<int>(n)) {
        return {};
    }
    if (has_program_shape(*o.design)) {
        return "--initial: " + program_initial_count(text);
    }
    std::string names;
    for (const std::string& name : o.design->state_names) {
        names += (names.empty() ? "" : ",") + name;
    }
    const std::string takes =
        n == 1 ? "1 number, " + names
               : std::to_string(n) + " numbers, " + names + ", separated by commas";
    return "--initial: " + o.design_path + " has " + std::to_string(n) + " plant states: takes " +
           takes + ": " + text;
}

void add_steps(CLI::App* app, Options& o, std::int32_t default_steps) {
    add_integer(
        app, "--steps", o.steps, 1, 10000000,
        "the number of steps, 1 to 10000000 (default " + std::to_string(default_steps) + ")");
}

void add_output(CLI::App* app, Options& o, const std::string& what) {
    app->add_option("--output", o.output, what + "; - is standard output, \"\" no file")
        ->type_name("FILE");
}

void add_data(CLI::App* app, Options& o, const std::string& what) {
    app->add_option("--data", o.data,
                    what +
                        ", as data for gnuplot; - is standard output (none by "
                        "default)")
        ->type_name("FILE");
}

void add_controller(CLI::App* app, Options& o) {
    app->add_option("--controller", o.controller, "fixed (default) or ideal")
        ->check(one_of({"fixed", "ideal"}))
        ->type_name("fixed|ideal");
    app->add_option("--overflow", o.overflow,
                    "what the fixed-point controller does beyond int16, in its rows and in its "
                    "sensor counts: wrap (default) or saturate")
        ->check(one_of({"wrap", "saturate"}))
        ->type_name("wrap|saturate")
        ->each([&o](const std::string&) { o.overflow_given = true; });
    app->add_option("--rounding", o.rounding,
                    "the fixed-point controller's shifts: floor (default) or nearest")
        ->check(one_of({"floor", "nearest"}))
        ->type_name("floor|nearest")
        ->each([&o](const std::string&) { o.rounding_given = true; });
}

void add_format(CLI::App* app, Options& o) {
    app->add_option("--format", o.format,
                    "what standard output gets: the table (default) or json, the same figures")
        ->check(one_of({"table", "json"}))
        ->type_name("table|json");
    app->add_option("--json", o.json,
                    "also write the results as JSON to FILE, - standard output (none by default)")
        ->type_name("FILE");
}

void add_threads(CLI::App* app, Options& o) {
    add_integer(
        app, "--threads", o.threads, 1, 1024,
        "worker threads, 1 to 1024 (default every core: " + std::to_string(o.threads) + ")");
}

void add_yes(CLI::App* app, Options& o) {
    app->add_flag("--yes", o.yes,
                  "run even when the work is estimated at over 10 minutes or 1 GiB of files "
                  "(off by default: such work is refused with the estimate)")
        ->disable_flag_override();
}

int over_limit(const Options& o, double seconds, double bytes, const std::string& what) {
    if (o.yes || (seconds <= kWorkLimitSeconds && bytes <= kWriteLimitBytes)) {
        return 0;
    }
    const char* limit = seconds > kWorkLimitSeconds ? "10 minutes" : "1 GiB";
    return bad_input(what + ", over the limit of " + limit + ": give --yes to run it");
}

void add_seed(CLI::App* app, Options& o) {
    add_integer(app, "--seed", o.seed, 0, INT64_MAX,
                "the seed of a design's noise (sensors.noise, a noise disturbance), 0 to "
                "2^63 - 1 (default 1)");
}

void add_design(CLI::App* app, Options& o, bool program_form_only) {
    app->add_option("--design", o.design_path,
                    "the loop's design, a TOML file; designs/program.toml is the program's own "
                    "loop, installed in " DESIGNS_INSTALL_DIR " (none by default)")
        ->check(CLI::Validator(
            [&o, program_form_only](const std::string& path) {
                try {
                    o.design = std::make_shared<const Design>(read_design(path));
                } catch (const DesignError& e) {
                    return std::string(e.what());
                }
                if (program_form_only && !has_program_form(*o.design)) {
                    return path + ": this subcommand takes designs of the program's shape (" +
                           shape_text(kProgramShape) +
                           ", sample time 0.01, sensors without reference weights); this one has " +
                           shape_text(o.design->shape());
                }
                std::string why;
                o.design_sha256 = file_sha256_hex(path, why);
                return why;
            },
            ""))
        ->type_name("FILE");
}

void print_design_note(std::FILE* out, const Options& o) {
    if (o.design) {
        for (const std::string& note :
             {quantization_note(*o.design), effects_note(*o.design, o.seed)}) {
            if (!note.empty()) {
                std::fprintf(out, "%s: %s\n", o.design_path.c_str(), note.c_str());
            }
        }
    }
}

DesignSource design_source(const Options& o) {
    if (!o.design) {
        return {};
    }
    return {o.design_path, o.design_sha256, quantization_note(*o.design)};
}

std::string refused_controller_option(const CLI::App* app, const Options& o) {
    if (o.controller != "ideal") {
        return {};
    }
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

// A design's own arithmetic unless the options name another.
Variant variant_of(const Options& o) {
    return chosen_variant(o.design.get(), o.controller == "ideal",
                          o.overflow_given ? o.overflow : std::string(),
                          o.rounding_given ? o.rounding : std::string());
}

// The subcommand given, once it is known.
std::string& subcommand_given() {
    static std::string name;
    return name;
}

// "WHERE: message", on one line.
void print_line(const std::string& where, const std::string& message) {
    std::string line = message;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::fprintf(stderr, "%s: %s\n", where.c_str(), line.c_str());
}

}  // namespace

Scenario scenario_of(const Options& o) {
    Scenario s;
    s.reference = o.reference;
    // A design's own start unless --initial gives one (its n states, refused_initial).
    if (o.design && !o.initial_given) {
        s.initial = o.design->initial;
    } else {
        for (std::size_t i = 0; i < o.initial.size() && i < s.initial.size(); ++i) {
            s.initial[i] = o.initial[i];
        }
    }
    s.steps = o.steps;
    s.controller = variant_of(o);
    s.design = o.design;
    s.seed = o.seed;
    return s;
}

Scenario design_scenario_of(const Options& o) {
    Scenario s = scenario_of(o);
    s.controller = variant_of(o.design ? *o.design : program_design());
    return s;
}

void name_subcommand(const std::string& name) {
    subcommand_given() = name;
}

int bad_input(const std::string& message) {
    const std::string& sub = subcommand_given();
    print_line(sub.empty() ? std::string(kName) : std::string(kName) + " " + sub, message);
    return 2;
}

int failed(const std::string& message) {
    print_line(kName, message);
    return 1;
}

bool Outputs::add_output_and_data(std::FILE*& output, std::FILE*& data) {
    data = nullptr;
    return add("--output", options_.output, output) && add("--data", options_.data, data);
}

bool Outputs::add(const std::string& option, const std::string& path, std::FILE*& f) {
    f = nullptr;
    if (path.empty()) {
        return true;
    }
    OutputFile file;
    if (const std::string why = file.open(path); !why.empty()) {
        bad_input(option + ": " + why);
        return false;
    }
    // "-", or the file standard output goes to.
    if (file.is_standard_output() && (standard_output_taken_ || options_.format == "json")) {
        bad_input(option + " " + path + ": standard output already carries " +
                  (standard_output_taken_ ? "another file" : "the JSON of --format json"));
        return false;
    }
    if (const std::string same = same_file_as(file); !same.empty()) {
        bad_input(option + ": " + path + " is the same file as " + same +
                  ": one of the two would be lost");
        return false;
    }
    standard_output_taken_ = standard_output_taken_ || file.is_standard_output();
    f = file.stream();
    files_.push_back(std::move(file));
    options_of_files_.push_back(option);
    return true;
}

std::string Outputs::same_file_as(const OutputFile& file) const {
    if (!file.replaces()) {
        return {};  // written in place, as a device: nothing of it is replaced
    }
    const FileIdentity identity(file.path());
    if (!options_.design_path.empty() && identity.same_file(FileIdentity(options_.design_path))) {
        return "--design " + options_.design_path;
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (files_[i].replaces() && identity.same_file(FileIdentity(files_[i].path()))) {
            return options_of_files_[i] + " " + files_[i].path();
        }
    }
    return {};
}

bool Outputs::add_results() {
    return add("--json", options_.json, json_);
}

int Outputs::finish(const Results& results) {
    if (json_ != nullptr) {
        results.json(json_);
    }
    for (OutputFile& f : files_) {
        if (const std::string why = f.close(); !why.empty()) {
            return failed(why);  // every temporary goes with files_
        }
    }
    if (options_.format == "json") {
        results.json(stdout);
    } else {
        results.table(standard_output_taken_ ? stderr : stdout);
    }
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return failed(std::string("writing standard output failed: ") +
                      std::strerror(errno != 0 ? errno : EIO));
    }
    if (const std::string why = commit_all(files_); !why.empty()) {
        return failed(why);
    }
    return 0;
}

int finish(int status) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return failed(std::string("writing standard output failed: ") +
                      std::strerror(errno != 0 ? errno : EIO));
    }
    return status;
}

int write_failed(const std::string& what) {
    return failed("writing " + what + " failed: " + std::strerror(errno != 0 ? errno : EIO));
}

bool progress_wanted() {
    return ::isatty(::fileno(stderr)) != 0;
}

}  // namespace study::cli
