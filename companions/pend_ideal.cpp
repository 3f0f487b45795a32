// Companion of the fixed-point program: runs the same loop with the controller in binary64,
// writes pend_ideal.txt in the form of pend.txt, and prints how the two runs differ and how much
// headroom the fixed-point counts had.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ideal_loop.h"
#include "report.h"

int main() {
    const study::IdealRecords ideal = study::run_ideal();
    std::FILE* iov = std::fopen("pend_ideal.txt", "wb");
    if (iov == nullptr) {
        std::fprintf(stderr, "pend_ideal: cannot create pend_ideal.txt: %s\n",
                     std::strerror(errno));
        return 3;
    }
    for (const auto& r : ideal) {
        loop::write_line(iov, r.t, r.y);
    }
    if (loop::close_history(iov) != 0) {
        std::fprintf(stderr, "pend_ideal: writing pend_ideal.txt failed\n");
        return 1;
    }
    study::print_report(stdout, study::compare(loop::run(), ideal));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
