// The owners of what the processor-in-the-loop run takes from the system: the temporary folder,
// a file descriptor and a child process, each given back on every path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "posix.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test in a folder of its own, with $TMPDIR pointing at it.
class Posix : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "posix-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        const char* tmpdir = std::getenv("TMPDIR");
        saved_tmpdir_ = tmpdir != nullptr ? tmpdir : "";
        had_tmpdir_ = tmpdir != nullptr;
        setenv("TMPDIR", root_.c_str(), 1);
    }
    void TearDown() override {
        if (had_tmpdir_) {
            setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        fs::remove_all(root_);
    }

    fs::path root_;
    std::string saved_tmpdir_;
    bool had_tmpdir_ = false;
};

TEST_F(Posix, TempFolderIsPrivateAndRemovedWithWhatItHolds) {
    std::string path;
    {
        const pil::TempFolder folder("pil-");
        path = folder.path();
        EXPECT_EQ(fs::path(path).parent_path(), root_);
        EXPECT_EQ(fs::path(path).filename().string().rfind("pil-", 0), 0U) << path;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700U);
        ASSERT_EQ(mkfifo((path + "/pipe").c_str(), 0600), 0);
        fs::create_directory(path + "/inner");
        std::ofstream(path + "/inner/file") << "x";
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(root_));
}

// A folder left by a process killed outright (its lock gone with it, untouched for
// kLeftOverAge) is removed by the next TempFolder of its prefix. Any other stays: one still
// locked, one touched lately, one of another mode, a link, another prefix or length.
TEST_F(Posix, TempFolderRemovesWhatOwnersKilledOutrightLeft) {
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    const auto make = [&](const std::string& name, fs::perms mode, bool old) {
        fs::create_directory(root_ / name);
        std::ofstream(root_ / name / "pil.in") << "x";
        fs::permissions(root_ / name, mode);
        if (old) {
            fs::last_write_time(root_ / name, long_ago);
        }
    };
    make("pil-left01", fs::perms::owner_all, true);
    make("pil-held01", fs::perms::owner_all, true);
    make("pil-fresh1", fs::perms::owner_all, false);
    make("pil-mode01", fs::perms::owner_all | fs::perms::group_read, true);
    make("pil-longer01", fs::perms::owner_all, true);
    make("qil-left01", fs::perms::owner_all, true);
    make("linked", fs::perms::owner_all, true);
    fs::create_symlink("linked", root_ / "pil-link01");
    const int held = open((root_ / "pil-held01").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::string made;
    {
        const pil::TempFolder folder("pil-");
        made = fs::path(folder.path()).filename().string();
    }
    close(held);
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"linked", "pil-fresh1", "pil-held01", "pil-link01",
                                               "pil-longer01", "pil-mode01", "qil-left01"}))
        << made;
}

// A relative $TMPDIR is made absolute: the folder is the same wherever a child goes.
TEST_F(Posix, TempFolderPathIsAbsolute) {
    fs::create_directory(root_ / "relative");
    const fs::path here = fs::current_path();
    fs::current_path(root_);
    setenv("TMPDIR", "relative", 1);
    std::string path;
    {
        const pil::TempFolder folder("pil-");
        path = folder.path();
    }
    fs::current_path(here);
    EXPECT_EQ(fs::path(path).parent_path(), root_ / "relative");
}

// Every catchable signal that ends a process is taken as a termination request, and the process
// then ends by it; a signal ignored before stays ignored.
TEST_F(Posix, TerminationSignalsAreCaughtUnlessIgnored) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGQUIT, SIGALRM, SIGPIPE,
                                    SIGXCPU, SIGPROF, SIGRTMIN, SIGRTMAX}) {
        SCOPED_TRACE(signal_number);
        const pid_t pid = fork();
        if (pid == 0) {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            signal(SIGHUP, SIG_IGN);
            pil::catch_termination_signals();
            struct sigaction hup {};
            sigaction(SIGHUP, nullptr, &hup);
            raise(SIGHUP);
            if (hup.sa_handler != SIG_IGN || pil::termination_signal() != 0) {
                _exit(3);
            }
            raise(signal_number);
            if (pil::termination_signal() != signal_number) {
                _exit(4);
            }
            pil::end_by_termination_signal();
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    }
}

TEST_F(Posix, TempFolderRefusesAMissingTemporaryFolder) {
    setenv("TMPDIR", (root_ / "missing").c_str(), 1);
    try {
        const pil::TempFolder folder("pil-");
        ADD_FAILURE() << "made " << folder.path();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("no temporary folder: ", 0), 0U) << e.what();
    }
}

TEST_F(Posix, UniqueFdClosesWhatItHolds) {
    const int first = open("/dev/null", O_RDONLY);
    const int second = open("/dev/null", O_RDONLY);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        pil::UniqueFd fd(first);
        EXPECT_EQ(fd.get(), first);
        fd.reset(second);
        EXPECT_EQ(fcntl(first, F_GETFD), -1);
        EXPECT_EQ(fcntl(second, F_GETFD), 0);
    }
    EXPECT_EQ(fcntl(second, F_GETFD), -1);
}

// reset() with no argument leaves nothing held; a descriptor 0 is held and closed like any other
// (with standard input closed, the next open gets it). Standard input is put back after.
TEST_F(Posix, UniqueFdResetAndDescriptorZero) {
    const int saved_stdin = dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin, 0);
    close(STDIN_FILENO);
    const int zero = open("/dev/null", O_RDONLY);
    {
        pil::UniqueFd fd(zero);
        EXPECT_EQ(fd.get(), 0);
    }
    const bool closed_zero = fcntl(STDIN_FILENO, F_GETFD) == -1;
    {
        pil::UniqueFd fd(open("/dev/null", O_RDONLY));
        EXPECT_GE(fd.get(), 0);
        fd.reset();
        EXPECT_EQ(fd.get(), -1);
    }
    // The descriptor 0 of a second open, not closed by the owner that gave its own up.
    const int again = open("/dev/null", O_RDONLY);
    {
        pil::UniqueFd fd(open("/dev/null", O_RDONLY));
        fd.reset();
    }
    const bool zero_kept = again == 0 && fcntl(STDIN_FILENO, F_GETFD) == 0;
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    EXPECT_EQ(zero, 0);
    EXPECT_TRUE(closed_zero);
    EXPECT_TRUE(zero_kept);
}

// Exit statuses and signals, as ending() tells them, and the working folder the child gets.
TEST_F(Posix, ChildProcessReportsHowItEnded) {
    struct Case {
        const char* script;
        std::string ending;
        bool success;
    };
    const Case cases[] = {
        {"pwd > where", "exited with status 0", true},
        {"exit 3", "exited with status 3", false},
        {"kill -USR1 $$", "was killed by signal " + std::to_string(SIGUSR1), false},
        // Its standard input is /dev/null: cat ends at once.
        {"cat > input", "exited with status 0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        pil::ChildProcess child({"sh", "-c", c.script}, root_.string());
        EXPECT_TRUE(child.wait_for(std::chrono::seconds(60)));
        EXPECT_FALSE(child.running());
        EXPECT_EQ(child.ending(), c.ending);
        EXPECT_EQ(child.succeeded(), c.success);
    }
    EXPECT_EQ(slurp(root_ / "where"), root_.string() + "\n");
    EXPECT_EQ(slurp(root_ / "input"), "");
}

TEST_F(Posix, ChildProcessThatCannotRunThrows) {
    try {
        const pil::ChildProcess child({"/no/such/program"}, root_.string());
        ADD_FAILURE() << "ran as " << child.pid();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot run /no/such/program: No such file or directory");
    }
    // Reaped already: no child of this process is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The process id a child wrote in `file`, once it is there.
pid_t written_pid(const fs::path& file) {
    for (int i = 0; i < 2000 && slurp(file).find('\n') == std::string::npos; ++i) {
        usleep(5000);
    }
    return static_cast<pid_t>(std::stol("0" + slurp(file)));
}

// How a process of the child's group that this process (their subreaper) reaps ended: the
// signal that killed it, or -1.
int killed_by(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// stop() ends the child's whole process group: SIGTERM to all of it, then, after the grace
// period, SIGKILL to what is left.
TEST_F(Posix, StopEndsTheProcessGroup) {
    // What the group leaves behind comes to this process, and can be seen to have ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    pid_t background = 0;
    {
        pil::ChildProcess child({"sh", "-c", "sleep 600 & echo $! > background; wait"},
                                root_.string());
        // A group of its own, not this process's.
        EXPECT_EQ(getpgid(child.pid()), child.pid());
        EXPECT_NE(getpgid(child.pid()), getpgrp());
        background = written_pid(root_ / "background");
        ASSERT_GT(background, 0);
        EXPECT_EQ(getpgid(background), child.pid());
        EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(1)));
        child.stop();
        EXPECT_FALSE(child.running());
        EXPECT_EQ(child.ending(), "was killed by signal " + std::to_string(SIGTERM));
    }
    // The SIGTERM went to the whole group: the background process had it too.
    EXPECT_EQ(killed_by(background), SIGTERM);

    // Both ignore SIGTERM (an ignored signal stays so across exec and fork): SIGKILL to the
    // group ends both, once the grace period is over.
    pil::ChildProcess stubborn(
        {"sh", "-c", "trap '' TERM; sleep 600 & echo $! > stubborn; exec sleep 600"},
        root_.string());
    const pid_t stubborn_background = written_pid(root_ / "stubborn");
    ASSERT_GT(stubborn_background, 0);
    const auto start = std::chrono::steady_clock::now();
    stubborn.stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(stubborn.ending(), "was killed by signal " + std::to_string(SIGKILL));
    EXPECT_EQ(killed_by(stubborn_background), SIGKILL);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
}

// A child that takes a moment to end on SIGTERM gets it: its own ending, not SIGKILL.
TEST_F(Posix, StopGivesTheChildItsGracePeriod) {
    pil::ChildProcess child(
        {"sh", "-c", "trap 'sleep 0.3; exit 7' TERM; echo > started; while :; do sleep 0.05; done"},
        root_.string());
    for (int i = 0; i < 2000 && !fs::exists(root_ / "started"); ++i) {
        usleep(5000);
    }
    child.stop();
    EXPECT_EQ(child.ending(), "exited with status 7");
}

// A child that has ended already is not given a grace period, but what it left in its group
// still gets SIGKILL.
TEST_F(Posix, StopEndsWhatAnEndedChildLeftInItsGroup) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    pil::ChildProcess child({"sh", "-c", "trap '' TERM; sleep 600 & echo $! > left; exit 0"},
                            root_.string());
    const pid_t left = written_pid(root_ / "left");
    ASSERT_GT(left, 0);
    EXPECT_TRUE(child.wait_for(std::chrono::seconds(60)));
    const auto start = std::chrono::steady_clock::now();
    child.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(child.ending(), "exited with status 0");
    EXPECT_EQ(killed_by(left), SIGKILL);
}

// The program is found from this process's folder, not the child's: a relative path, and a
// relative folder in PATH.
TEST_F(Posix, ChildProcessFindsItsProgramFromThisFolder) {
    fs::create_directory(root_ / "bin");
    fs::create_directory(root_ / "elsewhere");
    const fs::path tool = root_ / "bin" / "tool.sh";
    std::ofstream(tool) << "#!/bin/sh\npwd > ran\n";
    fs::permissions(tool, fs::perms::owner_all);
    std::ofstream(root_ / "bin" / "plain.sh") << "#!/bin/sh\n";
    const fs::path here = fs::current_path();
    const char* path = std::getenv("PATH");
    const std::string saved_path = path != nullptr ? path : "";
    fs::current_path(root_);
    setenv("PATH", ("/no/such/folder:bin:" + saved_path).c_str(), 1);
    const std::string elsewhere = (root_ / "elsewhere").string();
    std::vector<std::string> ran;
    std::vector<std::string> refused;
    for (const char* program : {"./bin/tool.sh", "bin/tool.sh", "tool.sh"}) {
        try {
            pil::ChildProcess child({program}, elsewhere);
            child.wait_for(std::chrono::seconds(60));
            ran.push_back(child.ending() + ": " + slurp(root_ / "elsewhere" / "ran"));
        } catch (const std::runtime_error& e) {
            ran.push_back(e.what());
        }
    }
    for (const char* program : {"no-such-tool", "plain.sh"}) {
        try {
            const pil::ChildProcess child({program}, elsewhere);
            refused.push_back("ran");
        } catch (const std::runtime_error& e) {
            refused.push_back(e.what());
        }
    }
    fs::current_path(here);
    setenv("PATH", saved_path.c_str(), 1);
    const std::string ran_there = "exited with status 0: " + elsewhere + "\n";
    EXPECT_EQ(ran, (std::vector<std::string>{ran_there, ran_there, ran_there}));
    EXPECT_EQ(refused,
              (std::vector<std::string>{"cannot run no-such-tool: No such file or directory",
                                        "cannot run plain.sh: Permission denied"}));
    // Refused before any process was made.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// The owner going stops and reaps a child that still runs.
TEST_F(Posix, ChildProcessIsEndedWithItsOwner) {
    pid_t pid = 0;
    {
        const pil::ChildProcess child({"sleep", "600"}, root_.string());
        pid = child.pid();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(kill(pid, 0), 0);
    }
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
