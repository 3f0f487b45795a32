// Companion of the fixed-point program: runs the same loop with the controller in binary64,
// writes pend_ideal.txt in the form of pend.txt, and prints how the two runs differ and how much
// headroom the fixed-point counts had. Takes -h (--help) and --version only, each alone.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "ideal_loop.h"
#include "output_file.h"
#include "report.h"

namespace {

constexpr const char* kUsage =
    "Usage: pend_ideal [-h | --help | --version]\n"
    "Runs the program's 71-step loop with the controller computed in binary64, writes\n"
    "pend_ideal.txt here (in the form of pend.txt) and prints how far the fixed-point run is\n"
    "from it and the fixed-point run's count headroom.\n";

int fail(const std::string& message, int status) {
    std::fprintf(stderr, "pend_ideal: %s\n", message.c_str());
    return status;
}

// Standard output flushed: 0, or 1 with the reason.
int flushed() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return fail(std::string("writing standard output failed: ") +
                        std::strerror(errno != 0 ? errno : EIO),
                    1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    study::install_interrupt_cleanup();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty()) {
        if (const std::string why = study::alone_flag_refusal(args, {"-h", "--help", "--version"});
            !why.empty()) {
            return fail(why, 2);
        }
        if (args[0] == "-h" || args[0] == "--help") {
            std::fputs(kUsage, stdout);
            return flushed();
        }
        if (args[0] == "--version") {
            std::printf("pend_ideal %s\n", PEND_VERSION);
            return flushed();
        }
        return fail("unexpected argument '" + args[0] + "': takes only -h, --help or --version", 2);
    }
    const study::IdealRecords ideal = study::run_ideal();
    study::OutputFile file;
    if (const std::string why = file.open("pend_ideal.txt"); !why.empty()) {
        return fail(why, 3);
    }
    if (file.is_standard_output()) {
        // Standard output redirected to pend_ideal.txt: the history and the report would mix.
        return fail("cannot write pend_ideal.txt: standard output goes to that file", 3);
    }
    for (const auto& r : ideal) {
        loop::write_line(file.stream(), r.t, r.y);
    }
    if (const std::string why = file.close(); !why.empty()) {
        return fail(why, 1);
    }
    study::print_report(stdout, study::compare(loop::run(), ideal));
    if (flushed() != 0) {
        return 1;  // the old pend_ideal.txt stays
    }
    if (const std::string why = file.commit(); !why.empty()) {
        return fail(why, 1);
    }
    return 0;
}
