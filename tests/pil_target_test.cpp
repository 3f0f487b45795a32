// pil_host itself against stand-ins for the emulator: a missing program, /bin/false, and
// tests/fake_qemu.sh, which talks the firmware's line protocol with replies the test chooses or
// fails in a chosen way. Each case checks pil_host's exit status and its whole output, and that
// it left nothing behind: its temporary folder ($TMPDIR points at one of the test's own) is
// empty, and no process is left. This test process is the subreaper of its descendants, so a
// process pil_host leaves running, or unreaped, becomes its child, which children() finds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pil.h"
#include "program_test.h"

namespace {

using namespace program_test;

// pil_host's exit statuses.
constexpr int kSame = 0;            // every count and byte agrees with the host build
constexpr int kDiffers = 1;         // the run completed and differs
constexpr int kBadCommandLine = 2;  // CLI11's message
constexpr int kTargetFailed = 3;    // one line says why; the emulator is stopped
constexpr int kNotWritten = 4;      // the run's pend.txt could not be written

// The processes whose parent is this one, zombies included.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!all_digits(name)) {
            continue;
        }
        std::ifstream stat_file(entry.path() / "stat");
        std::string stat;
        std::getline(stat_file, stat);
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(name_end + 1));
        char state = 0;
        long parent = 0;
        if (rest >> state >> parent && parent == static_cast<long>(getpid())) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// Kills and reaps what children() finds, so that a failed test leaves nothing running; returns
// how many there were.
std::size_t end_children() {
    const std::vector<pid_t> left = children();
    for (const pid_t pid : left) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return left.size();
}

std::string reply_line(const pil::Reply& r) {
    char line[32];
    const auto bits = [](q15 count) { return static_cast<unsigned>(static_cast<uint16_t>(count)); };
    std::snprintf(line, sizeof line, "%04x %04x %04x %04x %04x", bits(r.command), bits(r.state[0]),
                  bits(r.state[1]), bits(r.state[2]), bits(r.state[3]));
    return line;
}

// A target in this process that answers with given replies: the run pil_host must make of them.
class Replay {
public:
    explicit Replay(std::vector<pil::Reply> replies) : replies_(std::move(replies)) {}
    pil::Reply exchange(const pil::Sensors&) { return replies_.at(next_++); }

private:
    std::vector<pil::Reply> replies_;
    std::size_t next_ = 0;
};

std::string printed(const pil::Comparison& c, const pil::Run& reference, const pil::Run& run) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* memory = open_memstream(&buffer, &size);
    pil::print(memory, c, reference, run);
    std::fclose(memory);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

std::vector<pil::Reply> host_replies() {
    std::vector<pil::Reply> replies;
    for (const pil::StepRecord& step : pil::host_run().steps) {
        replies.push_back(step.reply);
    }
    return replies;
}

class PilHost : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        tmp_ = root_ / "tmp";
        fs::create_directory(tmp_);
    }

    // The environment of pil_host: $TMPDIR, the fake's instructions, and PATH for the fake.
    std::vector<std::string> environment(const std::string& fake) const {
        const char* path = std::getenv("PATH");
        return {"TMPDIR=" + tmp_.string(), "PIL_FAKE=" + fake,
                "PIL_FAKE_READY=" + (root_ / "ready").string(),
                std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
    }

    Outcome run_host(std::vector<std::string> args, const std::string& fake = "") const {
        return run(PIL_HOST_PATH, work_, false, std::move(args), environment(fake));
    }

    // Starts pil_host without waiting, its streams in the files stdout and stderr.
    pid_t start_host(std::vector<std::string> args, const std::string& fake) const {
        args.insert(args.begin(), PIL_HOST_PATH);
        std::vector<std::string> env = environment(fake);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const std::string out = (root_ / "stdout").string();
        const std::string err = (root_ / "stderr").string();
        const pid_t pid = fork();
        if (pid == 0) {
            if (freopen(out.c_str(), "wb", stdout) != nullptr &&
                freopen(err.c_str(), "wb", stderr) != nullptr && chdir(work_.c_str()) == 0) {
                execve(argv[0], argv.data(), envp.data());
            }
            _exit(127);
        }
        return pid;
    }

    // "replay FILE END" for the fake, with lines in a FILE of its own.
    std::string replay(const std::vector<std::string>& lines, const std::string& end) {
        const fs::path file = root_ / ("replies" + std::to_string(++replies_files_));
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines) {
            out << line << '\n';
        }
        return "replay " + file.string() + " " + end;
    }

    // What the fake saw where it ran: a folder of pil_host's own in $TMPDIR, mode 0700, with
    // both pipes mode 0600.
    void expect_private_pipes() const {
        const fs::path ready = root_ / "ready";
        std::ifstream in(ready);
        std::string folder;
        std::string modes;
        std::getline(in, folder);
        for (std::string mode; std::getline(in, mode);) {
            modes += mode + " ";
        }
        EXPECT_EQ(fs::path(folder).parent_path(), tmp_);
        EXPECT_EQ(fs::path(folder).filename().string().substr(0, 4), "pil-");
        EXPECT_EQ(modes, "700 600 600 ");
        fs::remove(ready);
    }

    // Once pil_host has ended: nothing in its temporary folder and no process left (any found is
    // killed and reaped, so that a failure leaves nothing either).
    void expect_nothing_left() const {
        std::string left_files;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tmp_)) {
            left_files += entry.path().string() + " ";
        }
        EXPECT_EQ(left_files, "") << "left in $TMPDIR";
        EXPECT_EQ(end_children(), 0U) << "processes left behind";
    }

    fs::path tmp_;
    int replies_files_ = 0;
};

std::vector<std::string> first_lines(std::size_t n) {
    std::vector<std::string> lines;
    const std::vector<pil::Reply> replies = host_replies();
    for (std::size_t k = 0; k < n; ++k) {
        lines.push_back(reply_line(replies.at(k)));
    }
    return lines;
}

// Every way the target fails: the exit status and the whole standard error.
TEST_F(PilHost, EveryFailureOfTheTargetIsReportedAndCleanedUp) {
    const std::string fake = FAKE_QEMU_PATH;
    std::vector<std::string> malformed = first_lines(2);
    malformed.emplace_back("12g4 0000 0000 0000 0000");
    struct Case {
        const char* what;
        std::string qemu;
        std::string fake;  // PIL_FAKE
        const char* limit_ms;
        std::string err;
    };
    const Case cases[] = {
        {"emulator missing", "/no/such/qemu", "", "10000",
         "pil: the emulator: cannot run /no/such/qemu: No such file or directory\n"},
        {"emulator not starting", "/bin/false", "", "10000",
         "pil: the emulator /bin/false exited with status 1 before the firmware opened its "
         "pipe\n"},
        {"pipe never opened", fake, "sleep", "200",
         "pil: the firmware did not open its pipe within 200 ms; the emulator was stopped\n"},
        {"emulator dying mid-run", fake, replay(first_lines(5), "exit:3"), "10000",
         "pil: the emulator exited with status 3 at step 5, before replying\n"},
        {"target no longer answering", fake, replay(first_lines(5), "sleep"), "200",
         "pil: no reply from the target within 200 ms at step 5; the emulator was stopped\n"},
        {"malformed reply", fake, replay(malformed, "exit:0"), "10000",
         "pil: malformed reply at step 2: 12g4 0000 0000 0000 0000\n"},
        {"emulator not ending", fake, replay(first_lines(71), "sleep"), "200",
         "pil: the emulator did not end within 200 ms after the last step; it was stopped\n"},
        {"firmware failing", fake, replay(first_lines(71), "exit:1"), "10000",
         "pil: the firmware did not end with success: the emulator exited with status 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run_host(
            {"--qemu", c.qemu, "--firmware", "fake.elf", "--timeout-ms", c.limit_ms}, c.fake);
        EXPECT_EQ(o.status, kTargetFailed);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(fs::exists(work_ / "pend.txt"));
        if (c.qemu == fake) {
            expect_private_pipes();
        }
        expect_nothing_left();
    }
}

// A target that answers the whole run: pil_host prints the comparison the library makes of the
// same replies, writes the run's pend.txt, and exits 0 only when everything agrees.
TEST_F(PilHost, ComparesWhatTheTargetAnswers) {
    const std::vector<pil::Reply> host = host_replies();
    std::vector<pil::Reply> step0 = host;
    step0[0].command = static_cast<q15>(step0[0].command + 1);
    std::vector<pil::Reply> late = host;
    late[40].state[3] = static_cast<q15>(late[40].state[3] - 4);
    struct Case {
        const char* what;
        std::vector<pil::Reply> replies;
        int status;
        const char* first_difference;  // the line the comparison must print, or none
    };
    const Case cases[] = {
        {"the host's own replies", host, kSame, nullptr},
        {"a command off at step 0", step0, kDiffers, "first difference at step 0:\n"},
        {"a state off at step 40", late, kDiffers, "first difference at step 40:\n"},
    };
    const pil::Run reference = pil::host_run();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines;
        for (const pil::Reply& r : c.replies) {
            lines.push_back(reply_line(r));
        }
        const Outcome o =
            run_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "fake.elf"}, replay(lines, "exit:0"));
        Replay same(c.replies);
        const pil::Run expected = pil::run_loop(same);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, printed(pil::compare(reference, expected), reference, expected));
        if (c.first_difference != nullptr) {
            EXPECT_NE(o.out.find(c.first_difference), std::string::npos) << o.out;
        } else {
            EXPECT_EQ(o.out.find("first difference"), std::string::npos) << o.out;
        }
        EXPECT_EQ(slurp(work_ / "pend.txt"), expected.pend);
        expect_private_pipes();
        expect_nothing_left();
        fs::remove(work_ / "pend.txt");
    }
}

TEST_F(PilHost, CommandLineAndOutputErrors) {
    const std::string answers = replay(first_lines(71), "exit:0");
    const std::string missing = (root_ / "missing").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;  // the start of the standard error (the rest is CLI11's wording)
    };
    const Case cases[] = {
        {"no firmware", {"--qemu", FAKE_QEMU_PATH}, kBadCommandLine, "pil: --firmware"},
        {"a limit of 0",
         {"--firmware", "f.elf", "--timeout-ms", "0"},
         kBadCommandLine,
         "pil: --timeout-ms"},
        {"a limit that is not a number",
         {"--firmware", "f.elf", "--timeout-ms", "soon"},
         kBadCommandLine,
         "pil: --timeout-ms"},
        {"no folder for pend.txt",
         {"--qemu", FAKE_QEMU_PATH, "--firmware", "f.elf", "--out", missing},
         kNotWritten,
         "pil: cannot write " + missing + "/pend.txt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run_host(c.args, answers);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err.substr(0, c.err.size()), c.err) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        expect_nothing_left();
    }
}

// pil_host asked to end (SIGTERM, SIGINT, SIGHUP) stops the emulator and removes its pipes, then
// ends by the signal; killed outright (as by CTest's timeout, SIGKILL) it cannot clean up, but
// the kernel ends the emulator with it.
TEST_F(PilHost, EndsTheEmulatorWhenItIsEnded) {
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGKILL};
    for (const int signal_number : signals) {
        SCOPED_TRACE(signal_number);
        const pid_t host =
            start_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "fake.elf"}, "sleep");
        ASSERT_GT(host, 0);
        // The fake shows it has started; 10 s is far more than it needs.
        const fs::path ready = root_ / "ready";
        for (int i = 0; i < 2000 && !fs::exists(ready); ++i) {
            usleep(5000);
        }
        EXPECT_TRUE(fs::exists(ready));
        kill(host, signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(host, &status, 0), host);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
        if (signal_number == SIGKILL) {
            // The fake, now this process's child, was killed with pil_host.
            pid_t ended = 0;
            for (int i = 0; i < 2000 && (ended = waitpid(-1, &status, WNOHANG)) == 0; ++i) {
                usleep(5000);
            }
            EXPECT_EQ(end_children(), 0U) << "the emulator outlived pil_host";
            ASSERT_GT(ended, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        } else {
            EXPECT_EQ(slurp(root_ / "stderr"), "pil: interrupted by signal " +
                                                   std::to_string(signal_number) +
                                                   "; the emulator was stopped\n");
            expect_nothing_left();
        }
        fs::remove_all(tmp_);
        fs::create_directory(tmp_);
        fs::remove(ready);
    }
}

}  // namespace
