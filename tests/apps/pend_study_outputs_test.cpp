// What pend_study and pend_ideal do with the files they are asked to write: an output that is the
// same file as an input or as another output is refused before any work, the outputs are
// replaced all together or not at all, the file standard output goes to is standard output,
// what is no regular file is never renamed over, and a signal ignored at the start stays ignored
// while every other catchable one removes the temporaries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "program_test.h"

// Under the sanitizers no interposer is preloaded: their runtime must come first.
#if defined(__SANITIZE_ADDRESS__)
#define OUTPUTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define OUTPUTS_SANITIZED 1
#endif
#endif

namespace {

using namespace program_test;

// Every name in a folder with what it holds (a link's target, "<fifo>", "<folder>").
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> held;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        const fs::path& p = e.path();
        const fs::file_status s = fs::symlink_status(p);
        held[p.filename().string()] = fs::is_symlink(s)     ? "-> " + fs::read_symlink(p).string()
                                      : fs::is_fifo(s)      ? "<fifo>"
                                      : fs::is_directory(s) ? "<folder>"
                                                            : slurp(p);
    }
    return held;
}

class Outputs : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        fs::copy_file(DESIGNS_DIR "/program.toml", work_ / "d.toml");
        design_ = slurp(work_ / "d.toml");
    }

    Outcome study(std::vector<std::string> args, std::vector<std::string> env = {},
                  const fs::path& stdout_path = {}) const {
        return run(PEND_STUDY_PATH, work_, false, std::move(args), std::move(env), stdout_path);
    }

    // Starts pend_study in the work folder with `ignored` ignored (as nohup leaves SIGHUP), no
    // core dumps, and its streams in root_'s files stdout and stderr.
    pid_t start_ignoring(std::vector<std::string> args, int ignored) const {
        args.insert(args.begin(), PEND_STUDY_PATH);
        std::vector<char*> argv;
        argv.reserve(args.size());
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const std::string out = (root_ / "stdout").string();
        const std::string err = (root_ / "stderr").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            if (ignored != 0) {
                ::signal(ignored, SIG_IGN);
            }
            if (freopen(out.c_str(), "wb", stdout) != nullptr &&
                freopen(err.c_str(), "wb", stderr) != nullptr && ::chdir(work_.c_str()) == 0) {
                char* no_env[] = {nullptr};
                ::execve(argv[0], argv.data(), no_env);
            }
            ::_exit(127);
        }
        return pid;
    }

    // Waits until the folder holds `n` names (a temporary beside the old file) or the process
    // ends; true if it is still running then.
    bool running_with(pid_t pid, std::size_t n) const {
        for (int i = 0; i < 4000 && names_in(work_).size() < n; ++i) {
            ::usleep(2500);
        }
        return names_in(work_).size() >= n && ::waitpid(pid, nullptr, WNOHANG) == 0;
    }

    std::string design_;
};

// One of two outputs, or the design, would be lost: refused in one line, status 2, before any
// work, and every file as it was.
TEST_F(Outputs, TheSameFileTwiceIsRefused) {
    fs::create_hard_link(work_ / "d.toml", work_ / "hard.toml");
    fs::create_symlink("d.toml", work_ / "soft.toml");
    fs::create_directory(work_ / "sub");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string lost = ": one of the two would be lost\n";
    const Case cases[] = {
        {{"run", "--design", "d.toml", "--output", "d.toml"},
         "--output: d.toml is the same file as --design d.toml" + lost},
        {{"scale", "--design", "d.toml", "--output", "./d.toml"},
         "--output: ./d.toml is the same file as --design d.toml" + lost},
        {{"wordlength", "--design", "d.toml", "--data", "sub/../d.toml", "--output", ""},
         "--data: sub/../d.toml is the same file as --design d.toml" + lost},
        {{"tables", "--design", "d.toml", "--output", "d.toml"},
         "--output: d.toml is the same file as --design d.toml" + lost},
        {{"run", "--design", "d.toml", "--output", "hard.toml"},
         "--output: hard.toml is the same file as --design d.toml" + lost},
        {{"run", "--design", "soft.toml", "--json", "d.toml"},
         "--json: d.toml is the same file as --design soft.toml" + lost},
        {{"run", "--output", "x", "--json", "x"},
         "--json: x is the same file as --output x" + lost},
        {{"run", "--output", "x", "--counts", "./x"},
         "--counts: ./x is the same file as --output x" + lost},
        {{"run", "--output", "d.toml", "--counts", "hard.toml"},
         "--counts: hard.toml is the same file as --output d.toml" + lost},
        {{"scale", "--output", "y", "--data", "y"},
         "--data: y is the same file as --output y" + lost},
        {{"settle", "--output", "t", "--json", "sub/../t"},
         "--json: sub/../t is the same file as --output t" + lost},
        {{"margin", "--output", "m", "--json", "m"},
         "--json: m is the same file as --output m" + lost},
        {{"map", "--output", "m", "--json", "m"},
         "--json: m is the same file as --output m" + lost},
    };
    const std::map<std::string, std::string> before = contents(work_);
    for (const Case& c : cases) {
        const Outcome o = study(c.args);
        EXPECT_EQ(o.status, 2) << shown(c.args);
        EXPECT_EQ(o.err, study_refusal(c.args) + c.message) << shown(c.args);
        EXPECT_EQ(o.out, "") << shown(c.args);
        EXPECT_EQ(contents(work_), before) << shown(c.args);
    }
    // Devices are written in place, never replaced: one may take several outputs.
    const Outcome null = study({"run", "--output", "/dev/null", "--json", "/dev/null"});
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_EQ(contents(work_), before);
}

// What is no regular file is not renamed over: a loop of links, a pipe nobody reads, a folder.
TEST_F(Outputs, WhatIsNoRegularFileIsRefusedWithTheReason) {
    fs::create_symlink("loop2", work_ / "loop1");
    fs::create_symlink("loop1", work_ / "loop2");
    ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(work_ / "folder");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"run", "--output", "loop1"},
         "--output: cannot create loop1: Too many levels of symbolic links\n"},
        {{"run", "--output", "", "--json", "fifo"},
         "--json: cannot create fifo: a pipe with no reader\n"},
        {{"run", "--counts", "folder"}, "--counts: cannot create folder: Is a directory\n"},
    };
    const std::map<std::string, std::string> before = contents(work_);
    for (const Case& c : cases) {
        const Outcome o = study(c.args);
        EXPECT_EQ(o.status, 2) << shown(c.args);
        EXPECT_EQ(o.err, study_refusal(c.args) + c.message) << shown(c.args);
        EXPECT_EQ(contents(work_), before) << shown(c.args);
    }
}

// The file standard output was sent to (> FILE, or /dev/stdout) is standard output: the history
// goes through it and the table to standard error, as with "-"; nothing is renamed over it.
TEST_F(Outputs, TheFileOfStandardOutputIsStandardOutput) {
    ASSERT_EQ(study({"run", "--output", "reference.txt"}).status, 0);
    const std::string history = slurp(work_ / "reference.txt");
    fs::remove(work_ / "reference.txt");
    for (const char* output : {"/dev/stdout", "pend_run.txt"}) {
        SCOPED_TRACE(output);
        const Outcome o = study({"run", "--output", output}, {}, work_ / "pend_run.txt");
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(slurp(work_ / "pend_run.txt"), history);
        EXPECT_TRUE(o.err.starts_with("run of wrap/floor")) << o.err;
        EXPECT_EQ(names_in(work_), (std::vector<std::string>{"d.toml", "pend_run.txt"}));
        // Standard output so taken, nothing else may ask for it.
        const Outcome twice =
            study({"run", "--output", output, "--json", "-"}, {}, work_ / "pend_run.txt");
        EXPECT_EQ(twice.status, 2);
        EXPECT_EQ(twice.err,
                  "pend_study run: --json -: standard output already carries another file\n");
    }
}

// A failed rename of one output (made by the interposer, tests/support/fault_inject.cpp) leaves
// every old file as it was, the one already replaced included, and no temporary.
TEST_F(Outputs, AllOutputsAreReplacedOrNone) {
#ifdef OUTPUTS_SANITIZED
    GTEST_SKIP() << "no preloaded interposer under the sanitizers";
#endif
    std::ofstream(work_ / "h.txt") << "old history";
    const std::map<std::string, std::string> before = contents(work_);
    // The history is exchanged with its old file; the new JSON's rename fails.
    const Outcome o =
        study({"run", "--output", "h.txt", "--json", "j.json"},
              {std::string("LD_PRELOAD=") + FAULT_INJECT_PATH, "FAULT_INJECT=rename:EIO:0"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "pend_study: cannot replace j.json: Input/output error\n");
    EXPECT_EQ(contents(work_), before);
    // Without the fault, both are written.
    const Outcome fine = study({"run", "--output", "h.txt", "--json", "j.json"});
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_TRUE(slurp(work_ / "j.json").starts_with("{")) << slurp(work_ / "j.json");
    EXPECT_NE(slurp(work_ / "h.txt"), "old history");
    EXPECT_EQ(names_in(work_), (std::vector<std::string>{"d.toml", "h.txt", "j.json"}));
}

// Started with SIGHUP ignored (nohup), a hang-up leaves the work running; SIGTERM, not ignored,
// still ends it and removes the temporary.
TEST_F(Outputs, ASignalIgnoredAtTheStartStaysIgnored) {
    std::ofstream(work_ / "pend_map.dat") << "old";
    const pid_t pid = start_ignoring({"map", "--grid", "2001", "--threads", "1", "--yes"}, SIGHUP);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(running_with(pid, 3)) << slurp(root_ / "stderr");
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    ::usleep(200000);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "ended by an ignored SIGHUP";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_for(pid), 128 + SIGTERM);
    EXPECT_EQ(slurp(work_ / "pend_map.dat"), "old");
    EXPECT_EQ(names_in(work_), (std::vector<std::string>{"d.toml", "pend_map.dat"}));
}

// Every catchable signal that ends the program removes its temporary first: with 128 + its
// number, or by the signal for those whose default leaves a core dump.
TEST_F(Outputs, EveryEndingSignalRemovesTheTemporaries) {
    struct Case {
        int signal_number;
        bool by_signal;
    };
    const Case cases[] = {{SIGUSR1, false}, {SIGUSR2, false}, {SIGALRM, false}, {SIGQUIT, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal_number);
        std::ofstream(work_ / "pend_map.dat") << "old";
        const pid_t pid = start_ignoring({"map", "--grid", "2001", "--threads", "1", "--yes"}, 0);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(running_with(pid, 3)) << slurp(root_ / "stderr");
        ASSERT_EQ(::kill(pid, c.signal_number), 0);
        int wstatus = 0;
        ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
        if (c.by_signal) {
            EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == c.signal_number) << wstatus;
        } else {
            EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 128 + c.signal_number)
                << wstatus;
        }
        EXPECT_EQ(slurp(work_ / "pend_map.dat"), "old");
        EXPECT_EQ(names_in(work_), (std::vector<std::string>{"d.toml", "pend_map.dat"}));
    }
}

// pend_ideal with standard output sent to its own pend_ideal.txt, or that name a loop of links:
// refused with status 3, nothing replaced.
TEST_F(Outputs, PendIdealRefusesWhatItCannotReplace) {
    const Outcome redirected = run(PEND_IDEAL_PATH, work_, false, {}, {}, work_ / "pend_ideal.txt");
    EXPECT_EQ(redirected.status, 3);
    EXPECT_EQ(redirected.err,
              "pend_ideal: cannot write pend_ideal.txt: standard output goes to that file\n");
    EXPECT_EQ(slurp(work_ / "pend_ideal.txt"), "");
    fs::remove(work_ / "pend_ideal.txt");
    fs::create_symlink("loop", work_ / "pend_ideal.txt");
    fs::create_symlink("pend_ideal.txt", work_ / "loop");
    const Outcome looped = run(PEND_IDEAL_PATH, work_);
    EXPECT_EQ(looped.status, 3);
    EXPECT_EQ(looped.err,
              "pend_ideal: cannot create pend_ideal.txt: Too many levels of symbolic links\n");
    EXPECT_EQ(looped.out, "");
    EXPECT_TRUE(fs::is_symlink(work_ / "pend_ideal.txt"));
}

}  // namespace
