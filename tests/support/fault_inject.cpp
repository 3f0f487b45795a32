// A test-only interposer: makes chosen system calls of the process it is loaded into fail, so
// the tests reach the error paths no real run can. Loaded with LD_PRELOAD (pil_host) or linked
// into a test program (ahead of the C library, so its definitions win); each wrapper falls
// through to the real call (dlsym(RTLD_NEXT)) unless a rule in $FAULT_INJECT says otherwise.
//
// FAULT_INJECT is a comma-separated list of rules CALL[@KIND]:ERRNO:AFTER[:COUNT]: the calls to
// CALL (of those on a file descriptor of KIND: file for a regular file, fifo for a pipe) after the
// first AFTER fail with ERRNO (a name such as EINTR, or a number), COUNT of them (default 1, -1
// for all). Every rule counts every call it matches; the first rule that fails a call decides.
// The variable is read at each call, so a test program may set it between calls (the counts
// start again when it changes). A failed fclose still closes the stream; the others do nothing.
//
// The interposer removes LD_PRELOAD from the environment as it loads: the programs its process
// runs get no faults. fault_inject_calls(CALL) gives how many calls to CALL this process made
// since it was loaded.
#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The calls wrapped here, in one table: names, and how many calls each has had.
enum Call {
    kRead,
    kWrite,
    kPoll,
    kFchmod,
    kFflush,
    kFclose,
    kRename,
    kRenameat2,
    kPipe2,
    kFork,
    kPrctl,
    kWaitpid,
    kKill,
    kCalls
};
constexpr const char* kNames[kCalls] = {"read",   "write",   "poll",      "fchmod", "fflush",
                                        "fclose", "rename",  "renameat2", "pipe2",  "fork",
                                        "prctl",  "waitpid", "kill"};
long calls[kCalls] = {};

enum Kind { kAny, kFile, kFifo };

struct Rule {
    int call = -1;
    Kind kind = kAny;
    int error = 0;
    long after = 0;
    long count = 1;
    long seen = 0;
};

constexpr int kMaxRules = 8;
// The rules as parsed from the variable's text last seen (kept whole, without the heap: the
// wrappers also run between fork and exec).
char seen_text[512] = "";
Rule rules[kMaxRules];
int rule_count = 0;

struct ErrnoName {
    const char* name;
    int value;
};
constexpr ErrnoName kErrnos[] = {{"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"EIO", EIO},
                                 {"EPERM", EPERM},   {"ENOSPC", ENOSPC}, {"EXDEV", EXDEV},
                                 {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE}, {"EBADF", EBADF},
                                 {"EINVAL", EINVAL}, {"EPIPE", EPIPE},   {"EACCES", EACCES}};

int parse_errno(const char* text, std::size_t size) {
    for (const ErrnoName& e : kErrnos) {
        if (std::strlen(e.name) == size && std::strncmp(e.name, text, size) == 0) {
            return e.value;
        }
    }
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

// One rule from [begin, end); false if it is malformed.
bool parse_rule(const char* begin, const char* end, Rule& rule) {
    const char* fields[4] = {};
    std::size_t sizes[4] = {};
    int n = 0;
    for (const char* p = begin; n < 4;) {
        const char* colon = static_cast<const char*>(std::memchr(p, ':', end - p));
        const char* stop = colon != nullptr ? colon : end;
        fields[n] = p;
        sizes[n] = static_cast<std::size_t>(stop - p);
        ++n;
        if (colon == nullptr) {
            break;
        }
        p = colon + 1;
    }
    if (n < 3) {
        return false;
    }
    const char* at = static_cast<const char*>(std::memchr(fields[0], '@', sizes[0]));
    const std::size_t name_size =
        at != nullptr ? static_cast<std::size_t>(at - fields[0]) : sizes[0];
    for (int c = 0; c < kCalls; ++c) {
        if (std::strlen(kNames[c]) == name_size &&
            std::strncmp(kNames[c], fields[0], name_size) == 0) {
            rule.call = c;
        }
    }
    if (at != nullptr) {
        const std::size_t kind_size = sizes[0] - name_size - 1;
        if (kind_size == 4 && std::strncmp(at + 1, "file", 4) == 0) {
            rule.kind = kFile;
        } else if (kind_size == 4 && std::strncmp(at + 1, "fifo", 4) == 0) {
            rule.kind = kFifo;
        } else {
            return false;
        }
    }
    rule.error = parse_errno(fields[1], sizes[1]);
    rule.after = std::strtol(fields[2], nullptr, 10);
    if (n == 4) {
        rule.count = std::strtol(fields[3], nullptr, 10);
    }
    return rule.call >= 0 && rule.error > 0;
}

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Complains on standard error through the real write (the wrapper would count the call).
ssize_t write_stderr(const char* text, std::size_t size) {
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    return next(STDERR_FILENO, text, size);
}

// Reads the rules again if the variable has changed since the last call.
void refresh() {
    const char* text = std::getenv("FAULT_INJECT");
    if (text == nullptr) {
        text = "";
    }
    if (std::strncmp(text, seen_text, sizeof seen_text) == 0) {
        return;
    }
    std::strncpy(seen_text, text, sizeof seen_text - 1);
    seen_text[sizeof seen_text - 1] = '\0';
    rule_count = 0;
    const char* end = seen_text + std::strlen(seen_text);
    for (const char* p = seen_text; p < end && rule_count < kMaxRules;) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', end - p));
        const char* stop = comma != nullptr ? comma : end;
        Rule rule;
        if (parse_rule(p, stop, rule)) {
            rules[rule_count++] = rule;
        } else {
            static constexpr char kBad[] = "fault_inject: a malformed rule in FAULT_INJECT\n";
            const ssize_t ignored = write_stderr(kBad, sizeof kBad - 1);
            (void)ignored;
        }
        p = stop + 1;
    }
}

Kind kind_of(int fd) {
    struct stat s {};
    if (fd < 0 || fstat(fd, &s) != 0) {
        return kAny;
    }
    return S_ISREG(s.st_mode) ? kFile : S_ISFIFO(s.st_mode) ? kFifo : kAny;
}

// Counts the call; true (errno set) if a rule fails it. fd is what the call works on, or -1.
bool fails(Call call, int fd = -1) {
    ++calls[call];
    refresh();
    bool failed = false;
    int error = 0;
    for (int r = 0; r < rule_count; ++r) {
        Rule& rule = rules[r];
        if (rule.call != call || (rule.kind != kAny && rule.kind != kind_of(fd))) {
            continue;
        }
        const long index = rule.seen++;
        if (!failed && index >= rule.after && (rule.count < 0 || index < rule.after + rule.count)) {
            failed = true;
            error = rule.error;
        }
    }
    if (failed) {
        errno = error;
    }
    return failed;
}

__attribute__((constructor)) void loaded() {
    unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" {

long fault_inject_calls(const char* name) {
    for (int c = 0; c < kCalls; ++c) {
        if (std::strcmp(kNames[c], name) == 0) {
            return calls[c];
        }
    }
    return -1;
}

ssize_t read(int fd, void* buffer, size_t size) {
    static const auto next = real<ssize_t (*)(int, void*, size_t)>("read");
    return fails(kRead, fd) ? -1 : next(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    return fails(kWrite, fd) ? -1 : next(fd, buffer, size);
}

int poll(pollfd* fds, nfds_t n, int timeout) {
    static const auto next = real<int (*)(pollfd*, nfds_t, int)>("poll");
    return fails(kPoll, n > 0 ? fds[0].fd : -1) ? -1 : next(fds, n, timeout);
}

int fchmod(int fd, mode_t mode) {
    static const auto next = real<int (*)(int, mode_t)>("fchmod");
    return fails(kFchmod, fd) ? -1 : next(fd, mode);
}

int fflush(FILE* stream) {
    static const auto next = real<int (*)(FILE*)>("fflush");
    return fails(kFflush, stream != nullptr ? fileno(stream) : -1) ? EOF : next(stream);
}

int fclose(FILE* stream) {
    static const auto next = real<int (*)(FILE*)>("fclose");
    if (fails(kFclose, fileno(stream))) {
        const int error = errno;
        next(stream);
        errno = error;
        return EOF;
    }
    return next(stream);
}

int rename(const char* from, const char* to) {
    static const auto next = real<int (*)(const char*, const char*)>("rename");
    return fails(kRename) ? -1 : next(from, to);
}

int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
    static const auto next =
        real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return fails(kRenameat2) ? -1 : next(from_folder, from, to_folder, to, flags);
}

int pipe2(int fds[2], int flags) {
    static const auto next = real<int (*)(int*, int)>("pipe2");
    return fails(kPipe2) ? -1 : next(fds, flags);
}

pid_t fork() {
    static const auto next = real<pid_t (*)()>("fork");
    return fails(kFork) ? -1 : next();
}

// prctl's arguments after the option, as the kernel takes them.
int prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5) {
    static const auto next =
        real<int (*)(int, unsigned long, unsigned long, unsigned long, unsigned long)>("prctl");
    return fails(kPrctl) ? -1 : next(option, a2, a3, a4, a5);
}

pid_t waitpid(pid_t pid, int* status, int options) {
    static const auto next = real<pid_t (*)(pid_t, int*, int)>("waitpid");
    return fails(kWaitpid) ? -1 : next(pid, status, options);
}

int kill(pid_t pid, int signal_number) {
    static const auto next = real<int (*)(pid_t, int)>("kill");
    return fails(kKill) ? -1 : next(pid, signal_number);
}

}  // extern "C"
