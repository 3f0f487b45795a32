// pil_host itself against stand-ins for the emulator: a missing program, /bin/false, and
// tests/fake_qemu.sh, which talks the firmware's line protocol with replies the test chooses or
// fails in a chosen way. Each case checks pil_host's exit status and its whole output, and that
// it left nothing behind: its temporary folder ($TMPDIR points at one of the test's own) is
// empty, and no process is left. This test process is the subreaper of its descendants, so a
// process pil_host leaves running, or unreaped, becomes its child, which children() finds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "design_file.h"
#include "pil.h"
#include "pil_design.h"
#include "pil_support.h"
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

// The reply's line without its line end: the commands, then the states.
std::string reply_line(const pil::Reply& r) {
    std::string line;
    const auto add = [&line](q15 count) {
        char field[8];
        std::snprintf(field, sizeof field, "%s%04x", line.empty() ? "" : " ",
                      static_cast<unsigned>(static_cast<uint16_t>(count)));
        line += field;
    };
    for (const q15 v : r.commands) {
        add(v);
    }
    for (const q15 v : r.state) {
        add(v);
    }
    return line;
}
// The reply lines of the fake emulator's script for the first n replies (all by default).
std::vector<std::string> reply_lines(const std::vector<pil::Reply>& replies,
                                     std::size_t n = SIZE_MAX) {
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < std::min(n, replies.size()); ++k) {
        lines.push_back(reply_line(replies[k]));
    }
    return lines;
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

using pil_support::printed;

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

    // With faults, pil_host runs with the interposer preloaded and these rules for it.
    Outcome run_host(std::vector<std::string> args, const std::string& fake = "",
                     const std::string& faults = "") const {
        std::vector<std::string> env = environment(fake);
        if (!faults.empty()) {
            env.emplace_back(std::string("LD_PRELOAD=") + FAULT_INJECT_PATH);
            env.push_back("FAULT_INJECT=" + faults);
        }
        return run(PIL_HOST_PATH, work_, false, std::move(args), env);
    }

    // Starts pil_host without waiting, its streams in the files stdout and stderr, no core
    // dumps, and its standard input closed or a signal ignored (as exec leaves it: SIGCHLD, or
    // SIGHUP as nohup does) if asked.
    pid_t start_host(std::vector<std::string> args, const std::string& fake,
                     bool close_stdin = false, int ignored_signal = 0) const {
        args.insert(args.begin(), PIL_HOST_PATH);
        std::vector<std::string> env = environment(fake);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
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
        const std::string out = (root_ / "stdout").string();
        const std::string err = (root_ / "stderr").string();
        const pid_t pid = fork();
        if (pid == 0) {
            if (close_stdin) {
                close(STDIN_FILENO);
            }
            if (ignored_signal != 0) {
                signal(ignored_signal, SIG_IGN);
            }
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            if (freopen(out.c_str(), "wb", stdout) != nullptr &&
                freopen(err.c_str(), "wb", stderr) != nullptr && chdir(work_.c_str()) == 0) {
                execve(argv[0], argv.data(), envp.data());
            }
            _exit(127);
        }
        return pid;
    }

    // A FILE of the fake's replies, of its own.
    std::string replies(const std::vector<std::string>& lines) {
        const fs::path file = root_ / ("replies" + std::to_string(++replies_files_));
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (const std::string& line : lines) {
            out << line << '\n';
        }
        return file.string();
    }
    // "replay FILE END" for the fake.
    std::string replay(const std::vector<std::string>& lines, const std::string& end) {
        return "replay " + replies(lines) + " " + end;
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
    return reply_lines(host_replies(), n);
}

// Every way the target fails: the exit status and the whole standard error.
TEST_F(PilHost, EveryFailureOfTheTargetIsReportedAndCleanedUp) {
    const std::string fake = FAKE_QEMU_PATH;
    std::vector<std::string> malformed = first_lines(2);
    malformed.emplace_back("12g4 0000 0000 0000 0000");
    // Bytes that are not printable are shown as \xNN: DEL, a tab, a control character.
    std::vector<std::string> unprintable = first_lines(1);
    unprintable.emplace_back(
        "12\x7f"
        "4 0000 0000 0000\t000\x1f");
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
        // The request then meets a pipe with no reader: a failed write, not a SIGPIPE.
        {"request pipe closed", fake, "closed " + replies(first_lines(1)), "10000",
         "pil: the target closed its request pipe at step 1; the emulator was stopped\n"},
        {"target no longer answering", fake, replay(first_lines(5), "sleep"), "200",
         "pil: no reply from the target within 200 ms at step 5; the emulator was stopped\n"},
        {"malformed reply", fake, replay(malformed, "exit:0"), "10000",
         "pil: malformed reply at step 2: 12g4 0000 0000 0000 0000\n"},
        {"unprintable reply", fake, replay(unprintable, "exit:0"), "10000",
         "pil: malformed reply at step 1: 12\\x7f4 0000 0000 0000\\x09000\\x1f\n"},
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
    step0[0].commands[0] = static_cast<q15>(step0[0].commands[0] + 1);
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
        const std::vector<std::string> lines = reply_lines(c.replies);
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

// With --design the loop and the reference are the design's: the program's design gives the
// program's run and output; another design's own replies agree, and the program's differ.
TEST_F(PilHost, RunsTheDesignsLoop) {
    const std::string program_file = DESIGNS_DIR "/program.toml";
    const std::string other_file = FIXTURES_DIR "/pil_other_plant.toml";
    const study::Design other = pil::firmware_design(other_file);
    std::vector<pil::Reply> other_replies;
    for (const pil::StepRecord& step : pil::host_run(other).steps) {
        other_replies.push_back(step.reply);
    }
    struct Case {
        const char* what;
        std::string design;
        std::vector<pil::Reply> replies;
        int status;
    };
    const Case cases[] = {
        {"the program's design, the host's replies", program_file, host_replies(), kSame},
        {"another design, its own replies", other_file, other_replies, kSame},
        {"another design, the program's replies", other_file, host_replies(), kDiffers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> lines = reply_lines(c.replies);
        const Outcome o =
            run_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "fake.elf", "--design", c.design},
                     replay(lines, "exit:0"));
        const study::Design d = pil::firmware_design(c.design);
        Replay same(c.replies);
        const pil::Run expected = pil::run_loop(same, d);
        const pil::Run reference = pil::host_run(d);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, printed(pil::compare(reference, expected), reference, expected));
        EXPECT_EQ(slurp(work_ / "pend.txt"), expected.pend);
        expect_nothing_left();
        fs::remove(work_ / "pend.txt");
    }
    // The program's design: the very output and pend.txt of the run without it.
    const Outcome o = run_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "fake.elf"},
                               replay(first_lines(71), "exit:0"));
    const std::string pend = slurp(work_ / "pend.txt");
    const Outcome with =
        run_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "fake.elf", "--design", program_file},
                 replay(first_lines(71), "exit:0"));
    EXPECT_EQ(with.status, o.status);
    EXPECT_EQ(with.out, o.out);
    EXPECT_EQ(slurp(work_ / "pend.txt"), pend);
    // --check runs nothing: no emulator, no pend.txt; a design of another arithmetic (saturating,
    // rounding to nearest) passes it as the program's does.
    fs::remove(work_ / "pend.txt");
    for (const std::string& file : {other_file, std::string(FIXTURES_DIR "/pil_saturate.toml")}) {
        SCOPED_TRACE(file);
        const Outcome check = run_host(
            {"--check", "--qemu", "/no/such/qemu", "--firmware", "f.elf", "--design", file});
        EXPECT_EQ(check.status, kSame);
        EXPECT_EQ(check.out + check.err, "");
        EXPECT_FALSE(fs::exists(work_ / "pend.txt"));
        expect_nothing_left();
    }
}

TEST_F(PilHost, CommandLineAndOutputErrors) {
    const std::string answers = replay(first_lines(71), "exit:0");
    const std::string missing = (root_ / "missing").string();
    const std::string bad_key = (root_ / "bad_key.toml").string();
    std::ofstream(bad_key) << "[sensors]\nrange = [4.0, 2.0, 1000.0]\nrnage = 1\n";
    const std::string overflow = FIXTURES_DIR "/pil_row_overflow.toml";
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
        {"a limit past an hour",
         {"--firmware", "f.elf", "--timeout-ms", "3600001"},
         kBadCommandLine,
         "pil: --timeout-ms"},
        {"a limit that is not a number",
         {"--firmware", "f.elf", "--timeout-ms", "soon"},
         kBadCommandLine,
         "pil: --timeout-ms"},
        {"a design that cannot be read",
         {"--qemu", FAKE_QEMU_PATH, "--firmware", "f.elf", "--design", missing},
         kBadCommandLine,
         "pil: --design: " + missing + ": cannot read: No such file or directory\n"},
        {"a design with a bad key",
         {"--qemu", FAKE_QEMU_PATH, "--firmware", "f.elf", "--design", bad_key},
         kBadCommandLine,
         "pil: --design: " + bad_key + ":"},
        {"a design past int32, with --check",
         {"--check", "--firmware", "f.elf", "--design", overflow},
         kBadCommandLine,
         "pil: --design: " + overflow + ": state row 0: its sum of |entries| x 32768,"},
        // Found before the emulation (which, with no emulator, would give kTargetFailed), with
        // the system's reason.
        {"no folder for pend.txt",
         {"--qemu", "/no/such/qemu", "--firmware", "f.elf", "--out", missing},
         kNotWritten,
         "pil: cannot write " + missing + "/pend.txt: No such file or directory\n"},
        {"a device for the folder",
         {"--qemu", "/no/such/qemu", "--firmware", "f.elf", "--out", "/dev/full"},
         kNotWritten,
         "pil: cannot write /dev/full/pend.txt: Not a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run_host(c.args, answers);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err.substr(0, c.err.size()), c.err) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        expect_nothing_left();
    }
    // --help is no error: the usage on standard output, status 0.
    const Outcome help = run_host({"--help"});
    EXPECT_EQ(help.status, kSame);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("--timeout-ms"), std::string::npos) << help.out;
}

// The command line as every program of the study takes it: -h and --help alike, --version, each
// alone; numbers by the study's one rule (decimal, nothing around them); CLI11's refusals in the
// program's words, one whole line each, before anything runs.
TEST_F(PilHost, TakesItsCommandLineAsEveryProgramDoes) {
    const Outcome help = run_host({"--help"});
    ASSERT_EQ(help.status, kSame) << help.err;
    EXPECT_TRUE(help.out.starts_with("Runs the closed loop")) << help.out;
    EXPECT_NE(help.out.find("Usage: pil_host [OPTIONS]\n"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--timeout-ms MS "), std::string::npos) << help.out;
    for (const char* noise : {"TEXT", "INT", " in [1"}) {
        EXPECT_EQ(help.out.find(noise), std::string::npos) << noise << "\n" << help.out;
    }
    const Outcome h = run_host({"-h"});
    EXPECT_EQ(h.status, kSame);
    EXPECT_EQ(h.out, help.out);
    EXPECT_EQ(h.err, "");
    const Outcome version = run_host({"--version"});
    EXPECT_EQ(version.status, kSame);
    EXPECT_EQ(version.out, "pil_host " PEND_VERSION "\n");
    EXPECT_EQ(version.err, "");

    const std::vector<std::string> firmware = {"--qemu", FAKE_QEMU_PATH, "--firmware", "f.elf"};
    struct Case {
        std::vector<std::string> args;  // after --qemu FAKE --firmware f.elf when `with_firmware`
        bool with_firmware;
        std::string err;  // the whole of standard error
    };
    const Case cases[] = {
        {{"--version", "extra"},
         false,
         "pil: unexpected argument 'extra': --version takes no other argument\n"},
        {{"--help", "--firmware", "f.elf"},
         false,
         "pil: unexpected argument '--firmware': --help takes no other argument\n"},
        {{"-h"}, true, "pil: unexpected argument '--qemu': -h takes no other argument\n"},
        {{"--timeout-ms", "0x10"},
         true,
         "pil: --timeout-ms: hexadecimal is not taken, only decimal: 0x10\n"},
        {{"--timeout-ms", "16 "},
         true,
         "pil: --timeout-ms: spaces around a number are not taken: 16 \n"},
        {{"--timeout-ms", " 16"},
         true,
         "pil: --timeout-ms: spaces around a number are not taken:  16\n"},
        {{"--timeout-ms", "1.5"}, true, "pil: --timeout-ms: not an integer: 1.5\n"},
        {{"--timeout-ms", "0"}, true, "pil: --timeout-ms: 0 is outside 1 to 3600000\n"},
        {{"--timeout-ms", "3600001"}, true, "pil: --timeout-ms: 3600001 is outside 1 to 3600000\n"},
        {{"--timeout-ms", "1e99"}, true, "pil: --timeout-ms: out of range: 1e99\n"},
        {{"--timeout-ms"}, true, "pil: --timeout-ms: needs a value, MS\n"},
        {{"--timeout-ms", "5", "--timeout-ms", "6"},
         true,
         "pil: --timeout-ms: given more than once\n"},
        {{"--check=yes"}, true, "pil: --check: takes no value\n"},
        {{"--bogus"}, true, "pil: unknown option --bogus (pil_host --help lists them)\n"},
        {{"--bogus=1"}, true, "pil: unknown option --bogus (pil_host --help lists them)\n"},
        {{"extra"}, true, "pil: unexpected argument 'extra': takes options only\n"},
        {{"--qemu", FAKE_QEMU_PATH}, false, "pil: --firmware: required\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.with_firmware ? firmware : std::vector<std::string>{};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = run_host(args);
        EXPECT_EQ(o.status, kBadCommandLine) << shown(args);
        EXPECT_EQ(o.err, c.err) << shown(args);
        EXPECT_EQ(o.out, "") << shown(args);
        expect_nothing_left();
    }
    // Decimal, the edges of the range taken: the run goes on to the (fake) emulator's end.
    const std::string answers = replay(first_lines(71), "exit:0");
    for (const char* limit : {"3600000", "3.6e6", "010000"}) {
        std::vector<std::string> args = firmware;
        args.insert(args.end(), {"--timeout-ms", limit});
        const Outcome o = run_host(args, answers);
        EXPECT_EQ(o.status, kSame) << limit << ": " << o.err;
        expect_nothing_left();
    }
}

// pil_host asked to end (SIGTERM, SIGINT, SIGHUP, and every other catchable signal that ends a
// process) stops the emulator and removes its pipes, then ends by the signal; killed outright
// (as by CTest's timeout, SIGKILL) it cannot clean up, but the kernel ends the emulator with it.
TEST_F(PilHost, EndsTheEmulatorWhenItIsEnded) {
    const int signals[] = {SIGTERM, SIGINT,  SIGHUP,  SIGUSR1, SIGUSR2,
                           SIGQUIT, SIGALRM, SIGPIPE, SIGKILL};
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

namespace {

// The names in a folder.
std::string listing(const fs::path& folder) {
    std::string names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names += entry.path().filename().string() + " ";
    }
    return names;
}

// A pend.txt that cannot take the run's file (a folder there), and a run with standard input
// closed (the run's file may get descriptor 0).
TEST_F(PilHost, WritesPendTxtWholeOrNotAtAll) {
    const std::string answers = replay(first_lines(71), "exit:0");
    fs::create_directory(work_ / "pend.txt");
    const Outcome o = run_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "f.elf"}, answers);
    EXPECT_EQ(o.status, kNotWritten);
    EXPECT_EQ(o.err, "pil: cannot write ./pend.txt: Is a directory\n");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(listing(work_), "pend.txt ");
    EXPECT_TRUE(fs::is_directory(work_ / "pend.txt"));
    EXPECT_FALSE(fs::exists(root_ / "ready")) << "the emulator ran before pend.txt was checked";
    expect_nothing_left();
    fs::remove(work_ / "pend.txt");

    const pid_t host = start_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "f.elf"}, answers, true);
    ASSERT_GT(host, 0);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kSame) << status;
    EXPECT_EQ(slurp(root_ / "stderr"), "");
    EXPECT_EQ(slurp(work_ / "pend.txt"), pil::host_run().pend);
    expect_private_pipes();
    expect_nothing_left();
}

// Started with SIGCHLD ignored, pil_host finds its emulator reaped by the kernel, its end
// unknown: that is no success.
TEST_F(PilHost, AnEmulatorReapedElsewhereHasNotSucceeded) {
    const std::string answers = replay(first_lines(71), "exit:0");
    const pid_t host =
        start_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "f.elf"}, answers, false, SIGCHLD);
    ASSERT_GT(host, 0);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kTargetFailed) << status;
    EXPECT_EQ(slurp(root_ / "stderr"),
              "pil: the firmware did not end with success: the emulator ended\n");
    expect_private_pipes();
    expect_nothing_left();
}

// System calls made to fail (tests/fault_inject.cpp): a pend.txt that cannot be completed is not
// left, a failed exchange is reported, and interrupted or would-block calls are made again
// without changing the run.
TEST_F(PilHost, FailedSystemCallsAreReportedOrMadeAgain) {
#ifdef PIL_SANITIZED
    GTEST_SKIP() << "no preloaded interposer under the sanitizers";
#endif
    const std::string answers = replay(first_lines(71), "exit:0");
    const std::string pend = pil::host_run().pend;
    struct Case {
        const char* faults;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {"fchmod:EPERM:0", kNotWritten, "pil: cannot write ./pend.txt: Operation not permitted\n"},
        {"fflush@file:ENOSPC:0:-1", kNotWritten,
         "pil: cannot write ./pend.txt: No space left on device\n"},
        {"fclose@file:EIO:0:-1", kNotWritten, "pil: cannot write ./pend.txt: Input/output error\n"},
        {"rename:EXDEV:0", kNotWritten,
         "pil: cannot write ./pend.txt: Invalid cross-device link\n"},
        {"write@fifo:EIO:3", kTargetFailed, "pil: cannot write the request: Input/output error\n"},
        {"read@fifo:EIO:3", kTargetFailed, "pil: cannot read the reply: Input/output error\n"},
        {"poll:ENOMEM:5", kTargetFailed, "pil: poll failed: Cannot allocate memory\n"},
        {"write@fifo:EAGAIN:0:2,write@fifo:EINTR:2:2", kSame, ""},
        {"read:EINTR:0:2,read@fifo:EAGAIN:2:2", kSame, ""},
        {"poll:EINTR:0:3", kSame, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        const Outcome o =
            run_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "f.elf"}, answers, c.faults);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.err);
        if (c.status == kSame) {
            EXPECT_EQ(slurp(work_ / "pend.txt"), pend);
            EXPECT_EQ(listing(work_), "pend.txt ");
        } else {
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(listing(work_), "");
        }
        expect_private_pipes();
        expect_nothing_left();
        fs::remove(work_ / "pend.txt");
    }
}

// Started with SIGHUP ignored (nohup), pil_host keeps it ignored: a hang-up changes nothing, and
// SIGTERM still stops the emulator and cleans up.
TEST_F(PilHost, ASignalIgnoredAtTheStartStaysIgnored) {
    const pid_t host =
        start_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "fake.elf"}, "sleep", false, SIGHUP);
    ASSERT_GT(host, 0);
    const fs::path ready = root_ / "ready";
    for (int i = 0; i < 2000 && !fs::exists(ready); ++i) {
        usleep(5000);
    }
    ASSERT_TRUE(fs::exists(ready));
    kill(host, SIGHUP);
    usleep(200000);
    EXPECT_EQ(waitpid(host, nullptr, WNOHANG), 0) << "ended by an ignored SIGHUP";
    kill(host, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(slurp(root_ / "stderr"), "pil: interrupted by signal " + std::to_string(SIGTERM) +
                                           "; the emulator was stopped\n");
    expect_private_pipes();
    expect_nothing_left();
}

// The folder of pipes a pil_host killed outright left behind is removed by the next pil_host
// once it has been left a while (TempFolder::kLeftOverAge), not before.
TEST_F(PilHost, AFolderLeftByAKilledHostIsRemovedByTheNext) {
    const pid_t host = start_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "fake.elf"}, "sleep");
    ASSERT_GT(host, 0);
    const fs::path ready = root_ / "ready";
    for (int i = 0; i < 2000 && !fs::exists(ready); ++i) {
        usleep(5000);
    }
    ASSERT_TRUE(fs::exists(ready));
    fs::remove(ready);
    kill(host, SIGKILL);
    ASSERT_EQ(waitpid(host, nullptr, 0), host);
    for (int i = 0; i < 2000 && end_children() == 0; ++i) {
        usleep(5000);  // the emulator, killed with it, comes to this process to be reaped
    }
    std::vector<fs::path> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(tmp_)) {
        left.push_back(entry.path());
    }
    ASSERT_EQ(left.size(), 1U);
    const std::string answers = replay(first_lines(71), "exit:0");
    // Just left: kept (its owner may be about to lock it).
    EXPECT_EQ(run_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "f.elf"}, answers).status, kSame);
    EXPECT_TRUE(fs::exists(left[0]));
    fs::last_write_time(left[0], fs::file_time_type::clock::now() - std::chrono::minutes(2));
    EXPECT_EQ(run_host({"--qemu", FAKE_QEMU_PATH, "--firmware", "f.elf"}, answers).status, kSame);
    expect_nothing_left();
}

// A relative --qemu, or a relative folder in PATH, names the emulator from pil_host's own
// folder, though the emulator runs in the folder of the pipes.
TEST_F(PilHost, FindsARelativeEmulatorFromItsOwnFolder) {
    fs::create_directory(work_ / "bin");
    fs::copy_file(FAKE_QEMU_PATH, work_ / "bin" / "qemu.sh");
    const std::string answers = replay(first_lines(71), "exit:0");
    const std::string pend = pil::host_run().pend;
    struct Case {
        const char* qemu;
        const char* path;  // PATH
    };
    const Case cases[] = {
        {"./bin/qemu.sh", "/usr/bin:/bin"},
        {"bin/qemu.sh", "/usr/bin:/bin"},
        {"qemu.sh", "/usr/bin:bin:/bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qemu);
        std::vector<std::string> env = environment(answers);
        for (std::string& e : env) {
            if (e.starts_with("PATH=")) {
                e = std::string("PATH=") + c.path;
            }
        }
        const Outcome o =
            run(PIL_HOST_PATH, work_, false, {"--qemu", c.qemu, "--firmware", "f.elf"}, env);
        EXPECT_EQ(o.status, kSame) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(slurp(work_ / "pend.txt"), pend);
        expect_private_pipes();
        expect_nothing_left();
        fs::remove(work_ / "pend.txt");
    }
    const Outcome missing = run_host({"--qemu", "no-such-qemu", "--firmware", "f.elf"});
    EXPECT_EQ(missing.status, kTargetFailed);
    EXPECT_EQ(missing.err,
              "pil: the emulator: cannot run no-such-qemu: No such file or directory\n");
    expect_nothing_left();
}

}  // namespace
