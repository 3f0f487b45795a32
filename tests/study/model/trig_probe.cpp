// study::sin_cos on the points tests/reference/trig_test.py sends, for it to compare with mpmath:
// reads one hex-float (C's %a) a line from standard input and prints "x sin cos" a line, each
// as %a, so that no digit is lost either way. With --speed N it instead times N calls of
// sin_cos against N of libm's sin and cos over [-4, 4] and prints {"ours_ns", "libm_ns"} per
// call as JSON (printed, not gated: the machine is shared).
//
// Usage: trig_probe < POINTS   |   trig_probe --speed N
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trig.h"

namespace {

template <class F>
double ns_per_call(long calls, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    double sink = 0.0;
    for (long i = 0; i < calls; ++i) {
        // Points spread over [-4, 4), different each call, so that no call is hoisted.
        const double x = -4.0 + 8.0 * (static_cast<double>(i % 100003) / 100003.0);
        sink = sink + f(x);
    }
    const auto stop = std::chrono::steady_clock::now();
    if (sink == 12345.678) {  // keeps the sums alive
        std::printf("%a\n", sink);
    }
    return std::chrono::duration<double, std::nano>(stop - start).count() /
           static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--speed") == 0) {
        char* end = nullptr;
        const long calls = std::strtol(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || calls < 1) {
            std::fprintf(stderr, "trig_probe: --speed: %s is not a positive count\n", argv[2]);
            return 2;
        }
        const double ours = ns_per_call(calls, [](double x) {
            const study::SinCos sc = study::sin_cos(x);
            return sc.sin + sc.cos;
        });
        const double libm = ns_per_call(calls, [](double x) { return std::sin(x) + std::cos(x); });
        std::printf("{\"ours_ns\": %.3f, \"libm_ns\": %.3f}\n", ours, libm);
        return 0;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: trig_probe < POINTS | trig_probe --speed N\n");
        return 2;
    }
    char line[128];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        char* end = nullptr;
        const double x = std::strtod(line, &end);
        if (end == line) {
            std::fprintf(stderr, "trig_probe: standard input: not a number: %s", line);
            return 2;
        }
        const study::SinCos sc = study::sin_cos(x);
        std::printf("%a %a %a\n", x, sc.sin, sc.cos);
    }
    return 0;
}
