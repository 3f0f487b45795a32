// The lockstep engine: many runs of one controller at once, one run per SIMD lane, bit for bit
// the runs the scalar loop gives under a Judge that stops early. Lanes come from Highway and are
// chosen at run time for the CPU (AVX2, SSE4, NEON, ... or one lane of plain scalar code); each
// lane takes the next cell from a shared counter as soon as its run ends.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "design.h"
#include "judge.h"
#include "scenario.h"

namespace study {

// How one run ended: what simulate(scenario, true, ...) ends with.
struct RunEnd {
    Verdict verdict;
    std::int32_t steps = 0;  // the steps run: the step it was lost at plus one, or all of them
    // The plant's state after the last step run, and its outputs (0 when no step ran), in the
    // design's sizes (the rest zero).
    std::array<double, kMaxPlantStates> plant{};
    std::array<double, kMaxSensors> outputs{};
    // The controller's state after the last step run: its counts (exact in binary64) for a
    // fixed-point controller, its real state for the ideal one.
    std::array<double, kMaxControllerStates> controller{};
};

// The cells a lockstep run takes: cell i is scenario(i), and its end is handed to finish(i, end).
// The engine calls both from the thread that runs it, one cell at a time.
class Cells {
public:
    virtual ~Cells() = default;
    [[nodiscard]] virtual Scenario scenario(std::size_t i) const = 0;
    virtual void finish(std::size_t i, const RunEnd& end) = 0;
};

// The cells 0..count-1 that any number of lockstep runs share: each run claims the next ones
// with `next`, kClaim at a time, so that the counter's cache line is not fought over every run.
struct CellCounter {
    static constexpr std::size_t kClaim = 16;
    explicit CellCounter(std::size_t cells) : count(cells) {}
    std::size_t count;
    alignas(64) std::atomic<std::size_t> next{0};
};

// Whether the lanes step a design: every design file's do, of any shape; one built with a scale
// below 1 runs on the scalar loop.
[[nodiscard]] bool lockstep_takes(const Design& design);

// Runs cells of `counter` in lockstep lanes until none is left: every cell's scenario must have
// `controller` and `design` (the very object; null for the program's own), and the lanes must
// take the design (std::invalid_argument otherwise). Call it from several threads with the same
// counter to share the cells among them.
void run_lockstep(Variant controller, const Design* design, CellCounter& counter, Cells& cells);

// Whether the lanes step the scenario's runs (judge_batch runs the others on the scalar loop).
[[nodiscard]] bool lanes_step(const Scenario& scenario);

// Judges each scenario as judge(scenario) does, in lockstep lanes, and returns each one's end in
// order. The scenarios may have any controllers and designs: the runs of each controller and
// design (the object, null for the program's) take lanes of their own. A scenario with a design
// the lanes do not take runs on the scalar loop.
[[nodiscard]] std::vector<RunEnd> judge_batch(std::span<const Scenario> scenarios);

// The lanes the engine runs on this CPU: the Highway target's name ("AVX2", "SSE4", "NEON",
// "SCALAR", ...) and the number of runs it steps at once.
[[nodiscard]] const char* lockstep_target();
[[nodiscard]] std::size_t lockstep_lanes();

// The targets this build holds that the CPU can run, best first, and a way to force one of them
// (0: the best again), so that tests can compare every target's lanes. A build for a single
// target (one without Highway's library) holds just that one.
[[nodiscard]] std::vector<std::int64_t> lockstep_targets();
void use_lockstep_target(std::int64_t target);
[[nodiscard]] const char* lockstep_target_name(std::int64_t target);

}  // namespace study
