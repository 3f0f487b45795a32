// Runs the fixed-point program and its ideal companion in a temporary folder and checks the
// companion's file and report against figures computed here from the two files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program_test.h"

namespace {

using namespace program_test;

using Rows = std::vector<std::array<double, 4>>;

Rows parse_history(const std::vector<std::string>& lines) {
    Rows rows;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::array<double, 4> row{};
        in >> row[0] >> row[1] >> row[2] >> row[3];
        rows.push_back(row);
    }
    return rows;
}

// The numbers on the report line that starts with `label` followed by spaces.
std::vector<std::string> report_fields(const std::string& report, const std::string& label) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(label + " ") &&
            line.find_first_not_of(' ', label.size()) > label.size()) {
            std::istringstream fields(line.substr(label.size()));
            std::vector<std::string> out;
            for (std::string f; fields >> f;) {
                out.push_back(f);
            }
            return out;
        }
    }
    return {};
}

class PendIdeal : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_EQ(run(PROGRAM_PATH, work_).status, 0);
        const Outcome o = run(PEND_IDEAL_PATH, work_);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        report_ = o.out;
        fixed_lines_ = lines_ending_crlf(slurp(work_ / "pend.txt"));
        ideal_lines_ = lines_ending_crlf(slurp(work_ / "pend_ideal.txt"));
        ASSERT_EQ(fixed_lines_.size(), 71U);
        ASSERT_EQ(ideal_lines_.size(), 71U);
    }

    std::string report_;
    std::vector<std::string> fixed_lines_;
    std::vector<std::string> ideal_lines_;
};

TEST_F(PendIdeal, WritesAFileInTheFormOfPendTxt) {
    EXPECT_EQ(slurp(work_ / "pend_ideal.txt").size(), 2773U);
    for (const std::string& line : ideal_lines_) {
        EXPECT_TRUE(is_history_line(line)) << line;
    }
    // Both loops start from rest, so the first drive is the reference term alone.
    EXPECT_EQ(ideal_lines_.front(), fixed_lines_.front());
    EXPECT_NE(ideal_lines_.back(), fixed_lines_.back());
}

// The files hold six decimals, so figures derived from them are within 1e-6 of the report's.
TEST_F(PendIdeal, ReportsTheLargestDifferenceOfEachOutput) {
    const Rows fixed = parse_history(fixed_lines_);
    const Rows ideal = parse_history(ideal_lines_);
    const char* names[] = {"angle", "position", "drive"};
    for (std::size_t o = 0; o < 3; ++o) {
        double largest = 0.0;
        for (std::size_t k = 0; k < fixed.size(); ++k) {
            largest = std::max(largest, std::fabs(fixed[k][o + 1] - ideal[k][o + 1]));
        }
        const std::vector<std::string> f = report_fields(report_, names[o]);
        ASSERT_EQ(f.size(), 2U) << names[o];
        EXPECT_NEAR(std::stod(f[0]), largest, 1.5e-6) << names[o];
        // At the reported time the files show (nearly) that largest difference.
        const auto k = static_cast<std::size_t>(std::lround(std::stod(f[1]) / 0.01));
        ASSERT_LT(k, fixed.size());
        EXPECT_NEAR(std::fabs(fixed[k][o + 1] - ideal[k][o + 1]), largest, 2.5e-6) << names[o];
    }
}

// Counts recomputed from pend.txt: step k samples the outputs of step k - 1 (zero at k = 0), and
// the command is the drive less the reference term, times 32768 / 1000.
TEST_F(PendIdeal, ReportsCountUseAndHeadroom) {
    const Rows fixed = parse_history(fixed_lines_);
    const double ranges[] = {4.0, 2.0, 1000.0};
    const char* names[] = {"sensor angle", "sensor position", "sensor drive", "command"};
    std::array<double, 4> largest{};
    int beyond_int16 = 0;
    for (std::size_t k = 1; k < fixed.size(); ++k) {
        for (std::size_t c = 0; c < 3; ++c) {
            const double count = std::trunc(32768.0 * fixed[k - 1][c + 1] / ranges[c]);
            largest[c] = std::max(largest[c], std::fabs(count));
            beyond_int16 += count < -32768.0 || count > 32767.0 ? 1 : 0;
        }
    }
    for (const auto& row : fixed) {
        largest[3] = std::max(largest[3], std::fabs((row[3] - 0.9 * -223.6) * 32768.0 / 1000.0));
    }
    for (std::size_t c = 0; c < 4; ++c) {
        const std::vector<std::string> f = report_fields(report_, names[c]);
        // count, share, headroom, "bits", wraps, first at
        ASSERT_EQ(f.size(), 6U) << names[c];
        const double count = std::stod(f[0]);
        EXPECT_NEAR(count, largest[c], 1.0) << names[c];
        EXPECT_NEAR(std::stod(f[1]), 100.0 * count / 32768.0, 0.005) << names[c];
        EXPECT_NEAR(std::stod(f[2]), std::log2(32768.0 / count), 0.005) << names[c];
        EXPECT_EQ(f[4], "0") << names[c];
        EXPECT_EQ(f[5], "-") << names[c];
    }
    EXPECT_EQ(beyond_int16, 0);
}

// pend_ideal run on its own, in a folder prepared for each case.
class PendIdealAlone : public ProgramTest {};

// Each way pend_ideal can fail, with its status, its whole message (the file and the system's
// reason) and what is left of pend_ideal.txt: an old file stays as it was, and no temporary is
// left beside it. A failed file write also keeps the report off standard output.
TEST_F(PendIdealAlone, FailuresGiveTheirStatusAndKeepTheOldFile) {
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& work);
        std::vector<std::string> args;
        bool stdout_full;
        int status;
        const char* message;
        std::vector<std::string> left;  // the folder's names afterwards
    };
    const auto old_file = [](const fs::path& w) {
        std::ofstream(w / "pend_ideal.txt", std::ios::binary) << "old";
    };
    const Case cases[] = {
        {"a folder in the way",
         [](const fs::path& w) { fs::create_directory(w / "pend_ideal.txt"); },
         {},
         false,
         3,
         "pend_ideal: cannot create pend_ideal.txt: Is a directory\n",
         {"pend_ideal.txt"}},
        {"the file write fails",
         [](const fs::path& w) { fs::create_symlink("/dev/full", w / "pend_ideal.txt"); },
         {},
         false,
         1,
         "pend_ideal: writing pend_ideal.txt failed: No space left on device\n",
         {"pend_ideal.txt"}},
        {"standard output fails",
         old_file,
         {},
         true,
         1,
         "pend_ideal: writing standard output failed: No space left on device\n",
         {"pend_ideal.txt"}},
        {"an argument it does not take",
         old_file,
         {"--output"},
         false,
         2,
         "pend_ideal: unexpected argument '--output': takes only -h, --help or --version\n",
         {"pend_ideal.txt"}},
        {"a word after --help",
         old_file,
         {"--help", "x"},
         false,
         2,
         "pend_ideal: unexpected argument 'x': --help takes no other argument\n",
         {"pend_ideal.txt"}},
        {"a word after -h",
         old_file,
         {"-h", "--version"},
         false,
         2,
         "pend_ideal: unexpected argument '--version': -h takes no other argument\n",
         {"pend_ideal.txt"}},
        {"a word after --version",
         old_file,
         {"--version", "extra"},
         false,
         2,
         "pend_ideal: unexpected argument 'extra': --version takes no other argument\n",
         {"pend_ideal.txt"}},
        {"a word before --help",
         old_file,
         {"x", "--help"},
         false,
         2,
         "pend_ideal: unexpected argument 'x': --help takes no other argument\n",
         {"pend_ideal.txt"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(work_);
        fs::create_directory(work_);
        c.prepare(work_);
        const Outcome o = run(PEND_IDEAL_PATH, work_, false, c.args, {},
                              c.stdout_full ? fs::path("/dev/full") : fs::path());
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.err, c.message) << c.what;
        EXPECT_EQ(o.out, "") << c.what;
        EXPECT_EQ(names_in(work_), c.left) << c.what;
        if (fs::is_regular_file(work_ / "pend_ideal.txt")) {
            EXPECT_EQ(slurp(work_ / "pend_ideal.txt"), "old") << c.what;
        }
    }
}

// -h, --help and --version print and write nothing else.
TEST_F(PendIdealAlone, HelpAndVersionWriteNoFile) {
    const Outcome help = run(PEND_IDEAL_PATH, work_, false, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: pend_ideal")) << help.out;
    const Outcome h = run(PEND_IDEAL_PATH, work_, false, {"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.out);
    EXPECT_EQ(h.err, "");
    const Outcome version = run(PEND_IDEAL_PATH, work_, false, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pend_ideal " PEND_VERSION "\n");
    EXPECT_TRUE(fs::is_empty(work_));
}

// A link to the file is kept: the file it leads to is replaced.
TEST_F(PendIdealAlone, ReplacesTheFileALinkLeadsTo) {
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / "kept.txt", std::ios::binary) << "old";
    fs::create_symlink(elsewhere / "kept.txt", work_ / "pend_ideal.txt");
    ASSERT_EQ(run(PEND_IDEAL_PATH, work_).status, 0);
    EXPECT_TRUE(fs::is_symlink(work_ / "pend_ideal.txt"));
    EXPECT_EQ(slurp(elsewhere / "kept.txt").size(), 2773U);
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"kept.txt"});
}

TEST_F(PendIdealAlone, ReplacesALongerExistingFile) {
    std::ofstream(work_ / "pend_ideal.txt", std::ios::binary) << std::string(10000, 'x');
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_EQ(run(PEND_IDEAL_PATH, work_).status, 0);
    ASSERT_EQ(run(PEND_IDEAL_PATH, elsewhere).status, 0);
    const std::string replaced = slurp(work_ / "pend_ideal.txt");
    EXPECT_EQ(replaced.size(), 2773U);
    EXPECT_EQ(replaced, slurp(elsewhere / "pend_ideal.txt"));
}

}  // namespace
