// Processor-in-the-loop: the closed loop of the program with the controller computed elsewhere
// (on the emulated Cortex-M0), and its comparison with the host build, count by count and byte
// by byte.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "closed_loop.h"
#include "controller.h"
#include "posix.h"

namespace pil {

// The counts of one line of the firmware's protocol: the sensors sent (p of them, the program's
// three), and a reply's commands (m) and controller states (k). At most 20 reply counts: the
// kernel's limits of 16 states and 4 commands.
using Counts = std::vector<q15>;
using Sensors = Counts;
inline constexpr std::size_t kMaxReplyCounts = 16 + 4;

// How many counts a reply holds: the controller's commands and its states (the program's 1 and
// 4 by default).
struct ReplyShape {
    std::size_t commands = Controller::kOutputs;
    std::size_t states = Controller::kStates;
};

// What the controller answers for one step: the command counts and the state after the update.
struct Reply {
    Counts commands;
    Counts state;
    friend bool operator==(const Reply&, const Reply&) = default;
};

// One step of a run: the sensor counts sent and the reply.
struct StepRecord {
    Sensors sensors;
    Reply reply;
};

// A whole run: every step's counts and the bytes of its pend.txt.
struct Run {
    std::vector<StepRecord> steps;
    std::string pend;
};

// The controller in this process: the reference a target must match.
class HostController {
public:
    HostController() : controller_(std::array<q15, Controller::kStates>{}) {}
    Reply exchange(const Sensors& s);

private:
    Controller controller_;
};

// What write prints to a stream, as text.
[[nodiscard]] std::string printed_text(const std::function<void(std::FILE*)>& write);
// The text of one time-history line, exactly as loop::write_line writes it.
[[nodiscard]] std::string line_text(double t, const std::array<double, Plant::kOutputs>& y);

// A controller computed behind link (anything with Reply exchange(const Sensors&)), in the
// shape the program's loop runs: update sends the counts and keeps the reply.
template <class Link>
class LinkedController {
public:
    static constexpr std::size_t kStates = Controller::kStates;
    static constexpr std::size_t kInputs = Controller::kInputs;

    explicit LinkedController(Link& link) : link_(&link) {}
    void update(const std::array<q15, kInputs>& s) {
        const Reply r = link_->exchange(Sensors(s.begin(), s.end()));
        command_ = r.commands.empty() ? q15{0} : r.commands[0];
        for (std::size_t i = 0; i < kStates; ++i) {
            state_[i] = i < r.state.size() ? r.state[i] : q15{0};
        }
    }
    [[nodiscard]] const q15* outputs() const { return &command_; }
    [[nodiscard]] const std::array<q15, kStates>& state() const { return state_; }

private:
    Link* link_;
    q15 command_ = 0;
    std::array<q15, kStates> state_{};
};

// A record's counts as the protocol's: the sensors, the commands (the program's record names
// its one command) and the states.
template <class Values>
[[nodiscard]] Counts counts_of(const Values& v) {
    return Counts(v.begin(), v.end());
}
template <class Record>
[[nodiscard]] Reply reply_of(const Record& r) {
    if constexpr (requires { r.commands; }) {
        return Reply{counts_of(r.commands), counts_of(r.state)};
    } else {
        return Reply{Counts{r.command}, counts_of(r.state)};
    }
}

// The first kSteps steps of a loop on counts: each step's counts and its history line,
// line(record).
template <class L, class Line>
[[nodiscard]] Run record_run(L l, Line line) {
    Run run;
    for (std::int32_t k = 0; k < loop::kSteps; ++k) {
        const auto r = l.step();
        run.steps.push_back(StepRecord{counts_of(r.s), reply_of(r)});
        run.pend += line(r);
    }
    return run;
}
// The same, for a loop of the program's shape: its lines as the program writes them.
template <class L>
[[nodiscard]] Run record_run(L l) {
    return record_run(std::move(l), [](const auto& r) { return line_text(r.t, r.y); });
}

// The closed loop of the program, with the controller behind link: the host's Plant and
// conversions make the sensor counts, the link computes the command, the host turns it into the
// drive.
template <class Link>
[[nodiscard]] Run run_loop(Link& link) {
    return record_run(loop::Loop<LinkedController<Link>, loop::WrappedCounts>(
        loop::kReference, std::array<double, Plant::kStates>{}, LinkedController<Link>(link)));
}

// The host build's own run: loop::run() written as pend.txt, and the counts of the same loop.
[[nodiscard]] Run host_run();

// Where a run departs from the reference.
struct Comparison {
    std::size_t steps = 0;
    std::size_t command_counts = 0;  // the reference's: steps x m
    std::size_t state_counts = 0;    // steps x k
    std::size_t command_differences = 0;
    std::size_t state_differences = 0;
    std::size_t pend_bytes = 0;
    std::size_t pend_differences = 0;  // bytes that differ, and any the run has too many or few
    bool pend_identical = false;
    std::int64_t first_step = -1;  // the first step whose counts differ, or -1
    [[nodiscard]] bool identical() const {
        return command_differences == 0 && state_differences == 0 && pend_identical;
    }
};

[[nodiscard]] Comparison compare(const Run& reference, const Run& run);

// The comparison as a table, for people.
void print(std::FILE* out, const Comparison& comparison, const Run& reference, const Run& run);

// Counts as the firmware's line protocol writes them: 4-digit hexadecimal fields.
[[nodiscard]] std::string format_sensors(const Sensors& s);
// Parses a reply line of the shape's counts; false if it is malformed.
[[nodiscard]] bool parse_reply(const std::string& line, Reply& reply, ReplyShape shape = {});

// Writes bytes to path whole: into a temporary file beside it, renamed over it once complete.
// "" or the reason, "cannot write PATH: why" (nothing is left behind then).
[[nodiscard]] std::string write_file(const std::string& path, const std::string& bytes);
// Whether write_file can write path, asked before the work whose bytes it will hold: path is no
// folder, and a temporary can be made beside it (made and removed at once). "" or the reason,
// as write_file gives it ("cannot write /dev/full/pend.txt: Not a directory").
[[nodiscard]] std::string check_writable(const std::string& path);

// How long each wait on the emulated target may take by default: its start-up, each step's
// exchange, its end.
inline constexpr std::chrono::milliseconds kDefaultLimit{10000};

// The controller on the emulated Cortex-M0: runs the firmware in qemu-system-arm's microbit
// machine with semihosting, talking to it through two named pipes (mode 0600) in a private
// temporary folder (mode 0700, in $TMPDIR or /tmp). With a log path, the emulator also logs every
// instruction it executes there (one per line). Every wait is bounded by limit; on any failure,
// the emulator is stopped and std::runtime_error says what happened, and the pipes and their
// folder are removed and the emulator ended and reaped on every path. A termination signal
// caught by catch_termination_signals() ends any wait as a failure.
class EmulatedTarget {
public:
    EmulatedTarget(const std::string& qemu, const std::string& firmware,
                   const std::string& instruction_log = "",
                   std::chrono::milliseconds limit = kDefaultLimit, ReplyShape shape = {});

    // One step: sends the sensor counts, returns the reply (of the shape the firmware was built
    // for: a reply of another is malformed).
    Reply exchange(const Sensors& s);

    // Ends the input and waits for the emulator to end; throws unless the firmware ended with
    // success.
    void finish();

private:
    // Stops the emulator and throws what happened.
    [[noreturn]] void fail(const std::string& what);
    // Fails if a termination signal has come (see catch_termination_signals in posix.h).
    void check_termination();
    // For a pipe found closed at a step: waits briefly for the emulator's exit (its pipes close
    // first), then throws how it ended, or stops it.
    [[noreturn]] void fail_closed(const std::string& pipe, std::size_t step);
    void send(const std::string& request, std::chrono::steady_clock::time_point deadline,
              std::size_t step);
    std::string receive(std::chrono::steady_clock::time_point deadline, std::size_t step);

    std::chrono::milliseconds limit_;
    ReplyShape shape_;
    // Declared in the order they are made: each goes before what it was made from.
    TempFolder folder_;
    UniqueFd reply_;
    std::optional<ChildProcess> emulator_;
    UniqueFd request_;
    std::string pending_;  // reply bytes read past the end of a line
    std::size_t steps_ = 0;
};

}  // namespace pil
