#include "output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using study::OutputFile;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pend-output-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir_)) {
            n.push_back(e.path().filename());
        }
        std::sort(n.begin(), n.end());
        return n;
    }
    void write_old(const fs::path& p) const { std::ofstream(p, std::ios::binary) << "old"; }

    fs::path dir_;
};

// The target changes only at commit: before it a temporary beside the target holds the text.
TEST_F(OutputFileTest, ReplacesTheTargetOnlyAtCommit) {
    const fs::path target = dir_ / "out.txt";
    write_old(target);
    OutputFile f;
    ASSERT_EQ(f.open(target.string()), "");
    std::fputs("new", f.stream());
    ASSERT_EQ(names().size(), 2U);  // the old file and the temporary
    EXPECT_EQ(f.close(), "");
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(f.commit(), "");
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

// Discarded, or dropped unfinished (a failure on the way), the old file stays and the temporary
// goes; a new target is then never created.
TEST_F(OutputFileTest, DiscardedLeavesTheOldFileAndNoTemporary) {
    const fs::path target = dir_ / "out.txt";
    write_old(target);
    {
        OutputFile f;
        ASSERT_EQ(f.open(target.string()), "");
        std::fputs("new", f.stream());
    }
    EXPECT_EQ(slurp(target), "old");
    OutputFile g;
    ASSERT_EQ(g.open((dir_ / "fresh.txt").string()), "");
    ASSERT_EQ(g.close(), "");
    g.discard();
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

TEST_F(OutputFileTest, KeepsTheReplacedFilesPermissionsAndLinks) {
    const fs::path real = dir_ / "real.txt";
    write_old(real);
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    fs::create_symlink("real.txt", dir_ / "link.txt");
    OutputFile f;
    ASSERT_EQ(f.open((dir_ / "link.txt").string()), "");
    std::fputs("new", f.stream());
    ASSERT_EQ(f.close(), "");
    ASSERT_EQ(f.commit(), "");
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
    EXPECT_EQ(slurp(real), "new");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(names(), (std::vector<std::string>{"link.txt", "real.txt"}));
}

// A device is written in place (never replaced), "-" is standard output, and each failure says
// which file and why.
TEST_F(OutputFileTest, DevicesStandardOutputAndFailures) {
    OutputFile null_device;
    ASSERT_EQ(null_device.open("/dev/null"), "");
    std::fputs("gone", null_device.stream());
    EXPECT_EQ(null_device.close(), "");
    EXPECT_EQ(null_device.commit(), "");
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    OutputFile out;
    ASSERT_EQ(out.open("-"), "");
    EXPECT_EQ(out.stream(), stdout);
    EXPECT_EQ(out.name(), "standard output");
    EXPECT_EQ(out.close(), "");

    OutputFile full;
    ASSERT_EQ(full.open("/dev/full"), "");
    for (int i = 0; i < 10000; ++i) {
        std::fputs("a line that does not fit\n", full.stream());
    }
    EXPECT_EQ(full.close(), "writing /dev/full failed: No space left on device");

    OutputFile folder;
    EXPECT_EQ(folder.open(dir_.string()), "cannot create " + dir_.string() + ": Is a directory");
    OutputFile missing;
    const std::string nowhere = (dir_ / "no" / "such.txt").string();
    EXPECT_EQ(missing.open(nowhere), "cannot create " + nowhere + ": No such file or directory");
    EXPECT_TRUE(fs::is_empty(dir_));
}

// Each signal the handler takes removes the open temporaries and exits with 128 + its number;
// the old file stays as it was.
TEST_F(OutputFileTest, SignalsRemoveTheTemporariesAndExit) {
    const fs::path target = dir_ / "out.txt";
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        write_old(target);
        const pid_t pid = ::fork();
        if (pid == 0) {
            study::install_interrupt_cleanup();
            OutputFile a;
            OutputFile b;
            if (!a.open(target.string()).empty() || !b.open((dir_ / "b.txt").string()).empty()) {
                ::_exit(1);
            }
            std::fputs("half", a.stream());
            std::fflush(a.stream());
            ::raise(signal_number);
            ::_exit(2);  // not reached
        }
        int wstatus = 0;
        ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
        ASSERT_TRUE(WIFEXITED(wstatus)) << signal_number;
        EXPECT_EQ(WEXITSTATUS(wstatus), 128 + signal_number);
        EXPECT_EQ(slurp(target), "old") << signal_number;
        EXPECT_EQ(names(), std::vector<std::string>{"out.txt"}) << signal_number;
    }
}

}  // namespace
