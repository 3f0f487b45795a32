// Runs the closed loop for 71 samples and writes the time history to pend.txt here. Takes no
// input; the exit status is the close's result, or 3 when the file cannot be created.
#include <cstdint>
#include <cstdio>

#include "closed_loop.h"

#ifdef __FILE_NAME__
#define SOURCE_NAME __FILE_NAME__
#else
#define SOURCE_NAME __FILE__  // the build maps the source folder away
#endif

// A check in every build type (not NDEBUG's assert): the classic assertion message, status 3. The
// line it reports is part of the output, so the check must stand on `line` (the build names it).
#define REQUIRE_OR_EXIT(expr, line)                                                              \
    do {                                                                                         \
        static_assert(__LINE__ == (line), "the check must stand on the line its message names"); \
        if (!(expr)) {                                                                           \
            std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", #expr, SOURCE_NAME, \
                         __LINE__);                                                              \
            std::fputs("\r\nabnormal program termination\r\n", stderr);                          \
            return 3;                                                                            \
        }                                                                                        \
    } while (false)

int main() {
    loop::ProgramLoop closed_loop = loop::program_loop();
    // Binary mode: the line ends are written as CR LF by the program itself.
    std::FILE* iov = std::fopen("pend.txt", "wb");
    REQUIRE_OR_EXIT(iov, OPEN_CHECK_LINE);
    for (std::int32_t k = 0; k < loop::kSteps; ++k) {
        const loop::ProgramLoop::Record r = closed_loop.step();
        loop::write_line(iov, r.t, r.y);
    }
    return loop::close_history(iov);
}
