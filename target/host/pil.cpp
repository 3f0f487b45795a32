#include "pil.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

namespace pil {

std::string printed_text(const std::function<void(std::FILE*)>& write) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* memory = open_memstream(&buffer, &size);
    if (memory == nullptr) {
        throw std::runtime_error("open_memstream failed");
    }
    write(memory);
    std::fclose(memory);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

std::string line_text(double t, const std::array<double, Plant::kOutputs>& y) {
    // Through loop::write_line itself, so the bytes are the program's by construction.
    return printed_text([&](std::FILE* out) { loop::write_line(out, t, y); });
}

Reply HostController::exchange(const Sensors& s) {
    std::array<q15, Controller::kInputs> u{};
    std::copy_n(s.begin(), std::min(s.size(), u.size()), u.begin());
    controller_.update(u);
    return Reply{Counts(controller_.outputs(), controller_.outputs() + Controller::kOutputs),
                 counts_of(controller_.state())};
}

Run host_run() {
    HostController host;
    Run run = run_loop(host);
    run.pend.clear();
    for (const auto& r : loop::run()) {
        run.pend += line_text(r.t, r.y);
    }
    return run;
}

Comparison compare(const Run& reference, const Run& run) {
    Comparison c;
    c.steps = reference.steps.size();
    c.pend_bytes = reference.pend.size();
    c.pend_identical = reference.pend == run.pend;
    const std::size_t common = std::min(reference.pend.size(), run.pend.size());
    for (std::size_t i = 0; i < common; ++i) {
        c.pend_differences += reference.pend[i] != run.pend[i] ? 1U : 0U;
    }
    c.pend_differences += std::max(reference.pend.size(), run.pend.size()) - common;
    // The counts of want that got lacks or holds otherwise.
    const auto differences = [](const Counts& want, const Counts& got) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            n += i >= got.size() || want[i] != got[i] ? 1U : 0U;
        }
        return n;
    };
    for (std::size_t k = 0; k < c.steps; ++k) {
        const Reply& want = reference.steps[k].reply;
        c.command_counts += want.commands.size();
        c.state_counts += want.state.size();
        const Reply none;
        const Reply& got = k < run.steps.size() ? run.steps[k].reply : none;
        c.command_differences += differences(want.commands, got.commands);
        c.state_differences += differences(want.state, got.state);
        if (c.first_step < 0 &&
            (k >= run.steps.size() || !(reference.steps[k].reply == run.steps[k].reply))) {
            c.first_step = static_cast<std::int64_t>(k);
        }
    }
    return c;
}

namespace {

// "command 2407, state 4285 -1606 12626 -9884"; "commands 1 -2, state ..." for more than one
// command, and no state part for a controller without states.
std::string reply_text(const Reply& r) {
    const auto joined = [](const Counts& counts) {
        std::string text;
        for (const q15 v : counts) {
            if (!text.empty()) {
                text += ' ';
            }
            text += std::to_string(v);
        }
        return text;
    };
    std::string text = (r.commands.size() == 1 ? "command " : "commands ") + joined(r.commands);
    if (!r.state.empty()) {
        text += ", state " + joined(r.state);
    }
    return text;
}

}  // namespace

void print(std::FILE* out, const Comparison& c, const Run& reference, const Run& run) {
    std::fprintf(out, "%-16s %10s %10s\n", "compared", "items", "differing");
    std::fprintf(out, "%-16s %10zu %10zu\n", "command counts", c.command_counts,
                 c.command_differences);
    std::fprintf(out, "%-16s %10zu %10zu\n", "state counts", c.state_counts, c.state_differences);
    std::fprintf(out, "%-16s %10zu %10zu\n", "pend.txt bytes", c.pend_bytes, c.pend_differences);
    if (c.first_step >= 0) {
        const auto k = static_cast<std::size_t>(c.first_step);
        std::fprintf(out, "first difference at step %zu:\n  host   %s\n", k,
                     reply_text(reference.steps[k].reply).c_str());
        std::fprintf(out, "  target %s\n",
                     k < run.steps.size() ? reply_text(run.steps[k].reply).c_str() : "no reply");
    }
}

std::string format_sensors(const Sensors& s) {
    std::string text;
    for (std::size_t c = 0; c < s.size(); ++c) {
        char field[6];
        std::snprintf(field, sizeof field, "%04x",
                      static_cast<unsigned>(static_cast<std::uint16_t>(s[c])));
        text += field;
        text += c + 1 < s.size() ? ' ' : '\n';
    }
    return text;
}

bool parse_reply(const std::string& line, Reply& reply, ReplyShape shape) {
    const std::size_t fields = shape.commands + shape.states;
    if (fields == 0 || fields > kMaxReplyCounts || line.size() != fields * 5 ||
        line.back() != '\n') {
        return false;
    }
    Counts counts(fields);
    for (std::size_t f = 0; f < fields; ++f) {
        unsigned bits = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char ch = line[5 * f + i];
            const char* digits = "0123456789abcdef";
            const char* at = ch == '\0' ? nullptr : std::strchr(digits, ch);
            if (at == nullptr) {
                return false;
            }
            bits = bits * 16 + static_cast<unsigned>(at - digits);
        }
        if (line[5 * f + 4] != (f + 1 < fields ? ' ' : '\n')) {
            return false;
        }
        counts[f] = static_cast<q15>(static_cast<std::uint16_t>(bits));
    }
    const auto split = counts.begin() + static_cast<std::ptrdiff_t>(shape.commands);
    reply.commands.assign(counts.begin(), split);
    reply.state.assign(split, counts.end());
    return true;
}

namespace {

std::string cannot_write(const std::string& path, int error) {
    return "cannot write " + path + ": " + std::strerror(error != 0 ? error : EIO);
}

}  // namespace

std::string write_file(const std::string& path, const std::string& bytes) {
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        return cannot_write(path, errno);
    }
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        unlink(temporary.c_str());
        return cannot_write(path, error);
    }
    // The first failure's reason; a short write without one is an I/O error.
    int error = 0;
    const auto note = [&error](bool ok) {
        if (!ok && error == 0) {
            error = errno != 0 ? errno : EIO;
        }
    };
    errno = 0;
    note(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    note(std::fflush(file) == 0);
    // The file gets the mode a new file would have (mkstemp makes it 0600).
    const mode_t mask = umask(0);
    umask(mask);
    note(fchmod(fileno(file), 0666 & ~mask) == 0);
    note(std::fclose(file) == 0);
    if (error == 0) {
        note(std::rename(temporary.c_str(), path.c_str()) == 0);
    }
    if (error != 0) {
        unlink(temporary.c_str());
        return cannot_write(path, error);
    }
    return {};
}

std::string check_writable(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return cannot_write(path, EISDIR);
    }
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        return cannot_write(path, errno);
    }
    close(fd);
    unlink(temporary.c_str());
    return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a closed pipe's emulator has to show its exit before it is stopped.
constexpr auto kExitGrace = std::chrono::milliseconds(1000);
// How often the start-up looks again for the firmware's end of the request pipe.
constexpr auto kStartPeriod = std::chrono::milliseconds(5);
// A reply longer than this without a line end is not a reply: the most counts a reply holds,
// five bytes each, and some to spare.
constexpr std::size_t kLongestReply = 5 * kMaxReplyCounts + 16;

std::string milliseconds(std::chrono::milliseconds t) {
    return std::to_string(t.count()) + " ms";
}

// Milliseconds left to deadline, for poll(): 0 once it has passed.
int left(Clock::time_point deadline) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT32_MAX));
}

// Waits up to deadline for events on fd; false on timeout or a termination signal.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (termination_signal() != 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, left(deadline));
        if (n > 0) {
            return true;
        }
        if (n == 0 || termination_signal() != 0) {
            return false;
        }
        if (errno != EINTR) {
            const int error = errno;
            throw std::runtime_error(std::string("poll failed: ") + std::strerror(error));
        }
    }
}

// write() that gives EPIPE for a pipe without a reader, never ending this process with SIGPIPE.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE && !was_pending) {
        // Takes the SIGPIPE this write raised.
        const timespec now{};
        sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return n;
}

// A reply as text for a message: its bytes, with anything unprintable as \xNN.
std::string printable(const std::string& bytes) {
    std::string text;
    for (const char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x20 && byte < 0x7f) {
            text += ch;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            text += escape;
        }
    }
    return text;
}

}  // namespace

EmulatedTarget::EmulatedTarget(const std::string& qemu, const std::string& firmware,
                               const std::string& instruction_log, std::chrono::milliseconds limit,
                               ReplyShape shape)
    : limit_(limit), shape_(shape), folder_("pil-") {
    const std::string in = folder_.path() + "/pil.in";
    const std::string out = folder_.path() + "/pil.out";
    if (mkfifo(in.c_str(), 0600) != 0 || mkfifo(out.c_str(), 0600) != 0) {
        const int error = errno;
        throw std::runtime_error("cannot create the pipes in " + folder_.path() + ": " +
                                 std::strerror(error));
    }
    // The reply pipe first, without blocking, so the firmware's open for writing succeeds.
    reply_.reset(open(out.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (reply_.get() < 0) {
        const int error = errno;
        throw std::runtime_error("cannot open " + out + ": " + std::strerror(error));
    }
    std::vector<std::string> args = {qemu,
                                     "-M",
                                     "microbit",
                                     "-display",
                                     "none",
                                     "-monitor",
                                     "none",
                                     "-serial",
                                     "none",
                                     "-semihosting-config",
                                     "enable=on,target=native",
                                     "-kernel",
                                     std::filesystem::absolute(firmware).string()};
    if (!instruction_log.empty()) {
        // One instruction per translation block, each execution logged.
        args.insert(args.end(), {"-singlestep", "-d", "exec,nochain", "-D",
                                 std::filesystem::absolute(instruction_log).string()});
    }
    // The firmware opens pil.in and pil.out in the emulator's working folder.
    try {
        emulator_.emplace(args, folder_.path());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("the emulator: ") + e.what());
    }
    // The request pipe opens once the firmware has opened its end for reading.
    const auto deadline = Clock::now() + limit_;
    for (;;) {
        request_.reset(open(in.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (request_.get() >= 0) {
            break;
        }
        if (errno != ENXIO && errno != EINTR) {
            const int error = errno;
            fail("cannot open " + in + ": " + std::strerror(error));
        }
        if (!emulator_->running()) {
            fail("the emulator " + qemu + " " + emulator_->ending() +
                 " before the firmware opened its pipe");
        }
        check_termination();
        if (Clock::now() >= deadline) {
            fail("the firmware did not open its pipe within " + milliseconds(limit_) +
                 "; the emulator was stopped");
        }
        std::this_thread::sleep_for(kStartPeriod);
    }
}

void EmulatedTarget::fail(const std::string& what) {
    emulator_->stop();
    throw std::runtime_error(what);
}

void EmulatedTarget::check_termination() {
    if (termination_signal() != 0) {
        fail("interrupted by signal " + std::to_string(termination_signal()) +
             "; the emulator was stopped");
    }
}

void EmulatedTarget::fail_closed(const std::string& pipe, std::size_t step) {
    const std::string at = " at step " + std::to_string(step);
    if (emulator_->wait_for(kExitGrace)) {
        fail("the emulator " + emulator_->ending() + at + ", before replying");
    }
    check_termination();
    fail("the target closed its " + pipe + at + "; the emulator was stopped");
}

void EmulatedTarget::send(const std::string& request, Clock::time_point deadline,
                          std::size_t step) {
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!wait_fd(request_.get(), POLLOUT, deadline)) {
            check_termination();
            fail("the target took no request within " + milliseconds(limit_) + " at step " +
                 std::to_string(step) + "; the emulator was stopped");
        }
        const ssize_t n =
            write_no_sigpipe(request_.get(), request.data() + sent, request.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EPIPE) {
            fail_closed("request pipe", step);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            const int error = errno;
            fail(std::string("cannot write the request: ") + std::strerror(error));
        }
    }
}

std::string EmulatedTarget::receive(Clock::time_point deadline, std::size_t step) {
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end + 1);
            pending_.erase(0, end + 1);
            return line;
        }
        if (pending_.size() > kLongestReply) {
            fail("malformed reply at step " + std::to_string(step) + ": " + printable(pending_));
        }
        if (!wait_fd(reply_.get(), POLLIN, deadline)) {
            check_termination();
            fail("no reply from the target within " + milliseconds(limit_) + " at step " +
                 std::to_string(step) + "; the emulator was stopped");
        }
        char buffer[kLongestReply];
        const ssize_t n = read(reply_.get(), buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            fail_closed("reply pipe", step);
        } else if (errno != EAGAIN && errno != EINTR) {
            const int error = errno;
            fail(std::string("cannot read the reply: ") + std::strerror(error));
        }
    }
}

Reply EmulatedTarget::exchange(const Sensors& s) {
    const std::size_t step = steps_++;
    const auto deadline = Clock::now() + limit_;
    send(format_sensors(s), deadline, step);
    const std::string line = receive(deadline, step);
    Reply reply{};
    if (!parse_reply(line, reply, shape_)) {
        fail("malformed reply at step " + std::to_string(step) + ": " +
             printable(line.substr(0, line.size() - 1)));
    }
    return reply;
}

void EmulatedTarget::finish() {
    // The end of the input ends the firmware's loop.
    request_.reset();
    if (!emulator_->wait_for(limit_)) {
        check_termination();
        fail("the emulator did not end within " + milliseconds(limit_) +
             " after the last step; it was stopped");
    }
    if (!emulator_->succeeded()) {
        fail("the firmware did not end with success: the emulator " + emulator_->ending());
    }
}

}  // namespace pil
