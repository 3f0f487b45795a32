// Runs the program itself in temporary folders and checks the file it leaves, its exit status
// and its diagnostics.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pend-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        work_ = root_ / "work";
        fs::create_directory(work_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Runs the program with `dir` as its working folder (removed first when `remove_dir`),
    // the given extra arguments and environment, and its output streams caught in files.
    Outcome run(const fs::path& dir, bool remove_dir = false, std::vector<std::string> args = {},
                std::vector<std::string> env = {}) const {
        const fs::path out = root_ / "stdout";
        const fs::path err = root_ / "stderr";
        std::vector<char*> argv{const_cast<char*>(PROGRAM_PATH)};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!freopen(out.c_str(), "wb", stdout) || !freopen(err.c_str(), "wb", stderr) ||
                ::chdir(dir.c_str()) != 0 || (remove_dir && ::rmdir(dir.c_str()) != 0)) {
                ::_exit(127);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        int wstatus = 0;
        Outcome outcome;
        if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
            outcome.status = WEXITSTATUS(wstatus);
        }
        outcome.out = slurp(out);
        outcome.err = slurp(err);
        return outcome;
    }

    fs::path root_;
    fs::path work_;
};

std::vector<std::string> lines_ending_crlf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
        const bool crlf = lf > start && text[lf - 1] == '\r';
        lines.push_back(crlf ? text.substr(start, lf - 1 - start) : "<no CR>");
        start = lf + 1;
    }
    if (start != text.size()) lines.push_back("<no line end>");
    return lines;
}

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// "Assertion failed: iov, file questions_4_6.cpp, line N\n" then the termination notice.
bool is_open_diagnostic(const std::string& err) {
    const std::string head = "Assertion failed: iov, file questions_4_6.cpp, line ";
    const std::string tail = "\n\r\nabnormal program termination\r\n";
    return err.size() > head.size() + tail.size() && err.starts_with(head) && err.ends_with(tail) &&
           all_digits(err.substr(head.size(), err.size() - head.size() - tail.size()));
}

// A number as "%f" writes it here: optional minus, digits, a point and six decimals.
bool is_fixed_six(const std::string& s) {
    const std::string body = s.starts_with('-') ? s.substr(1) : s;
    const std::size_t point = body.find('.');
    return point != std::string::npos && all_digits(body.substr(0, point)) &&
           body.size() - point - 1 == 6 && all_digits(body.substr(point + 1));
}

// Four such numbers separated by single spaces.
bool is_history_line(const std::string& line) {
    std::vector<std::string> fields{""};
    for (const char ch : line) {
        if (ch == ' ') {
            fields.emplace_back();
        } else {
            fields.back().push_back(ch);
        }
    }
    return fields.size() == 4 && std::all_of(fields.begin(), fields.end(), is_fixed_six);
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
