// Processor-in-the-loop run: the program's closed loop with Controller on the emulated
// Cortex-M0, compared with the host build. With --design FILE, the loop is the design's, of any
// shape (its plant and conversions on the host, the firmware built with its tables, of its
// sizes), compared with the host's run of the same design. Writes the run's pend.txt into --out and
// prints the comparison. Exit status:
//   0  every count and byte agrees with the host build
//   1  the run completed and differs (the comparison shows where)
//   2  bad command line (one line on stderr: the option and the reason)
//   3  the target could not be run to its end (one line on stderr says why)
//   4  the run's pend.txt could not be written (one line says why; a folder that cannot take it
//      is found before the emulation)
// SIGINT, SIGTERM, SIGHUP, or any other catchable signal that ends a process but SIGABRT, stop
// the emulator and remove the pipes before pil_host ends by the signal; one ignored where
// pil_host was started stays ignored.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "design_file.h"
#include "numbers.h"
#include "pil.h"
#include "pil_design.h"

namespace {

constexpr const char* kName = "pil_host";

// The number of milliseconds of --timeout-ms, read by the study's rule for numbers and
// rewritten to its plain digits for CLI11 to convert.
const CLI::Validator kLimitMs(
    [](std::string& text) {
        std::int64_t ms = 0;
        if (std::string why = study::parse_integer_in(text, 1, 3600000, ms); !why.empty()) {
            return why;
        }
        text = std::to_string(ms);
        return std::string();
    },
    "");

// CLI11's refusal in the program's words: the option and what it takes.
std::string refusal(const CLI::App& app, const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        const std::vector<std::string> left = app.remaining();
        const auto option = std::find_if(left.begin(), left.end(), [](const std::string& a) {
            return a.size() > 1 && a[0] == '-';
        });
        if (option != left.end()) {
            return "unknown option " + option->substr(0, option->find('=')) + " (" + kName +
                   " --help lists them)";
        }
        return "unexpected argument '" + (left.empty() ? std::string() : left.front()) +
               "': takes options only";
    }
    std::string what = e.what();
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        return what.substr(0, what.find(' ')) + ": required";
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        if (const std::size_t end = what.find(" was given a disallowed flag override");
            end != std::string::npos) {
            return "--" + what.substr(0, end) + ": takes no value";  // CLI11 drops the dashes
        }
        const std::string name = what.substr(0, what.find(':'));
        if (what.find("At Most") != std::string::npos) {
            return name + ": given more than once";
        }
        const CLI::Option* o = app.get_option_no_throw(name);
        return o != nullptr ? name + ": needs a value, " + o->get_type_name() : what;
    }
    return what;  // a validator's: "--option: the reason"
}

int run_pil(int argc, char** argv) {
    CLI::App app{"Runs the closed loop with the controller on the emulated Cortex-M0", kName};
    app.set_version_flag("--version", std::string(kName) + " " + PEND_VERSION);
    std::string firmware;
    std::string qemu = "qemu-system-arm";
    std::string out = ".";
    std::string log;
    int limit_ms = static_cast<int>(pil::kDefaultLimit.count());
    std::optional<study::Design> design;
    bool check = false;
    app.add_option("--firmware", firmware, "the firmware ELF")->required()->type_name("FILE");
    // Read and checked as the options are parsed: a bad file is one line and status 2.
    app.add_option_function<std::string>(
           "--design", [](const std::string&) {},
           "the loop's design, a TOML file, the firmware built with its tables (default: the "
           "program's loop)")
        ->check(CLI::Validator(
            [&design](const std::string& path) {
                try {
                    design = pil::firmware_design(path);
                } catch (const study::DesignError& e) {
                    return std::string(e.what());
                }
                return std::string();
            },
            ""))
        ->type_name("FILE");
    app.add_flag("--check", check,
                 "check the options (the design is one the firmware computes) and end, running "
                 "nothing")
        ->disable_flag_override();
    app.add_option("--qemu", qemu, "the emulator (default qemu-system-arm)")->type_name("PROGRAM");
    app.add_option("--out", out, "folder for the run's pend.txt (default .)")->type_name("DIR");
    app.add_option("--instruction-log", log, "the emulator's log of every executed instruction")
        ->type_name("FILE");
    app.add_option("--timeout-ms", limit_ms,
                   "the longest wait, 1 to 3600000 ms, for the emulator's start-up, each step's "
                   "reply and its end (default " +
                       std::to_string(limit_ms) + ")")
        ->transform(kLimitMs)
        ->type_name("MS");
    app.footer("Numbers are decimal, with nothing around them: no spaces, no hexadecimal.");
    // -h (--help) and --version stand alone.
    if (const std::string why = study::alone_flag_refusal(
            std::vector<std::string>(argv + 1, argv + argc), {"-h", "--help", "--version"});
        !why.empty()) {
        std::fprintf(stderr, "pil: %s\n", why.c_str());
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            return app.exit(e);  // --help, --version
        }
        std::fprintf(stderr, "pil: %s\n", refusal(app, e).c_str());
        return 2;
    }
    if (check) {
        return 0;
    }
    // The run's file is checked before the run, which takes seconds of emulation.
    const std::string path = out + "/pend.txt";
    if (const std::string why = pil::check_writable(path); !why.empty()) {
        std::fprintf(stderr, "pil: %s\n", why.c_str());
        return 4;
    }
    pil::Run run;
    try {
        pil::EmulatedTarget target(qemu, firmware, log, std::chrono::milliseconds(limit_ms),
                                   design ? pil::reply_shape(*design) : pil::ReplyShape{});
        run = design ? pil::run_loop(target, *design) : pil::run_loop(target);
        target.finish();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pil: %s\n", e.what());
        return 3;
    }
    if (pil::termination_signal() != 0) {
        return 3;
    }
    if (const std::string why = pil::write_file(path, run.pend); !why.empty()) {
        std::fprintf(stderr, "pil: %s\n", why.c_str());
        return 4;
    }
    const pil::Run reference = design ? pil::host_run(*design) : pil::host_run();
    const pil::Comparison comparison = pil::compare(reference, run);
    pil::print(stdout, comparison, reference, run);
    return comparison.identical() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    pil::catch_termination_signals();
    int status = 3;
    try {
        status = run_pil(argc, argv);
    } catch (...) {
        std::fputs("pil: unexpected error\n", stderr);
    }
    if (pil::termination_signal() != 0) {
        pil::end_by_termination_signal();
    }
    return status;
}
