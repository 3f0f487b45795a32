// study::natural_log and study::normal_deviate on the requests tests/reference/noise_test.py
// sends, for it to compare with mpmath and with the model's own generator: each line of standard
// input is "log X" (X a hex-float, C's %a) or "normal SEED TRIAL STEP STREAM" (decimal), and each
// answer a line: "X LOG" or "WORD DEVIATE" (the draw-0 word in decimal, the deviate as %a), so
// that no digit is lost either way.
//
// Usage: noise_probe < REQUESTS
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "noise.h"

int main(int argc, char**) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: noise_probe < REQUESTS\n");
        return 2;
    }
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        double x = 0.0;
        std::uint64_t seed = 0;
        std::uint64_t trial = 0;
        std::uint64_t step = 0;
        std::uint64_t stream = 0;
        if (std::strncmp(line, "log ", 4) == 0) {
            char* end = nullptr;
            x = std::strtod(line + 4, &end);
            if (end == line + 4) {
                std::fprintf(stderr, "noise_probe: standard input: not a number: %s", line);
                return 2;
            }
            std::printf("%a %a\n", x, study::natural_log(x));
        } else if (std::sscanf(line, "normal %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64, &seed,
                               &trial, &step, &stream) == 4) {
            std::printf("%" PRIu64 " %a\n", study::noise_word(seed, trial, step, stream, 0),
                        study::normal_deviate(seed, trial, step, stream));
        } else {
            std::fprintf(stderr, "noise_probe: standard input: not a request: %s", line);
            return 2;
        }
    }
    return 0;
}
