// Processor-in-the-loop: the closed loop of the program with the controller computed elsewhere
// (on the emulated Cortex-M0), and its comparison with the host build, count by count and byte
// by byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "closed_loop.h"
#include "controller.h"

namespace pil {

using Sensors = std::array<q15, Controller::kInputs>;

// What the controller answers for one step: the command count and the state after the update.
struct Reply {
    q15 command;
    std::array<q15, Controller::kStates> state;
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
    Reply exchange(const Sensors& s) {
        controller_.update(s);
        return Reply{controller_.outputs()[0], controller_.state()};
    }

private:
    Controller controller_;
};

// The text of one time-history line, exactly as loop::write_line writes it.
[[nodiscard]] std::string line_text(const loop::Sample& sample);

// The closed loop of the program, with the controller behind link (anything with
// Reply exchange(const Sensors&)): the host's Plant and conversions make the sensor counts,
// the link computes the command, the host turns it into the drive.
template <class Link>
[[nodiscard]] Run run_loop(Link& link) {
    Plant plant(std::array<double, Plant::kStates>{});
    Run run;
    for (std::int32_t k = 0; k < loop::kSteps; ++k) {
        Sensors s{};
        for (std::size_t c = 0; c < s.size(); ++c) {
            s[c] = loop::to_count(loop::sensor_scale(plant.outputs()[c], loop::kSensorRange[c]));
        }
        const Reply reply = link.exchange(s);
        const std::array<double, Plant::kInputs> u = {
            loop::to_drive(static_cast<double>(reply.command))};
        plant.update(u);
        const double* y = plant.outputs();
        run.steps.push_back(StepRecord{s, reply});
        run.pend +=
            line_text(loop::Sample{static_cast<double>(k) * loop::kStepSize, {y[0], y[1], y[2]}});
    }
    return run;
}

// The host build's own run: loop::run() written as pend.txt, and the counts of the same loop.
[[nodiscard]] Run host_run();

// Where a run departs from the reference.
struct Comparison {
    std::size_t steps = 0;
    std::size_t command_differences = 0;
    std::size_t state_differences = 0;  // of steps x 4 counts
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
// Parses a reply line; false if it is malformed.
[[nodiscard]] bool parse_reply(const std::string& line, Reply& reply);

// The controller on the emulated Cortex-M0: runs the firmware in qemu-system-arm's microbit
// machine with semihosting, talking to it through two named pipes in a fresh folder. With a
// log path, the emulator also logs every instruction it executes there (one per line).
class EmulatedTarget {
public:
    EmulatedTarget(const std::string& qemu, const std::string& firmware,
                   const std::string& instruction_log = "");
    EmulatedTarget(const EmulatedTarget&) = delete;
    EmulatedTarget& operator=(const EmulatedTarget&) = delete;
    ~EmulatedTarget();

    // Throws std::runtime_error if the target does not answer.
    Reply exchange(const Sensors& s);

    // Ends the input and waits for the emulator; true if the firmware exited with success.
    bool finish();

private:
    std::string folder_;
    int pid_ = -1;
    std::FILE* to_target_ = nullptr;
    std::FILE* from_target_ = nullptr;
};

}  // namespace pil
