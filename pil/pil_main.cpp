// Processor-in-the-loop run: the program's closed loop with Controller on the emulated
// Cortex-M0, compared with the host build. Writes the run's pend.txt into --out, prints the
// comparison; exit status 0 if every count and byte agrees, 1 if anything differs, 2 if the
// target could not be run.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "pil.h"

namespace {

int run_pil(int argc, char** argv) {
    CLI::App app{"Runs the closed loop with the controller on the emulated Cortex-M0"};
    std::string firmware;
    std::string qemu = "qemu-system-arm";
    std::string out = ".";
    std::string log;
    app.add_option("--firmware", firmware, "the firmware ELF")->required();
    app.add_option("--qemu", qemu, "the emulator");
    app.add_option("--out", out, "folder for the run's pend.txt");
    app.add_option("--instruction-log", log, "the emulator's log of every executed instruction");
    CLI11_PARSE(app, argc, argv);
    try {
        pil::EmulatedTarget target(qemu, firmware, log);
        const pil::Run run = pil::run_loop(target);
        if (!target.finish()) {
            std::fprintf(stderr, "pil: the firmware did not end with success\n");
            return 2;
        }
        const std::string path = out + "/pend.txt";
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr ||
            std::fwrite(run.pend.data(), 1, run.pend.size(), file) != run.pend.size() ||
            std::fclose(file) != 0) {
            std::fprintf(stderr, "pil: cannot write %s\n", path.c_str());
            return 2;
        }
        const pil::Run reference = pil::host_run();
        const pil::Comparison comparison = pil::compare(reference, run);
        pil::print(stdout, comparison, reference, run);
        return comparison.identical() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pil: %s\n", e.what());
        return 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_pil(argc, argv);
    } catch (...) {
        std::fputs("pil: unexpected error\n", stderr);
        return 2;
    }
}
