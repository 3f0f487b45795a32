#include "posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace pil {

namespace {

volatile std::sig_atomic_t caught_signal = 0;

extern "C" void note_termination(int signal_number) {
    caught_signal = signal_number;
}

// The catchable signals whose default ends the process, the real-time ones aside (SIGRTMIN is no
// constant). Not SIGABRT, after which abort() ends the process whatever a handler does, nor the
// faults of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL).
constexpr int kTerminationSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGPIPE, SIGALRM,   SIGUSR1,
    SIGUSR2,   SIGXCPU, SIGXFSZ, SIGIO,   SIGPROF, SIGVTALRM,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Takes `signal_number` as a termination request if it is still at its default: one ignored
// where pil_host was started (nohup) stays ignored.
void catch_if_default(int signal_number, const struct sigaction& action) {
    struct sigaction now {};
    if (sigaction(signal_number, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
        now.sa_handler == SIG_DFL) {
        sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace

void catch_termination_signals() {
    struct sigaction action {};
    action.sa_handler = note_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait in poll() returns at once with EINTR
    for (const int signal_number : kTerminationSignals) {
        catch_if_default(signal_number, action);
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        catch_if_default(signal_number, action);
    }
}

int termination_signal() {
    return caught_signal;
}

void end_by_termination_signal() {
    const int signal_number = caught_signal;
    std::signal(signal_number, SIG_DFL);
    kill(getpid(), signal_number);
    // Only if the signal could not end the process: the shell's form of that end.
    _exit(128 + signal_number);
}

namespace {

// Removes the folders of `prefix` in `base` that processes killed outright left (see TempFolder).
void remove_left_over(const std::filesystem::path& base, const std::string& prefix) {
    constexpr std::size_t kRandom = 6;  // mkdtemp's XXXXXX
    const auto now = std::chrono::system_clock::now();
    std::error_code error;
    for (std::filesystem::directory_iterator it(base, error), end; !error && it != end;
         it.increment(error)) {
        const std::filesystem::path path = it->path();
        const std::string name = path.filename().string();
        struct stat st {};
        if (name.size() != prefix.size() + kRandom || name.rfind(prefix, 0) != 0 ||
            lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 07777) != 0700) {
            continue;
        }
        const auto touched = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        if (now - touched < TempFolder::kLeftOverAge) {
            continue;
        }
        // Opened without following a link, and the very folder looked at.
        const UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (folder.get() < 0 || fstat(folder.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
            opened.st_ino != st.st_ino) {
            continue;
        }
        // Locked by nobody: its owner has ended. Held while it goes, so no one else takes it.
        if (flock(folder.get(), LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
}

}  // namespace

TempFolder::TempFolder(const std::string& prefix) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (!error) {
        base = std::filesystem::absolute(base, error);
    }
    if (error) {
        throw std::runtime_error("no temporary folder: " + error.message());
    }
    remove_left_over(base, prefix);
    std::string name = (base / (prefix + "XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr) {
        const int reason = errno;
        throw std::runtime_error("cannot create a folder in " + base.string() + ": " +
                                 std::strerror(reason));
    }
    path_ = name;
    // Where the file system has no locks, the folder is simply never taken as left over.
    lock_.reset(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock_.get() >= 0) {
        flock(lock_.get(), LOCK_EX | LOCK_NB);
    }
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

namespace {

// How long a stopped child has to end after SIGTERM before SIGKILL.
constexpr auto kGrace = std::chrono::milliseconds(1000);
// How often a wait for a child looks again.
constexpr auto kPollPeriod = std::chrono::milliseconds(5);

}  // namespace

namespace {

// The program `name` runs, found as execvp finds it but from this process's working folder: a
// name with a slash, made absolute; else the first executable regular file of that name in the
// folders of PATH (/bin:/usr/bin without one; an empty entry is the working folder). Throws
// "cannot run NAME: why" when there is none.
std::string program_path(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (name.find('/') != std::string::npos) {
        const fs::path absolute = fs::absolute(name, error);
        return error ? name : absolute.string();
    }
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
    int reason = ENOENT;
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t colon = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, colon - start);
        start = colon + 1;
        const fs::path candidate =
            fs::absolute(fs::path(folder.empty() ? "." : folder) / name, error);
        struct stat st {};
        if (name.empty() || error || stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        reason = EACCES;  // as execvp: there, but not to be run
    }
    throw std::runtime_error("cannot run " + name + ": " + std::strerror(reason));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::string& working_folder) {
    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    // argv[0] stays as given; the program found is what runs.
    const std::string program = program_path(args.at(0));
    std::vector<std::string> copies = args;
    std::vector<char*> argv(copies.size() + 1, nullptr);
    std::transform(copies.begin(), copies.end(), argv.begin(),
                   [](std::string& a) { return a.data(); });
    const char* folder = working_folder.c_str();
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        throw std::runtime_error(std::string("cannot start a process: ") + std::strerror(error));
    }
    if (pid_ == 0) {
        close(report[0]);
        // Killed with this process; if it is already gone, the signal would never come.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
        }
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
        int error = 0;
        if (chdir(folder) == 0) {
            execvp(program.c_str(), argv.data());
        }
        error = errno;
        const ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    // Here too, so that the group exists before anything signals it.
    setpgid(pid_, pid_);
    close(report[1]);
    int error = 0;
    ssize_t n = 0;
    // Returns as soon as the exec has happened or failed.
    do {
        n = read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        stop();
        throw std::runtime_error("cannot run " + args.at(0) + ": " + std::strerror(error));
    }
}

void ChildProcess::check_exit(bool block) {
    if (ended_ || pid_ < 0) {
        return;
    }
    siginfo_t info{};
    const int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int result = 0;
    do {
        result = waitid(P_PID, static_cast<id_t>(pid_), &info, options);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        // Reaped elsewhere (SIGCHLD ignored): ended, how is not known.
        ended_ = true;
        reaped_ = true;
        code_ = -1;
        return;
    }
    if (info.si_pid != pid_) {
        return;  // still running
    }
    ended_ = true;
    exited_ = info.si_code == CLD_EXITED;
    code_ = info.si_status;
}

bool ChildProcess::running() {
    check_exit(false);
    return pid_ >= 0 && !ended_;
}

bool ChildProcess::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || termination_signal() != 0) {
            return false;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kPollPeriod, deadline - now));
    }
    return true;
}

void ChildProcess::stop() {
    if (pid_ < 0 || reaped_) {
        return;
    }
    if (running()) {
        kill(-pid_, SIGTERM);
        wait_for(kGrace);
    }
    // Unreaped, the child keeps its process group's number from being reused: the group is
    // still its own.
    kill(-pid_, SIGKILL);
    check_exit(true);
    int ignored = 0;
    while (waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

std::string ChildProcess::ending() const {
    if (!ended_) {
        return "";
    }
    if (code_ < 0) {
        return "ended";
    }
    return exited_ ? "exited with status " + std::to_string(code_)
                   : "was killed by signal " + std::to_string(code_);
}

}  // namespace pil
