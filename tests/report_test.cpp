#include "report.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A small run whose figures are known: differences in the outputs, counts near and beyond full
// scale in the sensors, and a full-scale command.
struct Fixture {
    loop::FixedRun fixed;
    std::array<loop::Sample, loop::kSteps> ideal{};

    Fixture() {
        for (std::size_t k = 0; k < fixed.samples.size(); ++k) {
            fixed.samples[k].t = ideal[k].t = static_cast<double>(k) * 0.01;
        }
        fixed.samples[5].y[0] = 0.25;  // angle: 0.25 at 0.05, then 0.5 at 0.09
        fixed.samples[9].y[0] = 0.25;
        ideal[9].y[0] = -0.25;
        fixed.samples[2].y[1] = 0.125;  // position: a tie, reported at its first time, 0.02
        ideal[7].y[1] = -0.125;
        fixed.sensed[4][0] = 40000.7;       // wraps, largest 40000
        fixed.sensed[6][0] = -70000.2;      // wraps, largest 70000
        fixed.sensed[8][0] = std::nan("");  // converts to 0
        fixed.sensed[3][1] = 16384.9;       // half of full scale
        fixed.sensed[4][1] = -16384.2;
        fixed.command[10] = -32768;
    }
};

TEST(Report, FindsTheLargestDifferenceAndItsFirstTime) {
    const Fixture f;
    const loop::Report r = loop::compare(f.fixed, f.ideal);
    EXPECT_EQ(r.output[0].magnitude, 0.5);
    EXPECT_EQ(r.output[0].time, 9 * 0.01);
    EXPECT_EQ(r.output[1].magnitude, 0.125);
    EXPECT_EQ(r.output[1].time, 2 * 0.01);
    EXPECT_EQ(r.output[2].magnitude, 0.0);
}

TEST(Report, CountsLargestMagnitudesAndWraps) {
    const Fixture f;
    const loop::Report r = loop::compare(f.fixed, f.ideal);
    EXPECT_EQ(r.sensor[0].largest, 70000);
    EXPECT_EQ(r.sensor[0].wraps, 2);
    EXPECT_EQ(r.sensor[1].largest, 16384);
    EXPECT_EQ(r.sensor[1].wraps, 0);
    EXPECT_EQ(r.sensor[2].largest, 0);
    EXPECT_EQ(r.command.largest, 32768);
}

// One sensed q at a time, on every edge of the int16 range and of int64: whether it counts as a
// wrap, and the magnitude it leaves.
TEST(Report, CountsWrapsAtTheInt16EdgesOnly) {
    struct Case {
        double q;
        std::int64_t largest;
        int wraps;
    };
    const Case cases[] = {
        {-32768.0, 32768, 0},
        {-32768.9, 32768, 0},  // truncates to -32768
        {32767.0, 32767, 0},
        {32767.9, 32767, 0},
        {-32769.0, 32769, 1},
        {32768.0, 32768, 1},
        {-0x1p63, std::numeric_limits<std::int64_t>::max(), 1},  // |INT64_MIN| clamped
        {0x1p63, 0, 0},                                          // beyond int64: converts to 0
    };
    for (const Case& c : cases) {
        loop::FixedRun fixed;
        fixed.sensed[17][1] = c.q;
        const loop::Report r = loop::compare(fixed, std::array<loop::Sample, loop::kSteps>{});
        EXPECT_EQ(r.sensor[1].largest, c.largest) << c.q;
        EXPECT_EQ(r.sensor[1].wraps, c.wraps) << c.q;
        EXPECT_EQ(r.sensor[0].wraps + r.sensor[2].wraps, 0) << c.q;
    }
}

TEST(Report, ANegativeDifferenceCountsByItsMagnitude) {
    Fixture f;
    f.fixed.samples[3].y[2] = -3.0;  // below the ideal run: larger than every positive difference
    f.fixed.samples[6].y[2] = 2.0;
    f.ideal[8].y[2] = 2.5;  // the ideal run above: a negative difference of -2.5
    const loop::Report r = loop::compare(f.fixed, f.ideal);
    EXPECT_EQ(r.output[2].magnitude, 3.0);
    EXPECT_EQ(r.output[2].time, 3 * 0.01);
}

std::vector<std::string> printed_lines(const loop::Report& report) {
    std::FILE* f = std::tmpfile();
    loop::print_report(f, report);
    std::rewind(f);
    std::string text;
    for (int ch = std::fgetc(f); ch != EOF; ch = std::fgetc(f))
        text.push_back(static_cast<char>(ch));
    std::fclose(f);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Report, PrintsAlignedTablesWithShareAndHeadroom) {
    const Fixture f;
    const std::vector<std::string> lines = printed_lines(loop::compare(f.fixed, f.ideal));
    const std::vector<std::string> expected = {
        "fixed-point run against the ideal run, 71 samples",
        "",
        "output             largest |difference|    at time",
        "angle                          0.500000   0.090000",
        "position                       0.125000   0.020000",
        "drive                          0.000000   0.000000",
        "",
        "counts of the fixed-point run, full scale 32768",
        "",
        "signal           largest |count|  of full scale       headroom  wraps",
        "sensor angle               70000        213.62%     -1.10 bits      2",
        "sensor position            16384         50.00%      1.00 bits      0",
        "sensor drive                   0          0.00%         unused      0",
        "command                    32768        100.00%      0.00 bits      -",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
