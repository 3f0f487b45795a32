#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

namespace study {

std::string printed_text(const std::function<void(std::FILE*)>& write) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    if (f == nullptr) {
        throw std::bad_alloc();
    }
    write(f);
    std::fclose(f);
    std::string s(text, size);
    std::free(text);
    return s;
}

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

// The catchable signals whose default ends the process, the real-time ones aside (SIGRTMIN is no
// constant): those that end it with an exit status, and those whose default leaves a core dump.
constexpr int kExitSignals[] = {
    SIGHUP,    SIGINT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kCoreSignals[] = {SIGQUIT, SIGABRT, SIGXCPU, SIGXFSZ};

template <class F>
void for_each_cleanup_signal(F f) {
    for (const int s : kExitSignals) {
        f(s);
    }
    for (const int s : kCoreSignals) {
        f(s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        f(s);
    }
}

bool leaves_core(int signal_number) {
    return std::find(std::begin(kCoreSignals), std::end(kCoreSignals), signal_number) !=
           std::end(kCoreSignals);
}

extern "C" void remove_temporaries_and_exit(int signal_number) {
    for (Slot& s : g_slots) {
        if (s.state.load(std::memory_order_acquire) == kReady) {
            ::unlink(s.path.data());
        }
    }
    // A temporary folder (TemporaryFolder) once the files in it are gone.
    for (Slot& s : g_slots) {
        if (s.state.load(std::memory_order_acquire) == kReady) {
            ::rmdir(s.path.data());
        }
    }
    if (g_progress_line_up != 0) {
        const ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
        static_cast<void>(ignored);
    }
    if (leaves_core(signal_number)) {
        // Raised again at its default, it is taken once the handler returns: the core dump.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal_number, &fallback, nullptr);
        ::raise(signal_number);
        return;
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
        for_each_cleanup_signal([&set](int s) { sigaddset(&set, s); });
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

// Whether the descriptor `fd` is open on the file `st` describes.
bool open_on(int fd, const struct stat& st) {
    struct stat on {};
    return ::fstat(fd, &on) == 0 && on.st_dev == st.st_dev && on.st_ino == st.st_ino;
}

// How the temporary took the target's place, so that it can be put back.
enum class Swap {
    kNone,       // not yet
    kExchanged,  // with the old file, which the temporary's name now holds
    kRenamed,    // onto a name that held nothing
    kFinal,      // over the old file, which is gone
};

// Puts the temporary in the target's place: exchanged with the old file, when there is one and
// the file system can, else renamed. Sets `error` when it cannot.
Swap swap_in(const std::string& temporary, const std::string& target, int& error) {
    struct stat st {};
    const bool old_file = ::lstat(target.c_str(), &st) == 0;
#ifdef RENAME_EXCHANGE
    if (old_file) {
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
            0) {
            return Swap::kExchanged;
        }
        if (errno != EINVAL && errno != ENOSYS) {  // not the file system's want of the call
            error = errno;
            return Swap::kNone;
        }
    }
#endif
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
        return Swap::kNone;
    }
    return old_file ? Swap::kFinal : Swap::kRenamed;
}

// Puts back what swap_in did: the temporary's name then holds the new file again.
void swap_out(const std::string& temporary, const std::string& target, Swap how) {
    if (how == Swap::kRenamed) {
        ::rename(target.c_str(), temporary.c_str());
    }
#ifdef RENAME_EXCHANGE
    if (how == Swap::kExchanged) {
        ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
    }
#endif
}

}  // namespace

void install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = remove_temporaries_and_exit;
    sigfillset(&action.sa_mask);
    for_each_cleanup_signal([&action](int s) {
        struct sigaction now {};
        if (::sigaction(s, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
            now.sa_handler == SIG_DFL) {
            ::sigaction(s, &action, nullptr);
        }
    });
}

void set_progress_line_up(bool up) {
    g_progress_line_up = up ? 1 : 0;
}

FileIdentity::FileIdentity(const std::string& path) {
    std::error_code ec;
    fs::path led = fs::absolute(path, ec);
    led = follow_links(ec ? fs::path(path) : led);
    const fs::path canonical = fs::weakly_canonical(led, ec);
    resolved_ = (ec ? led.lexically_normal() : canonical).string();
    struct stat st {};
    exists_ = ::stat(path.c_str(), &st) == 0;
    device_ = exists_ ? st.st_dev : 0;
    inode_ = exists_ ? st.st_ino : 0;
}

bool FileIdentity::same_file(const FileIdentity& other) const {
    const bool one_file =
        exists_ && other.exists_ && device_ == other.device_ && inode_ == other.inode_;
    return one_file || resolved_ == other.resolved_;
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
    struct stat st {};
    const bool exists = path != "-" && ::stat(path.c_str(), &st) == 0;
    if (!exists && path != "-" && errno != ENOENT) {
        return reason("cannot create", path, errno);  // a loop of links among them
    }
    // The file or pipe standard output goes to (/dev/stdout, or the file of `> FILE`) is
    // standard output: renamed over, what is printed would go to the old file, unlinked.
    standard_output_ = path == "-" || (exists && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) &&
                                       open_on(STDOUT_FILENO, st));
    if (standard_output_) {
        stream_ = stdout;
        return {};
    }
    if (exists && S_ISDIR(st.st_mode)) {
        return reason("cannot create", path, EISDIR);
    }
    if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        // A device or a pipe has nothing to replace: it is written as it is. A pipe's open would
        // wait for a reader: without one, it is refused at once.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return errno == ENXIO && S_ISFIFO(st.st_mode)
                       ? "cannot create " + path + ": a pipe with no reader"
                       : reason("cannot create", path, errno);
        }
        const int flags = ::fcntl(fd, F_GETFL);
        stream_ = open_on(fd, st) && flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0
                      ? ::fdopen(fd, "wb")
                      : nullptr;
        const int error = errno;
        if (stream_ == nullptr) {
            ::close(fd);
        }
        return stream_ != nullptr ? std::string() : reason("cannot create", path, error);
    }
    if (exists && !S_ISREG(st.st_mode)) {
        return "cannot create " + path + ": " +
               (S_ISBLK(st.st_mode) ? "a block device" : "a socket") + ", not a file";
    }
    target_ = follow_links(path).string();
    if (exists) {
        struct stat led {};
        if (::stat(target_.c_str(), &led) != 0 || led.st_dev != st.st_dev ||
            led.st_ino != st.st_ino) {
            return "cannot replace " + path + ": its links lead to no name it can be renamed to";
        }
        if (open_on(STDERR_FILENO, st)) {
            return "cannot replace " + path + ": standard error goes to that file";
        }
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
        // No slot: as many temporaries open as the handler can record (a path too long for a
        // slot is refused by open(2) before).
        error = slot_ < 0 ? EMFILE : errno;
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

std::string OutputFile::replaceable() const {
    struct stat st {};
    if (::lstat(temporary_.c_str(), &st) != 0) {
        return reason("cannot replace", path_, errno);
    }
    if (::lstat(target_.c_str(), &st) != 0) {
        return errno == ENOENT ? std::string() : reason("cannot replace", path_, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return reason("cannot replace", path_, EISDIR);
    }
    return S_ISREG(st.st_mode) ? std::string()
                               : "cannot replace " + path_ + ": no longer a regular file";
}

std::string OutputFile::commit() {
    return commit_all(std::span<OutputFile>(this, 1));
}

std::string commit_all(std::span<OutputFile> files) {
    SignalsHeld held;
    std::string why;
    for (const OutputFile& f : files) {
        if (why.empty() && f.replaces()) {
            why = f.replaceable();
        }
    }
    std::vector<Swap> done(files.size(), Swap::kNone);
    for (std::size_t i = 0; i < files.size() && why.empty(); ++i) {
        if (files[i].replaces()) {
            int error = 0;
            done[i] = swap_in(files[i].temporary_, files[i].target_, error);
            why = error != 0 ? reason("cannot replace", files[i].path_, error) : std::string();
        }
    }
    for (std::size_t i = files.size(); !why.empty() && i-- > 0;) {
        swap_out(files[i].temporary_, files[i].target_, done[i]);
    }
    // Each temporary's name now holds nothing, the old file, or (put back) the new one.
    for (OutputFile& f : files) {
        f.discard();
    }
    return why;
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

TemporaryFolder::~TemporaryFolder() {
    remove();
}

void TemporaryFolder::remove() {
    if (path_.empty()) {
        return;
    }
    std::error_code error;
    fs::remove_all(path_, error);
    path_.clear();
    free_slot(std::exchange(slot_, -1));
}

std::string TemporaryFolder::make(const std::string& target) {
    remove();
    target_ = target;
    while (target_.size() > 1 && target_.back() == '/') {
        target_.pop_back();
    }
    std::string made = target_ + ".tmp-XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) {
        return "cannot create " + made + ": " + std::strerror(errno);
    }
    path_ = made;
    slot_ = take_slot(path_);
    // mkdtemp's folder is the owner's alone; the report gets what mkdir would give it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::chmod(path_.c_str(), 0777 & ~mask) != 0) {
        const std::string why = std::strerror(errno);
        remove();
        return "cannot create " + made + ": " + why;
    }
    return "";
}

std::string TemporaryFolder::install() {
    int error = 0;
    const Swap how = swap_in(path_, target_, error);
    if (how == Swap::kNone) {
        remove();
        return "cannot replace " + target_ + ": " + std::strerror(error);
    }
    if (how == Swap::kRenamed || how == Swap::kFinal) {
        path_.clear();  // nothing left to remove
        free_slot(std::exchange(slot_, -1));
    }
    remove();  // exchanged: the folder there before
    return "";
}

}  // namespace study
