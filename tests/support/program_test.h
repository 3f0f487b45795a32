// Shared by the tests that run the programs themselves: a temporary folder per test, a way to run
// a program there and catch its streams and status, and checks of the time-history form.
#pragma once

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

namespace program_test {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A command line as one string, for the messages of a failed check.
inline std::string shown(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) {
        s += a + " ";
    }
    return s;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pend-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        work_ = root_ / "work";
        fs::create_directory(work_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A run refused before any work: its status, one line on standard error that starts with
    // `prefix` and names `named`, nothing on standard output and nothing written in the folder.
    void expect_refused(const Outcome& o, const std::vector<std::string>& args, int status,
                        const std::string& prefix, const std::string& named) const {
        EXPECT_EQ(o.status, status) << shown(args) << o.err;
        EXPECT_TRUE(o.err.starts_with(prefix)) << shown(args) << o.err;
        EXPECT_NE(o.err.find(named), std::string::npos) << shown(args) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << shown(args) << o.err;
        EXPECT_EQ(o.out, "") << shown(args);
        EXPECT_TRUE(fs::is_empty(work_)) << shown(args);
    }

    // Runs `program` with `dir` as its working folder (removed first when `remove_dir`), the
    // given extra arguments and environment, and its output streams caught in files; standard
    // output goes to `stdout_path` instead when one is given (such as /dev/full).
    Outcome run(const char* program, const fs::path& dir, bool remove_dir = false,
                std::vector<std::string> args = {}, std::vector<std::string> env = {},
                const fs::path& stdout_path = {}) const {
        const fs::path out = stdout_path.empty() ? root_ / "stdout" : stdout_path;
        const fs::path err = root_ / "stderr";
        std::vector<char*> argv{const_cast<char*>(program)};
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid == 0) {
            if (freopen(out.c_str(), "wb", stdout) == nullptr ||
                freopen(err.c_str(), "wb", stderr) == nullptr || ::chdir(dir.c_str()) != 0 ||
                (remove_dir && ::rmdir(dir.c_str()) != 0)) {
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
        outcome.out = stdout_path.empty() ? slurp(out) : "";
        outcome.err = slurp(err);
        return outcome;
    }

    // Starts `program` in `dir` with `args` and its streams caught as run() does, and gives its
    // process id without waiting for it.
    pid_t start(const char* program, const fs::path& dir, std::vector<std::string> args) const {
        std::vector<char*> argv{const_cast<char*>(program)};
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const fs::path out = root_ / "stdout";
        const fs::path err = root_ / "stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (freopen(out.c_str(), "wb", stdout) == nullptr ||
                freopen(err.c_str(), "wb", stderr) == nullptr || ::chdir(dir.c_str()) != 0) {
                ::_exit(127);
            }
            char* no_env[] = {nullptr};
            ::execve(argv[0], argv.data(), no_env);
            ::_exit(127);
        }
        return pid;
    }

    // Waits for a process start() began: its exit status, or -1 when it did not exit normally.
    static int wait_for(pid_t pid) {
        int wstatus = 0;
        if (::waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) {
            return -1;
        }
        return WEXITSTATUS(wstatus);
    }

    fs::path root_;
    fs::path work_;
};

// How pend_study's refusal of `args` starts: "pend_study SUBCOMMAND: " when the first argument
// names one of its subcommands, else "pend_study: ".
inline std::string study_refusal(const std::vector<std::string>& args) {
    static const std::vector<std::string> subcommands = {
        "run", "settle", "margin", "map", "scale", "wordlength", "tables", "linearize"};
    const bool named = !args.empty() && std::find(subcommands.begin(), subcommands.end(),
                                                  args.front()) != subcommands.end();
    return named ? "pend_study " + args.front() + ": " : "pend_study: ";
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> lines_ending_crlf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
        const bool crlf = lf > start && text[lf - 1] == '\r';
        lines.push_back(crlf ? text.substr(start, lf - 1 - start) : "<no CR>");
        start = lf + 1;
    }
    if (start != text.size()) {
        lines.push_back("<no line end>");
    }
    return lines;
}

inline bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A number as "%f" writes it here: optional minus, digits, a point and six decimals.
inline bool is_fixed_six(const std::string& s) {
    const std::string body = s.starts_with('-') ? s.substr(1) : s;
    const std::size_t point = body.find('.');
    return point != std::string::npos && all_digits(body.substr(0, point)) &&
           body.size() - point - 1 == 6 && all_digits(body.substr(point + 1));
}

// Four such numbers separated by single spaces.
inline bool is_history_line(const std::string& line) {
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

}  // namespace program_test
