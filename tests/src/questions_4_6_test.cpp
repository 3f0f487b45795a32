// Runs the program itself in temporary folders and checks the file it leaves, its exit status
// and its diagnostics.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "program_test.h"

namespace {

using namespace program_test;

// The program under test, with its folder; `remove_dir` runs it from a folder that no longer
// exists.
class Program : public ProgramTest {
protected:
    Outcome run(const fs::path& dir, bool remove_dir = false, std::vector<std::string> args = {},
                std::vector<std::string> env = {}) const {
        return ProgramTest::run(PROGRAM_PATH, dir, remove_dir, std::move(args), std::move(env));
    }
};

// "Assertion failed: iov, file questions_4_6.cpp, line N\n" then the termination notice, N being
// the line the build gives the check (the program's build fails unless the check stands there).
bool is_open_diagnostic(const std::string& err) {
    return err == "Assertion failed: iov, file questions_4_6.cpp, line " +
                      std::to_string(OPEN_CHECK_LINE) + "\n\r\nabnormal program termination\r\n";
}

TEST_F(Program, WritesTheTimeHistory) {
    const Outcome o = run(work_);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    const std::string text = slurp(work_ / "pend.txt");
    EXPECT_EQ(text.size(), 2773U);
    const std::vector<std::string> lines = lines_ending_crlf(text);
    ASSERT_EQ(lines.size(), 71U);
    for (const std::string& line : lines) {
        EXPECT_TRUE(is_history_line(line)) << line;
    }
    EXPECT_EQ(lines.front(), "0.000000 0.077445 -0.010331 -201.240000");
    EXPECT_EQ(lines.back(), "0.700000 -0.111497 0.897153 -0.007090");
}

TEST_F(Program, IgnoresArgumentsEnvironmentAndLocale) {
    ASSERT_EQ(run(work_).status, 0);
    const std::string plain = slurp(work_ / "pend.txt");
    ASSERT_EQ(plain.size(), 2773U);
    const Outcome o = run(work_, false, {"--steps", "5", "pend.txt"},
                          {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8", "LC_NUMERIC=de_DE.UTF-8"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(slurp(work_ / "pend.txt"), plain);
}

TEST_F(Program, ReplacesALongerExistingFile) {
    std::ofstream(work_ / "pend.txt", std::ios::binary) << std::string(10000, 'x');
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_EQ(run(work_).status, 0);
    ASSERT_EQ(run(elsewhere).status, 0);
    const std::string replaced = slurp(work_ / "pend.txt");
    EXPECT_EQ(replaced.size(), 2773U);
    EXPECT_EQ(replaced, slurp(elsewhere / "pend.txt"));
}

TEST_F(Program, FolderInTheWayIsAnOpenFailure) {
    fs::create_directory(work_ / "pend.txt");
    const Outcome o = run(work_);
    EXPECT_EQ(o.status, 3);
    EXPECT_TRUE(is_open_diagnostic(o.err)) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(fs::is_directory(work_ / "pend.txt"));
    EXPECT_TRUE(fs::is_empty(work_ / "pend.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 1);
}

TEST_F(Program, MissingFolderIsAnOpenFailure) {
    const Outcome o = run(work_, true);
    EXPECT_EQ(o.status, 3);
    EXPECT_TRUE(is_open_diagnostic(o.err)) << o.err;
    EXPECT_FALSE(fs::exists(work_));
}

TEST_F(Program, FailedCloseGivesStatus255) {
    fs::create_symlink("/dev/full", work_ / "pend.txt");
    const Outcome o = run(work_);
    EXPECT_EQ(o.status, 255);  // -1 as a POSIX exit status
    EXPECT_EQ(o.err, "");
}

}  // namespace
