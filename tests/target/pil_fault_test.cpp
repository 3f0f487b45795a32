// The child process owner's error paths, reached through the interposer linked into this program
// (tests/fault_inject.cpp): a pipe or fork that fails, a child that cannot set itself up or
// report its failed exec, waits interrupted by a signal, and a stop that is asked twice. Under
// the sanitizers, whose own wrappers of these calls come first, every case is skipped.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "pil_support.h"
#include "posix.h"

extern "C" long fault_inject_calls(const char* name);

namespace {

// The descriptors this process has open.
std::vector<int> open_fds() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && std::atoi(name.c_str()) != own) {
            fds.push_back(std::atoi(name.c_str()));
        }
    }
    closedir(dir);
    return fds;
}

class PilFault : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef PIL_SANITIZED
        GTEST_SKIP() << "the sanitizers' wrappers of these calls come before the interposer";
#endif
    }
    void TearDown() override {
        unsetenv("FAULT_INJECT");
    }
    // The rules for the calls that follow (see tests/fault_inject.cpp).
    static void inject(const char* rules) {
        setenv("FAULT_INJECT", rules, 1);
    }
};

// A pipe or process that cannot be made: the reason, and nothing left open.
TEST_F(PilFault, ChildProcessThatCannotStartThrowsAndLeavesNothingOpen) {
    struct Case {
        const char* rules;
        std::string what;
    };
    const Case cases[] = {
        {"pipe2:EMFILE:0", "cannot make a pipe: Too many open files"},
        {"fork:EAGAIN:0", "cannot start a process: Resource temporarily unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        const std::vector<int> before = open_fds();
        inject(c.rules);
        try {
            const pil::ChildProcess child({"true"}, ".");
            ADD_FAILURE() << "ran as " << child.pid();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
        unsetenv("FAULT_INJECT");
        EXPECT_EQ(open_fds(), before);
    }
}

// A child that cannot tie its life to this process's, or cannot report its failed exec, ends
// with the shell's status for a command that cannot run, 127.
TEST_F(PilFault, ChildThatCannotSetItselfUpEndsWith127) {
    const char* const rules[] = {"prctl:EINVAL:0", "write:EBADF:0"};
    for (const char* r : rules) {
        SCOPED_TRACE(r);
        inject(r);
        pil::ChildProcess child({"/no/such/program"}, ".");
        unsetenv("FAULT_INJECT");
        EXPECT_TRUE(child.wait_for(std::chrono::seconds(60)));
        EXPECT_EQ(child.ending(), "exited with status 127");
    }
}

// The read of the exec's report and the reaping wait, interrupted by a signal, are made again.
TEST_F(PilFault, InterruptedWaitsAreMadeAgain) {
    inject("read:EINTR:0");
    try {
        const pil::ChildProcess child({"/no/such/program"}, ".");
        ADD_FAILURE() << "ran as " << child.pid();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot run /no/such/program: No such file or directory");
    }
    inject("read:EINTR:0:2");
    pil::ChildProcess child({"sh", "-c", "exit 4"}, ".");
    inject("waitpid:EINTR:0");
    EXPECT_TRUE(child.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(child.ending(), "exited with status 4");
    child.stop();
    unsetenv("FAULT_INJECT");
    // Reaped: this process has no child left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Once stopped and reaped, the child's process group number may belong to another group: a
// second stop, and the owner's end, signal nothing.
TEST_F(PilFault, StopSignalsNothingOnceReaped) {
    long kills = 0;
    {
        pil::ChildProcess child({"sleep", "600"}, ".");
        child.stop();
        EXPECT_EQ(child.ending(), "was killed by signal 15");
        kills = fault_inject_calls("kill");
        EXPECT_GT(kills, 0);
        child.stop();
        EXPECT_EQ(fault_inject_calls("kill"), kills);
    }
    EXPECT_EQ(fault_inject_calls("kill"), kills);
}

}  // namespace
