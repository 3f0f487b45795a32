#include "report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A small run whose figures are known: differences in the outputs, and sensor counts near and
// beyond full scale.
struct Fixture {
    study::FixedRecords fixed{};
    study::IdealRecords ideal{};

    Fixture() {
        for (std::size_t k = 0; k < fixed.size(); ++k) {
            fixed[k].k = ideal[k].k = static_cast<std::int32_t>(k);
            fixed[k].t = ideal[k].t = static_cast<double>(k) * 0.01;
        }
        fixed[5].y[0] = 0.25;  // angle: 0.25 at 0.05, then 0.5 at 0.09
        fixed[9].y[0] = 0.25;
        ideal[9].y[0] = -0.25;
        fixed[2].y[1] = 0.125;  // position: a tie, reported at its first time, 0.02
        ideal[7].y[1] = -0.125;
        fixed[4].q[0] = 40000.7;   // beyond int16, largest 40000
        fixed[6].q[0] = -70000.2;  // beyond int16, largest 70000
        fixed[3].q[1] = 16384.9;   // half of full scale
        fixed[4].q[1] = -16384.2;
    }
};

TEST(Report, FindsTheLargestDifferenceAndItsFirstTime) {
    const Fixture f;
    const study::Report r = study::compare(f.fixed, f.ideal);
    EXPECT_EQ(r.output[0].magnitude, 0.5);
    EXPECT_EQ(r.output[0].time, 9 * 0.01);
    EXPECT_EQ(r.output[1].magnitude, 0.125);
    EXPECT_EQ(r.output[1].time, 2 * 0.01);
    EXPECT_EQ(r.output[2].magnitude, 0.0);
}

TEST(Report, ANegativeDifferenceCountsByItsMagnitude) {
    Fixture f;
    f.fixed[3].y[2] = -3.0;  // below the ideal run: larger than every positive difference
    f.fixed[6].y[2] = 2.0;
    f.ideal[8].y[2] = 2.5;  // the ideal run above: a negative difference of -2.5
    const study::Report r = study::compare(f.fixed, f.ideal);
    EXPECT_EQ(r.output[2].magnitude, 3.0);
    EXPECT_EQ(r.output[2].time, 3 * 0.01);
}

std::vector<std::string> printed_lines(const study::Report& report) {
    std::FILE* f = std::tmpfile();
    study::print_report(f, report);
    std::rewind(f);
    std::string text;
    for (int ch = std::fgetc(f); ch != EOF; ch = std::fgetc(f)) {
        text.push_back(static_cast<char>(ch));
    }
    std::fclose(f);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The differences, then the count log's table of the fixed-point run (the program's arithmetic,
// so its overflow column is "wraps").
TEST(Report, PrintsTheDifferencesAndTheCountTable) {
    const Fixture f;
    const std::vector<std::string> lines = printed_lines(study::compare(f.fixed, f.ideal));
    const std::vector<std::string> expected = {
        "fixed-point run against the ideal run, 71 samples",
        "",
        "output             largest |difference|    at time",
        "angle                          0.500000   0.090000",
        "position                       0.125000   0.020000",
        "drive                          0.000000   0.000000",
        "",
        "counts of the fixed-point run before narrowing to int16, full scale 32768",
        "",
        "count            largest |count|  of full scale       headroom    wraps first at",
        "sensor angle               70000        213.62%     -1.10 bits        2        4",
        "sensor position            16384         50.00%      1.00 bits        0        -",
        "sensor drive                   0          0.00%              -        0        -",
        "state 0                        0          0.00%              -        0        -",
        "state 1                        0          0.00%              -        0        -",
        "state 2                        0          0.00%              -        0        -",
        "state 3                        0          0.00%              -        0        -",
        "command                        0          0.00%              -        0        -",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
