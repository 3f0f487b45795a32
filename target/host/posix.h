// Owners of what the processor-in-the-loop run takes from the operating system: a private
// temporary folder, a file descriptor, a child process. Each gives back what it holds on every
// path out, a thrown exception included.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace pil {

// Termination requests caught as a flag instead of ending the process at once, so that the
// owners below still clean up: every wait of the run looks at the flag and ends early. Every
// catchable signal whose default ends the process (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
// SIGUSR2, SIGPIPE, SIGALRM, the real-time signals...) but SIGABRT and the program's own faults,
// and only those still at their default: one ignored where the program was started (nohup)
// stays ignored. Installed once, by the program.
void catch_termination_signals();
// The signal that asked this process to end, or 0.
[[nodiscard]] int termination_signal();
// Ends this process by that signal, as if it had not been caught (after the clean-up).
[[noreturn]] void end_by_termination_signal();

// A file descriptor, closed when the owner goes or takes another.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    void reset(int fd = -1);
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_ = -1;
};

// A fresh folder of its own in the temporary folder ($TMPDIR, else /tmp, made absolute), mode
// 0700 (mkdtemp), removed with everything in it when the owner goes. The owner holds a lock on
// it (flock), which the kernel drops when the process ends, however it ends: a folder of the
// same prefix that a process killed outright (SIGKILL, where no clean-up can run) left behind is
// this user's, mode 0700, locked by nobody and untouched for kLeftOverAge, and the next owner
// removes it.
class TempFolder {
public:
    // The folder is named prefix followed by six random characters; throws std::runtime_error.
    explicit TempFolder(const std::string& prefix);
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    [[nodiscard]] const std::string& path() const { return path_; }

    // How long a folder left unlocked must have been untouched before it is taken as left
    // over: the lock is taken just after the folder is made.
    static constexpr std::chrono::seconds kLeftOverAge{60};

private:
    std::string path_;
    UniqueFd lock_;
};

// A program run as a child process, in a process group of its own, its standard input from
// /dev/null. If this process dies first, the kernel kills it (Linux: PR_SET_PDEATHSIG). When the
// owner goes, the child is stopped if it still runs, and reaped.
class ChildProcess {
public:
    // Runs args[0], searched in PATH, with args in the folder working_folder. The program is
    // found from this process's folder before the child changes to that one (./qemu.sh, or a
    // relative folder in PATH, are where they are here). Throws std::runtime_error naming the
    // program and the reason if it cannot be run.
    ChildProcess(const std::vector<std::string>& args, const std::string& working_folder);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Whether it still runs; never waits.
    [[nodiscard]] bool running();

    // Waits up to limit for it to end, or for a termination signal; true if it has ended.
    bool wait_for(std::chrono::milliseconds limit);

    // Ends it: SIGTERM to its process group, SIGKILL to the group after a grace period (or at
    // once if it has ended, for anything it left behind in the group); then reaps it.
    void stop();

    // How it ended ("exited with status 1", "was killed by signal 15"); empty while it runs.
    [[nodiscard]] std::string ending() const;

    // Whether it ended with exit status 0.
    [[nodiscard]] bool succeeded() const { return ended_ && exited_ && code_ == 0; }

    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    // Notes the exit if it has happened, without reaping (the process group stays reserved).
    void check_exit(bool block);

    pid_t pid_ = -1;
    bool reaped_ = false;
    bool ended_ = false;
    bool exited_ = false;  // exited (code_ is the status) rather than killed (code_ the signal)
    int code_ = 0;
};

}  // namespace pil
