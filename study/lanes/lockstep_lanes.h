// The lockstep lanes' memory and their scalar side: a cell loaded into a lane, a lane's end read
// and handed over, the cells claimed from the shared counter. The per-target step
// (lockstep.cpp) reads and writes the same fields as vectors, a vector's worth of lanes at once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lockstep.h"

namespace study::lanes {

// The binary64 fields of a lane. Lanes come in blocks of a fixed number (the lanes a step takes
// at once), and a block holds each field for all its lanes in turn: field f of lane i of block b
// is entry (b * count + f) * block + i, so that a step finds every field of its block at fixed
// offsets from one address. The fields of a loop of n plant states, p outputs, k controller
// states and m drives, judged on j outputs and watching d unstable modes (design.h):
struct Layout {
    constexpr Layout(const Shape& shape, std::size_t mode_count, std::size_t judged_count)
        : states(shape.states),
          outputs(shape.sensors),
          controller_states(shape.controller_states),
          drives(shape.drives),
          modes(mode_count),
          judged(judged_count) {}

    std::size_t states, outputs, controller_states, drives, modes, judged;
    std::size_t plant = 0;                         // n: the plant's state
    std::size_t output = plant + states;           // p: its outputs (0 before a step)
    std::size_t ideal = output + outputs;          // k: the ideal controller's state
    std::size_t next = ideal + controller_states;  // the step the lane runs next
    std::size_t last = next + 1;                   // the run's last (-1: idle lane)
    std::size_t tail = last + 1;                   // the tail band's first step
    std::size_t reference = tail + 1;              // the reference
    std::size_t reference_term = reference + 1;    // m: reference x gain, each drive's
    std::size_t limit = reference_term + drives;   // the recovery limit on |z|, then
                                                   // each mode's limit on |z|^2
    std::size_t out_of_band = limit + 1 + modes;   // all ones once the tail left a band
    std::size_t lost = out_of_band + 1;            // all ones: the step just run lost it
    std::size_t target = lost + 1;                 // j: each judged output's target
    std::size_t count = target + judged;
};

// The program's layout, with the judge of the program's loop (no modes, bands of its own).
inline constexpr Layout kProgramLayout(kProgramShape, 0, 0);

// The same fields at compile time, where the step of the program's shape reads them.
namespace field {
inline constexpr std::size_t kPlant = kProgramLayout.plant;
inline constexpr std::size_t kOutput = kProgramLayout.output;
inline constexpr std::size_t kIdeal = kProgramLayout.ideal;
inline constexpr std::size_t kNext = kProgramLayout.next;
inline constexpr std::size_t kLast = kProgramLayout.last;
inline constexpr std::size_t kTail = kProgramLayout.tail;
inline constexpr std::size_t kReference = kProgramLayout.reference;
inline constexpr std::size_t kReferenceTerm = kProgramLayout.reference_term;
inline constexpr std::size_t kLimit = kProgramLayout.limit;
inline constexpr std::size_t kOutOfBand = kProgramLayout.out_of_band;
inline constexpr std::size_t kLost = kProgramLayout.lost;
inline constexpr std::size_t kCount = kProgramLayout.count;
static_assert(kPlant == 0 && kOutput == 4 && kIdeal == 7 && kNext == 11 && kLimit == 16 &&
              kLost == 18 && kCount == 19);
}  // namespace field

// Whether a design's runs take the lanes of the program's shape, with its judge: a design of the
// program's form (design.h) judged as the program is. Every other runs on lanes of run-time
// sizes.
[[nodiscard]] bool program_lanes(const Design& design);

// The layout of the lanes that run `controller` on `design` (null: the program's).
[[nodiscard]] Layout layout_of(Variant controller, const Design* design);

class Bank {
public:
    // `blocks` blocks of `block` lanes for runs of `controller` on `design` (null: the
    // program's), filled from `counter` with `cells`.
    Bank(Variant controller, const Design* design, std::size_t blocks, std::size_t block,
         CellCounter& counter, Cells& cells);

    [[nodiscard]] std::size_t blocks() const { return blocks_; }
    // Block b's binary64 fields (its layout's), and its fixed-point controller's state counts
    // (count j of lane i at entry j * block + i).
    [[nodiscard]] double* fields(std::size_t b) { return doubles_.data() + b * field_stride_; }
    // A controller of no state (a static gain) has no counts: data() + 0, never indexed.
    [[nodiscard]] std::int32_t* states(std::size_t b) { return counts_.data() + b * count_stride_; }
    [[nodiscard]] const Layout& layout() const { return layout_; }
    // Lanes that hold a run.
    [[nodiscard]] std::size_t busy() const { return busy_; }

    // Whether the run in `lane` has ended: lost at the step just run, or its last step run.
    [[nodiscard]] bool ended(std::size_t lane) {
        return cell_[lane] != kIdle && (std::bit_cast<std::uint64_t>(at(layout_.lost, lane)) != 0 ||
                                        at(layout_.next, lane) > at(layout_.last, lane));
    }

    // Lane `lane` has run its last step, or lost its run: hands its end over and loads the next
    // cell, or leaves the lane idle when none is left.
    void end(std::size_t lane);

private:
    static constexpr std::size_t kIdle = SIZE_MAX;

    [[nodiscard]] double& at(std::size_t f, std::size_t lane) {
        return doubles_[((lane / block_) * layout_.count + f) * block_ + lane % block_];
    }
    [[nodiscard]] std::int32_t& state_at(std::size_t j, std::size_t lane) {
        return counts_[((lane / block_) * layout_.controller_states + j) * block_ + lane % block_];
    }
    bool claim(std::size_t& cell);
    void load(std::size_t lane);
    void make_idle(std::size_t lane);
    [[nodiscard]] RunEnd end_of(std::size_t lane);
    // A kept run's verdict, with the design's sample time and naming.
    [[nodiscard]] Verdict kept() const;

    Variant controller_;
    const Design* design_;  // null: the program's
    Layout layout_;
    std::size_t blocks_;
    std::size_t block_;
    std::size_t field_stride_;  // a block's binary64 fields, and its counts
    std::size_t count_stride_;
    CellCounter& counter_;
    Cells& cells_;
    std::vector<double> doubles_;
    std::vector<std::int32_t> counts_;
    std::vector<std::size_t> cell_;  // the cell in each lane, kIdle when none
    std::size_t busy_ = 0;
    std::size_t claimed_ = 0;  // the next cell of this bank's claim
    std::size_t claim_end_ = 0;
    bool exhausted_ = false;
};

}  // namespace study::lanes
