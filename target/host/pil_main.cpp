// Processor-in-the-loop run: the program's closed loop with Controller on the emulated
// Cortex-M0, compared with the host build. With --design FILE, the loop is the design's (its
// plant and conversions on the host, the firmware built with its tables), compared with the
// host's run of the same design. Writes the run's pend.txt into --out and prints the comparison.
// Exit status:
//   0  every count and byte agrees with the host build
//   1  the run completed and differs (the comparison shows where)
//   2  bad command line
//   3  the target could not be run to its end (one line on stderr says why)
//   4  the run's pend.txt could not be written (one line says why; a folder that cannot take it
//      is found before the emulation)
// SIGINT, SIGTERM, SIGHUP, or any other catchable signal that ends a process but SIGABRT, stop
// the emulator and remove the pipes before pil_host ends by the signal; one ignored where
// pil_host was started stays ignored.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "design_file.h"
#include "pil.h"
#include "pil_design.h"

namespace {

int run_pil(int argc, char** argv) {
    CLI::App app{"Runs the closed loop with the controller on the emulated Cortex-M0"};
    std::string firmware;
    std::string qemu = "qemu-system-arm";
    std::string out = ".";
    std::string log;
    int limit_ms = static_cast<int>(pil::kDefaultLimit.count());
    std::optional<study::Design> design;
    bool check = false;
    app.add_option("--firmware", firmware, "the firmware ELF")->required();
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
            "FILE"));
    app.add_flag("--check", check,
                 "check the options (the design is one the firmware computes) and end, running "
                 "nothing");
    app.add_option("--qemu", qemu, "the emulator (default qemu-system-arm)");
    app.add_option("--out", out, "folder for the run's pend.txt (default .)");
    app.add_option("--instruction-log", log, "the emulator's log of every executed instruction");
    app.add_option("--timeout-ms", limit_ms,
                   "the longest wait, 1 to 3600000 ms, for the emulator's start-up, each step's "
                   "reply and its end (default " +
                       std::to_string(limit_ms) + ")")
        ->check(CLI::Range(1, 3600000));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            return app.exit(e);  // --help
        }
        std::fprintf(stderr, "pil: %s\n", e.what());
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
        pil::EmulatedTarget target(qemu, firmware, log, std::chrono::milliseconds(limit_ms));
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
