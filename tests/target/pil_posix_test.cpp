// The owners of what the processor-in-the-loop run takes from the system: the temporary folder,
// a file descriptor and a child process, each given back on every path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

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

// stop() ends the child's whole process group, and what does not end on SIGTERM gets SIGKILL.
TEST_F(Posix, StopEndsTheProcessGroup) {
    // What the group leaves behind comes to this process, and can be seen to have ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    pid_t background = 0;
    {
        pil::ChildProcess child({"sh", "-c", "sleep 600 & echo $! > background; wait"},
                                root_.string());
        for (int i = 0; i < 2000 && slurp(root_ / "background").empty(); ++i) {
            usleep(5000);
        }
        background = static_cast<pid_t>(std::stol("0" + slurp(root_ / "background")));
        ASSERT_GT(background, 0);
        EXPECT_FALSE(child.wait_for(std::chrono::milliseconds(1)));
        child.stop();
        EXPECT_FALSE(child.running());
        EXPECT_EQ(child.ending(), "was killed by signal " + std::to_string(SIGTERM));
    }
    int status = 0;
    ASSERT_EQ(waitpid(background, &status, 0), background);
    EXPECT_TRUE(WIFSIGNALED(status));

    pil::ChildProcess stubborn({"sh", "-c", "trap '' TERM; echo > started; exec sleep 600"},
                               root_.string());
    for (int i = 0; i < 2000 && !fs::exists(root_ / "started"); ++i) {
        usleep(5000);
    }
    stubborn.stop();
    EXPECT_EQ(stubborn.ending(), "was killed by signal " + std::to_string(SIGKILL));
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
