#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <utility>

namespace study {

namespace {

namespace fs = std::filesystem;

// The temporaries the interrupt handler removes. A slot is taken (free -> filling), its path
// written, then published (-> ready); the handler reads only ready slots. Lock-free atomics are
// safe in a signal handler.
enum SlotState : int { kFree = 0, kFilling = 1, kReady = 2 };
struct Slot {
    std::atomic<int> state{kFree};
    std::array<char, PATH_MAX> path{};
};
constexpr std::size_t kSlots = 32;
std::array<Slot, kSlots> g_slots;
static_assert(std::atomic<int>::is_always_lock_free);
volatile sig_atomic_t g_progress_line_up = 0;

constexpr std::array<int, 4> kCleanupSignals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void remove_temporaries_and_exit(int signal_number) {
    for (Slot& s : g_slots) {
        if (s.state.load(std::memory_order_acquire) == kReady) {
            ::unlink(s.path.data());
        }
    }
    if (g_progress_line_up != 0) {
        const ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
        static_cast<void>(ignored);
    }
    ::_exit(128 + signal_number);
}

// Holds the cleanup signals off while a temporary is created and recorded, or renamed and
// forgotten, so none is ever on disk without its record.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : kCleanupSignals) {
            sigaddset(&set, s);
        }
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_{};
};

int take_slot(const std::string& path) {
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (std::size_t i = 0; i < g_slots.size(); ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
            std::memcpy(g_slots[i].path.data(), path.c_str(), path.size() + 1);
            g_slots[i].state.store(kReady, std::memory_order_release);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void free_slot(int slot) {
    if (slot >= 0) {
        g_slots[static_cast<std::size_t>(slot)].state.store(kFree, std::memory_order_release);
    }
}

// Where the links of `path` lead (at most 40 of them), so the file they point to is replaced and
// the links stay.
fs::path follow_links(const fs::path& path) {
    fs::path p = path;
    std::error_code ec;
    for (int i = 0; i < 40 && fs::is_symlink(p, ec); ++i) {
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) {
            break;
        }
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p;
}

std::string reason(const std::string& what, const std::string& name, int error) {
    return what + " " + name + ": " + std::strerror(error != 0 ? error : EIO);
}

}  // namespace

void install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_exit;
    sigfillset(&action.sa_mask);
    for (const int s : kCleanupSignals) {
        sigaction(s, &action, nullptr);
    }
}

void set_progress_line_up(bool up) {
    g_progress_line_up = up ? 1 : 0;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      stream_(std::exchange(other.stream_, nullptr)),
      slot_(std::exchange(other.slot_, -1)),
      standard_output_(std::exchange(other.standard_output_, false)) {
    other.temporary_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        target_ = std::move(other.target_);
        temporary_ = std::exchange(other.temporary_, std::string());
        stream_ = std::exchange(other.stream_, nullptr);
        slot_ = std::exchange(other.slot_, -1);
        standard_output_ = std::exchange(other.standard_output_, false);
    }
    return *this;
}

OutputFile::~OutputFile() {
    discard();
}

std::string OutputFile::name() const {
    return standard_output_ ? std::string("standard output") : path_;
}

std::string OutputFile::open(const std::string& path) {
    discard();
    path_ = path;
    if (path == "-") {
        standard_output_ = true;
        stream_ = stdout;
        return {};
    }
    target_ = follow_links(path).string();
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        return reason("cannot create", path, EISDIR);
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a fifo has nothing to replace: it is written as it is.
        stream_ = std::fopen(target_.c_str(), "wb");
        return stream_ != nullptr ? std::string() : reason("cannot create", path, errno);
    }
    const fs::path target(target_);
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    static std::atomic<unsigned> serial{0};
    SignalsHeld held;
    int fd = -1;
    int error = 0;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string hidden(".");
        hidden.append(target.filename().string())
            .append(".")
            .append(std::to_string(::getpid()))
            .append("-")
            .append(std::to_string(serial++))
            .append(".tmp");
        temporary_ = (folder / hidden).string();
        // The umask applies to the new file, as to any file the program creates.
        fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        error = errno;
        if (fd < 0 && error != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        temporary_.clear();
        return reason("cannot create", path, error);
    }
    slot_ = take_slot(temporary_);
    if (exists) {
        ::fchmod(fd, st.st_mode & 07777);  // the replaced file's permissions
    }
    stream_ = ::fdopen(fd, "wb");
    if (slot_ < 0 || stream_ == nullptr) {
        error = slot_ < 0 ? ENAMETOOLONG : errno;
        if (stream_ == nullptr) {
            ::close(fd);
        }
        discard();
        return reason("cannot create", path, error);
    }
    return {};
}

std::string OutputFile::close() {
    if (stream_ == nullptr) {
        return {};
    }
    std::FILE* f = std::exchange(stream_, nullptr);
    const bool failed_before = std::ferror(f) != 0;
    errno = 0;
    bool failed = std::fflush(f) != 0;
    int error = errno;
    if (!standard_output_) {
        errno = 0;
        if (std::fclose(f) != 0 && !failed) {
            failed = true;
            error = errno;
        }
    }
    if (failed || failed_before) {
        return "writing " + name() + " failed: " + std::strerror(error != 0 ? error : EIO);
    }
    return {};
}

std::string OutputFile::commit() {
    if (temporary_.empty()) {
        return {};
    }
    SignalsHeld held;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        discard();
        return reason("cannot replace", path_, error);
    }
    temporary_.clear();
    free_slot(std::exchange(slot_, -1));
    return {};
}

void OutputFile::discard() {
    if (stream_ != nullptr && !standard_output_) {
        std::fclose(stream_);
    }
    stream_ = nullptr;
    if (!temporary_.empty()) {
        SignalsHeld held;
        ::unlink(temporary_.c_str());
        temporary_.clear();
        free_slot(std::exchange(slot_, -1));
    }
}

}  // namespace study
