/*
 * Runs the controller in an emulator behind two named pipes and measures where its run departs
 * from the host's. EmulatedTarget starts the emulator and trades one text line of sensor counts
 * for one line of reply a step, formatted and parsed here; run_loop drives it through exchange(),
 * and finish() then ends the input and collects the exit status. host_run makes the reference,
 * compare counts the differences against it and print shows them.
 */
#include "pil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace pil {

std::string line_text(const loop::Sample& sample) {
    // Through loop::write_line itself, so the bytes are the program's by construction.
    char* buffer = nullptr;
    std::size_t size = 0;
    // The stream allocates buffer itself; buffer and size are dependable only after a flush or
    // close, so the text is copied after fclose and the memory then freed by hand.
    std::FILE* memory = open_memstream(&buffer, &size);
    if (memory == nullptr) {
        throw std::runtime_error("open_memstream failed");
    }
    loop::write_line(memory, sample);
    std::fclose(memory);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

Run host_run() {
    HostController host;
    Run run = run_loop(host);
    // run_loop has filled pend from its own copy of the loop. It is replaced by the lines of
    // loop::run(), so the reference bytes come from the program's loop and only the counts from
    // HostController.
    run.pend.clear();
    for (const loop::Sample& sample : loop::run()) {
        run.pend += line_text(sample);
    }
    return run;
}

// Every total is taken over the reference's steps and bytes. Steps the run has beyond the
// reference's are not counted as steps; their extra pend bytes are.
Comparison compare(const Run& reference, const Run& run) {
    Comparison c;
    c.steps = reference.steps.size();
    c.pend_bytes = reference.pend.size();
    c.pend_identical = reference.pend == run.pend;
    const std::size_t common = std::min(reference.pend.size(), run.pend.size());
    for (std::size_t i = 0; i < common; ++i) {
        c.pend_differences += reference.pend[i] != run.pend[i] ? 1U : 0U;
    }
    // Bytes without a partner count as differing: with 100 bytes against 97 and 2 mismatches among
    // the common 97, the result is 2 + 3 = 5.
    c.pend_differences += std::max(reference.pend.size(), run.pend.size()) - common;
    for (std::size_t k = 0; k < c.steps; ++k) {
        // A step the run lacks counts as wrong in full, one command and every state, and the test
        // also keeps run.steps[k] within bounds.
        if (k >= run.steps.size()) {
            c.command_differences += 1;
            c.state_differences += Controller::kStates;
        } else {
            const Reply& want = reference.steps[k].reply;
            const Reply& got = run.steps[k].reply;
            c.command_differences += want.command != got.command ? 1U : 0U;
            for (std::size_t i = 0; i < Controller::kStates; ++i) {
                c.state_differences += want.state[i] != got.state[i] ? 1U : 0U;
            }
        }
        // Only the first departure is kept, since -1 is replaced once. The length test comes first
        // so that a missing step is not indexed.
        if (c.first_step < 0 &&
            (k >= run.steps.size() || !(reference.steps[k].reply == run.steps[k].reply))) {
            c.first_step = static_cast<std::int64_t>(k);
        }
    }
    return c;
}

namespace {

std::string reply_text(const Reply& r) {
    // With 16-bit counts the longest text is 49 characters, five values of -32768 and their
    // labels, so 64 bytes hold it with its terminator.
    char text[64];
    std::snprintf(text, sizeof text, "command %d, state %d %d %d %d", r.command, r.state[0],
                  r.state[1], r.state[2], r.state[3]);
    return text;
}

}  // namespace

void print(std::FILE* out, const Comparison& c, const Run& reference, const Run& run) {
    std::fprintf(out, "%-16s %10s %10s\n", "compared", "items", "differing");
    std::fprintf(out, "%-16s %10zu %10zu\n", "command counts", c.steps, c.command_differences);
    std::fprintf(out, "%-16s %10zu %10zu\n", "state counts", c.steps * Controller::kStates,
                 c.state_differences);
    std::fprintf(out, "%-16s %10zu %10zu\n", "pend.txt bytes", c.pend_bytes, c.pend_differences);
    if (c.first_step >= 0) {
        const auto k = static_cast<std::size_t>(c.first_step);
        std::fprintf(out, "first difference at step %zu:\n  host   %s\n", k,
                     reply_text(reference.steps[k].reply).c_str());
        // The run may be the shorter one, so step k can have no reply to show.
        std::fprintf(out, "  target %s\n",
                     k < run.steps.size() ? reply_text(run.steps[k].reply).c_str() : "no reply");
    }
}

std::string format_sensors(const Sensors& s) {
    std::string text;
    for (std::size_t c = 0; c < s.size(); ++c) {
        char field[6];
        // The cast to 16 bits unsigned comes first, otherwise a negative count would be
        // sign-extended to eight digits: -2 gives fffe, not fffffffe. The buffer holds four digits
        // and the terminator.
        std::snprintf(field, sizeof field, "%04x",
                      static_cast<unsigned>(static_cast<std::uint16_t>(s[c])));
        text += field;
        text += c + 1 < s.size() ? ' ' : '\n';
    }
    return text;
}

// Each field is four digits and a separator, so the line has exactly five characters a field, the
// last a newline. The counts are gathered apart and reply is written at the end, so a malformed
// line leaves it untouched.
bool parse_reply(const std::string& line, Reply& reply) {
    constexpr std::size_t kFields = 1 + Controller::kStates;
    if (line.size() != kFields * 5 || line.back() != '\n') {
        return false;
    }
    std::array<q15, kFields> counts{};
    for (std::size_t f = 0; f < kFields; ++f) {
        unsigned bits = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char ch = line[5 * f + i];
            const char* digits = "0123456789abcdef";
            // strchr also finds the string's own terminator, so a NUL character has to be excluded
            // by hand or it would pass as digit 16. Uppercase digits are refused.
            const char* at = ch == '\0' ? nullptr : std::strchr(digits, ch);
            if (at == nullptr) {
                return false;
            }
            // The most significant digit comes first: 00ff goes 0, 0, 15, then 15 * 16 + 15 = 255.
            bits = bits * 16 + static_cast<unsigned>(at - digits);
        }
        if (line[5 * f + 4] != (f + 1 < kFields ? ' ' : '\n')) {
            return false;
        }
        // Back through 16 unsigned bits, the reverse of format_sensors: fff0 is 65520 and becomes
        // -16.
        counts[f] = static_cast<q15>(static_cast<std::uint16_t>(bits));
    }
    reply.command = counts[0];
    for (std::size_t i = 0; i < Controller::kStates; ++i) {
        reply.state[i] = counts[1 + i];
    }
    return true;
}

namespace {

constexpr auto kTimeout = std::chrono::seconds(20);

// WNOHANG makes waitpid return 0 while the child runs. Once it has ended this call reaps it, so a
// caller that gets false sets pid_ to -1: the number may be reused and must not be signalled or
// waited for again.
bool child_running(int pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

EmulatedTarget::EmulatedTarget(const std::string& qemu, const std::string& firmware,
                               const std::string& instruction_log) {
    char folder[] = "/tmp/pil-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        throw std::runtime_error("cannot create a folder for the pipes");
    }
    folder_ = folder;
    const std::string in = folder_ + "/pil.in";
    const std::string out = folder_ + "/pil.out";
    if (mkfifo(in.c_str(), 0600) != 0 || mkfifo(out.c_str(), 0600) != 0) {
        throw std::runtime_error("cannot create the pipes in " + folder_);
    }
    // The reply pipe first, without blocking, so the firmware's open for writing succeeds.
    const int reply_fd = open(out.c_str(), O_RDONLY | O_NONBLOCK);
    if (reply_fd < 0) {
        throw std::runtime_error("cannot open " + out);
    }
    from_target_ = fdopen(reply_fd, "r");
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
    // execvp wants a null-terminated array of writable strings. The pointers reach into args,
    // which must not change after this; the extra element stays null.
    std::vector<char*> argv(args.size() + 1, nullptr);
    std::transform(args.begin(), args.end(), argv.begin(), [](std::string& a) { return a.data(); });
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // The firmware opens pil.in and pil.out in the emulator's current folder.
        if (chdir(folder) == 0) {
            execvp(argv[0], argv.data());
        }
        // Reached when chdir or execvp failed. _exit leaves without flushing the stdio buffers
        // copied from the parent or running its exit handlers.
        _exit(127);
    }
    // The request pipe opens once the firmware has opened its end for reading.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    int request_fd = -1;
    // Without blocking, opening a pipe for writing fails until a reader has it open. Retrying
    // every 5 ms lets the loop notice an emulator that ended early, where a blocking open would
    // hang.
    while ((request_fd = open(in.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
        if (!child_running(pid_) || std::chrono::steady_clock::now() > deadline) {
            pid_ = -1;
            throw std::runtime_error("the emulator did not start the firmware (" + qemu + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Non-blocking mode was needed for the open alone; the writes in exchange should wait for room
    // in the pipe.
    fcntl(request_fd, F_SETFL, fcntl(request_fd, F_GETFL) & ~O_NONBLOCK);
    to_target_ = fdopen(request_fd, "w");
}

EmulatedTarget::~EmulatedTarget() {
    if (to_target_ != nullptr) {
        std::fclose(to_target_);
    }
    if (from_target_ != nullptr) {
        std::fclose(from_target_);
    }
    // A pid_ of -1 means the child is already reaped or was never started. Otherwise it is killed
    // and reaped before its pipes are removed, and rmdir comes last because it needs an empty
    // folder.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) {
        unlink((folder_ + "/pil.in").c_str());
        unlink((folder_ + "/pil.out").c_str());
        rmdir(folder_.c_str());
    }
}

Reply EmulatedTarget::exchange(const Sensors& s) {
    const std::string request = format_sensors(s);
    // The flush is essential: a request left in the stdio buffer would keep both sides waiting for
    // each other.
    if (std::fputs(request.c_str(), to_target_) < 0 || std::fflush(to_target_) != 0) {
        throw std::runtime_error("the target stopped reading");
    }
    std::string line;
    const int fd = fileno(from_target_);
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (line.empty() || line.back() != '\n') {
        pollfd p{fd, POLLIN, 0};
        // The time left shrinks with each pass, so the limit covers the whole reply and not each
        // byte.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) < 0) {
            throw std::runtime_error("no reply from the target");
        }
        char ch = 0;
        // Read from the descriptor, past the FILE's buffer, so that poll sees everything still
        // unread. A result of 0 means that no writer has the pipe open, which is an error only if
        // the emulator has ended; otherwise the loop tries again until the deadline.
        const ssize_t n = read(fd, &ch, 1);
        if (n == 1) {
            line += ch;
        } else if (n == 0 && !child_running(pid_)) {
            pid_ = -1;
            throw std::runtime_error("the emulator ended before replying");
        }
    }
    Reply reply{};
    if (!parse_reply(line, reply)) {
        throw std::runtime_error("malformed reply from the target: " + line);
    }
    return reply;
}

bool EmulatedTarget::finish() {
    // Closing the request pipe is how the firmware learns that no more steps come. pid_ is cleared
    // before the wait, so the destructor does not kill or wait for a process that is already
    // reaped.
    std::fclose(to_target_);
    to_target_ = nullptr;
    int status = 0;
    const int pid = pid_;
    pid_ = -1;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pil
