#include "output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Under the sanitizers, whose own wrappers of the system calls come first, the interposer
// cannot make them fail.
#if defined(__SANITIZE_ADDRESS__)
#define OUTPUT_FILE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define OUTPUT_FILE_SANITIZED 1
#endif
#endif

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

// Each signal the handler takes removes the open temporaries and exits with 128 + its number,
// or, for those whose default leaves a core dump, ends by the signal; the old file stays as it
// was. A signal ignored where the program started (nohup) stays ignored.
TEST_F(OutputFileTest, SignalsRemoveTheTemporariesAndExit) {
    const fs::path target = dir_ / "out.txt";
    struct Case {
        int signal_number;
        bool core;  // ends by the signal rather than with 128 + its number
    };
    const Case cases[] = {
        {SIGINT, false},  {SIGTERM, false},  {SIGHUP, false},    {SIGPIPE, false}, {SIGUSR1, false},
        {SIGUSR2, false}, {SIGALRM, false},  {SIGVTALRM, false}, {SIGPROF, false}, {SIGIO, false},
        {SIGPWR, false},  {SIGRTMIN, false}, {SIGRTMAX, false},  {SIGQUIT, true},  {SIGABRT, true},
        {SIGXCPU, true},  {SIGXFSZ, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal_number);
        write_old(target);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            study::install_interrupt_cleanup();
            OutputFile a;
            OutputFile b;
            if (!a.open(target.string()).empty() || !b.open((dir_ / "b.txt").string()).empty()) {
                ::_exit(1);
            }
            std::fputs("half", a.stream());
            std::fflush(a.stream());
            ::raise(c.signal_number);
            ::_exit(2);  // not reached
        }
        int wstatus = 0;
        ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
        if (c.core) {
            ASSERT_TRUE(WIFSIGNALED(wstatus)) << wstatus;
            EXPECT_EQ(WTERMSIG(wstatus), c.signal_number);
        } else {
            ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
            EXPECT_EQ(WEXITSTATUS(wstatus), 128 + c.signal_number);
        }
        EXPECT_EQ(slurp(target), "old");
        EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
    }
}

// With a progress line up, the handler ends it with a newline on standard error first, so the
// shell's prompt starts on a line of its own; with none, it writes nothing.
TEST_F(OutputFileTest, SignalsEndAProgressLineWithANewline) {
    for (const bool up : {true, false}) {
        const fs::path err = dir_ / "stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (std::freopen(err.c_str(), "wb", stderr) == nullptr) {
                ::_exit(1);
            }
            study::install_interrupt_cleanup();
            study::set_progress_line_up(up);
            ::raise(SIGTERM);
            ::_exit(2);
        }
        int wstatus = 0;
        ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 128 + SIGTERM) << wstatus;
        EXPECT_EQ(slurp(err), up ? "\n" : "") << up;
        fs::remove(err);
    }
}

// A signal ignored before the handler is installed, or with a handler of its own, keeps what it
// had: the work goes on and the file is made.
TEST_F(OutputFileTest, SignalsIgnoredOrHandledBeforeAreLeftSo) {
    const fs::path target = dir_ / "out.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGHUP, SIG_IGN);
        struct sigaction own {};
        own.sa_handler = [](int) {};
        sigemptyset(&own.sa_mask);
        ::sigaction(SIGUSR2, &own, nullptr);
        study::install_interrupt_cleanup();
        struct sigaction hup {};
        struct sigaction usr2 {};
        ::sigaction(SIGHUP, nullptr, &hup);
        ::sigaction(SIGUSR2, nullptr, &usr2);
        if (hup.sa_handler != SIG_IGN || usr2.sa_handler != own.sa_handler) {
            ::_exit(3);
        }
        OutputFile a;
        if (!a.open(target.string()).empty()) {
            ::_exit(1);
        }
        ::raise(SIGHUP);
        ::raise(SIGUSR2);
        std::fputs("new", a.stream());
        ::_exit(a.close().empty() && a.commit().empty() ? 0 : 4);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

// Two paths name one file when they are one existing file (a hard link, a symbolic link, another
// spelling) or lead to one path not made yet.
TEST_F(OutputFileTest, FileIdentityTellsOneFileFromTwo) {
    write_old(dir_ / "a.txt");
    write_old(dir_ / "b.txt");
    fs::create_hard_link(dir_ / "a.txt", dir_ / "hard.txt");
    fs::create_symlink("a.txt", dir_ / "soft.txt");
    fs::create_symlink("new.txt", dir_ / "dangling.txt");
    fs::create_directory(dir_ / "sub");
    using study::FileIdentity;
    const auto same = [](const fs::path& x, const fs::path& y) {
        return FileIdentity(x.string()).same_file(FileIdentity(y.string()));
    };
    EXPECT_TRUE(same(dir_ / "a.txt", dir_ / "a.txt"));
    EXPECT_TRUE(same(dir_ / "a.txt", dir_ / "hard.txt"));
    EXPECT_TRUE(same(dir_ / "soft.txt", dir_ / "a.txt"));
    EXPECT_TRUE(same(dir_ / "sub" / ".." / "a.txt", dir_ / "a.txt"));
    EXPECT_TRUE(same(dir_ / "new.txt", dir_ / "sub" / ".." / "new.txt"));
    EXPECT_TRUE(same(dir_ / "dangling.txt", dir_ / "new.txt"));
    EXPECT_FALSE(same(dir_ / "a.txt", dir_ / "b.txt"));
    EXPECT_FALSE(same(dir_ / "new.txt", dir_ / "other.txt"));
    EXPECT_FALSE(same(dir_ / "new.txt", dir_ / "a.txt"));
    // A relative path is taken from the working folder.
    const fs::path here = fs::current_path();
    fs::current_path(dir_);
    const bool relative = same("a.txt", dir_ / "hard.txt") && same("./new.txt", dir_ / "new.txt");
    fs::current_path(here);
    EXPECT_TRUE(relative);
}

// What cannot be replaced is refused with the reason, and nothing is left: a loop of links, a
// pipe nobody reads, a socket, the file standard error goes to. A pipe with a reader is written
// in place.
TEST_F(OutputFileTest, RefusesWhatCannotBeReplaced) {
    fs::create_symlink("loop2", dir_ / "loop1");
    fs::create_symlink("loop1", dir_ / "loop2");
    const std::string loop = (dir_ / "loop1").string();
    OutputFile looped;
    EXPECT_EQ(looped.open(loop), "cannot create " + loop + ": Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(loop));

    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    OutputFile unread;
    EXPECT_EQ(unread.open(fifo), "cannot create " + fifo + ": a pipe with no reader");
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    OutputFile read;
    ASSERT_EQ(read.open(fifo), "");
    EXPECT_FALSE(read.replaces());
    std::fputs("through", read.stream());
    EXPECT_EQ(read.close(), "");
    EXPECT_EQ(read.commit(), "");
    char got[16] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 7);
    EXPECT_EQ(std::string(got), "through");
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(fifo));

    const std::string socket_path = (dir_ / "socket").string();
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    OutputFile socket_file;
    EXPECT_EQ(socket_file.open(socket_path),
              "cannot create " + socket_path + ": a socket, not a file");
    ::close(sock);

    // Standard error on a file: renamed over, its messages would go to the old one.
    const fs::path log = dir_ / "log.txt";
    write_old(log);
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    OutputFile onto_stderr;
    const std::string why = onto_stderr.open(log.string());
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(why, "cannot replace " + log.string() + ": standard error goes to that file");
    EXPECT_EQ(slurp(log), "old");
    EXPECT_EQ(names(), (std::vector<std::string>{"fifo", "log.txt", "loop1", "loop2", "socket"}));
}

// The file standard output goes to (as after `> FILE`, or through /dev/stdout) is standard
// output itself, written through it: a rename over it would leave what is printed in the old
// file, unlinked.
TEST_F(OutputFileTest, TheFileOfStandardOutputIsStandardOutput) {
    const fs::path file = dir_ / "out.txt";
    write_old(file);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    OutputFile by_name;
    OutputFile by_device;
    const std::string by_name_opened = by_name.open(file.string());
    const std::string by_device_opened = by_device.open("/dev/stdout");
    const bool both_standard = by_name.is_standard_output() && by_device.is_standard_output() &&
                               by_name.stream() == stdout && by_device.stream() == stdout &&
                               !by_name.replaces() && by_name.name() == "standard output";
    if (by_name_opened.empty()) {
        std::fputs("new", by_name.stream());
    }
    const std::string closed = by_name.close();
    const std::string committed = by_name.commit();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(by_name_opened, "");
    EXPECT_EQ(by_device_opened, "");
    EXPECT_TRUE(both_standard);
    EXPECT_EQ(closed, "");
    EXPECT_EQ(committed, "");
    EXPECT_EQ(slurp(file), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"out.txt"});
}

// A set of files is replaced whole or not at all: a target that can no longer be replaced (a
// folder there now) is found before any is renamed, and every old file stays.
TEST_F(OutputFileTest, ASetIsReplacedWholeOrNotAtAll) {
    std::vector<OutputFile> files(3);
    write_old(dir_ / "a.txt");
    write_old(dir_ / "c.txt");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        OutputFile& f = files[static_cast<std::size_t>(name[0] - 'a')];
        ASSERT_EQ(f.open((dir_ / name).string()), "");
        std::fputs("new", f.stream());
        ASSERT_EQ(f.close(), "");
    }
    fs::remove(dir_ / "c.txt");
    fs::create_directory(dir_ / "c.txt");
    EXPECT_EQ(study::commit_all(files),
              "cannot replace " + (dir_ / "c.txt").string() + ": Is a directory");
    EXPECT_EQ(slurp(dir_ / "a.txt"), "old");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "c.txt"}));

    // Every target fine: all are replaced, no temporary is left.
    fs::remove(dir_ / "c.txt");
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        OutputFile& f = files[static_cast<std::size_t>(name[0] - 'a')];
        ASSERT_EQ(f.open((dir_ / name).string()), "");
        std::fputs(name, f.stream());
        ASSERT_EQ(f.close(), "");
    }
    EXPECT_EQ(study::commit_all(files), "");
    EXPECT_EQ(slurp(dir_ / "a.txt"), "a.txt");
    EXPECT_EQ(slurp(dir_ / "b.txt"), "b.txt");
    EXPECT_EQ(slurp(dir_ / "c.txt"), "c.txt");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

// A rename that fails after others were made (as over a file another user owns in a sticky
// folder, or one mounted there) undoes them: the old files are put back and the new ones go.
// Where the file system cannot exchange two names, the old file is renamed over. The failures
// are made by the interposer linked into this test (tests/support/fault_inject.cpp).
TEST_F(OutputFileTest, AFailedRenameUndoesTheOthers) {
#ifdef OUTPUT_FILE_SANITIZED
    GTEST_SKIP() << "the sanitizers' wrappers of these calls come before the interposer";
#endif
    struct Case {
        const char* faults;
        std::vector<const char*> old_files;  // of a.txt, b.txt, c.txt
        std::string why;                     // the file that failed and the reason, or ""
    };
    const Case cases[] = {
        // a.txt is exchanged with its old file, b.txt renamed (the first rename), c.txt fails.
        {"rename:EIO:1", {"a.txt"}, "c.txt: Input/output error"},
        // a.txt's exchange fails: nothing is renamed.
        {"renameat2:EIO:0", {"a.txt", "c.txt"}, "a.txt: Input/output error"},
        // c.txt's exchange fails: a.txt's is made again, back.
        {"renameat2:EIO:1", {"a.txt", "c.txt"}, "c.txt: Input/output error"},
        // No exchange on this file system: the old files are renamed over.
        {"renameat2:EINVAL:0:-1", {"a.txt", "c.txt"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        for (const std::string& name : names()) {
            fs::remove(dir_ / name);
        }
        std::vector<std::string> old_names;
        for (const char* name : c.old_files) {
            write_old(dir_ / name);
            old_names.emplace_back(name);
        }
        std::vector<OutputFile> files(3);
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            OutputFile& f = files[static_cast<std::size_t>(name[0] - 'a')];
            ASSERT_EQ(f.open((dir_ / name).string()), "");
            std::fputs("new", f.stream());
            ASSERT_EQ(f.close(), "");
        }
        ::setenv("FAULT_INJECT", c.faults, 1);
        const std::string why = study::commit_all(files);
        ::unsetenv("FAULT_INJECT");
        if (c.why.empty()) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
            for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
                EXPECT_EQ(slurp(dir_ / name), "new") << name;
            }
        } else {
            EXPECT_EQ(why, "cannot replace " + (dir_ / c.why).string());
            EXPECT_EQ(names(), old_names);
            for (const std::string& name : old_names) {
                EXPECT_EQ(slurp(dir_ / name), "old") << name;
            }
        }
    }
}

// The interrupt handler records at most 32 temporaries at once: one more is refused (and made
// once one goes), never left unrecorded.
TEST_F(OutputFileTest, AsManyTemporariesAsTheHandlerRecords) {
    std::vector<OutputFile> files(33);
    for (std::size_t i = 0; i < 32; ++i) {
        ASSERT_EQ(files[i].open((dir_ / std::to_string(i)).string()), "") << i;
    }
    const std::string one_more = (dir_ / "32").string();
    EXPECT_EQ(files[32].open(one_more), "cannot create " + one_more + ": Too many open files");
    EXPECT_EQ(names().size(), 32U);
    files[0].discard();
    EXPECT_EQ(files[32].open(one_more), "");
    for (OutputFile& f : files) {
        f.discard();
    }
    EXPECT_TRUE(fs::is_empty(dir_));
}

// A device that cannot be opened gives the system's reason (here /dev/tty with no controlling
// terminal), not that of a pipe.
TEST_F(OutputFileTest, ADeviceThatCannotBeOpenedGivesTheReason) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no controlling terminal
        OutputFile tty;
        const std::string why = tty.open("/dev/tty");
        const ssize_t ignored = ::write(report[1], why.data(), why.size());
        static_cast<void>(ignored);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string why;
    char buffer[256];
    for (ssize_t n = 0; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        why.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(why, "cannot create /dev/tty: No such device or address");
}

}  // namespace

namespace study {
namespace {

// A folder written whole: nothing at the target until install, then the whole of it; a folder
// there before replaced with what it held; dropped or interrupted, nothing left beside.
TEST_F(OutputFileTest, AFolderIsWrittenWholeBesideThenInstalled) {
    const fs::path target = dir_ / "report";
    {
        TemporaryFolder folder;
        ASSERT_EQ(folder.make(target.string() + "/"), "");
        std::ofstream(fs::path(folder.path()) / "a.txt") << "first";
        EXPECT_FALSE(fs::exists(target));
        ASSERT_EQ(folder.install(), "");
    }
    EXPECT_EQ(slurp(target / "a.txt"), "first");
    // As mkdir makes a folder, not mkdtemp's owner alone.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0777 & ~mask));
    {
        TemporaryFolder folder;
        ASSERT_EQ(folder.make(target.string()), "");
        std::ofstream(fs::path(folder.path()) / "b.txt") << "second";
        EXPECT_EQ(slurp(target / "a.txt"), "first");
        ASSERT_EQ(folder.install(), "");
    }
    EXPECT_FALSE(fs::exists(target / "a.txt"));
    EXPECT_EQ(slurp(target / "b.txt"), "second");
    EXPECT_EQ(names(), std::vector<std::string>{"report"});
    {
        TemporaryFolder dropped;
        ASSERT_EQ(dropped.make(target.string()), "");
        std::ofstream(fs::path(dropped.path()) / "c.txt") << "never";
    }
    EXPECT_EQ(names(), std::vector<std::string>{"report"});
    EXPECT_NE(TemporaryFolder().make((dir_ / "none" / "report").string()), "");

    // Interrupted while a file in it is being written: the file's temporary, then the folder.
    const pid_t pid = ::fork();
    if (pid == 0) {
        install_interrupt_cleanup();
        TemporaryFolder folder;
        OutputFile f;
        if (!folder.make((dir_ / "other").string()).empty() ||
            !f.open(folder.path() + "/x.txt").empty()) {
            ::_exit(1);
        }
        std::fputs("half", f.stream());
        std::fflush(f.stream());
        ::raise(SIGTERM);
        ::_exit(2);  // not reached
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
    EXPECT_EQ(WEXITSTATUS(wstatus), 128 + SIGTERM);
    EXPECT_EQ(names(), std::vector<std::string>{"report"});
}

}  // namespace
}  // namespace study
