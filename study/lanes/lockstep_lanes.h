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
// is entry (b * kCount + f) * block + i, so that a step finds every field of its block at fixed
// offsets from one address.
namespace field {
inline constexpr std::size_t kPlant = 0;       // 4: the plant's state
inline constexpr std::size_t kOutput = 4;      // 3: the plant's outputs (0 before the first step)
inline constexpr std::size_t kIdeal = 7;       // 4: the ideal controller's state
inline constexpr std::size_t kNext = 11;       // the number of the step the lane runs next
inline constexpr std::size_t kLast = 12;       // the run's last step (-1 for an idle lane)
inline constexpr std::size_t kTail = 13;       // the first step of the tail band's test
inline constexpr std::size_t kReference = 14;  // the reference
inline constexpr std::size_t kReferenceTerm = 15;  // reference * gain, the drive's term
inline constexpr std::size_t kLimit = 16;          // the recovery limit on |z|
inline constexpr std::size_t kOutOfBand = 17;      // all ones once the tail left the band
inline constexpr std::size_t kLost = 18;           // all ones when the step just run lost it
inline constexpr std::size_t kCount = 19;
}  // namespace field

class Bank {
public:
    // `blocks` blocks of `block` lanes for runs of `controller` on `design` (null: the
    // program's), filled from `counter` with `cells`.
    Bank(Variant controller, const Design* design, std::size_t blocks, std::size_t block,
         CellCounter& counter, Cells& cells);

    [[nodiscard]] std::size_t blocks() const { return blocks_; }
    // Block b's binary64 fields, and its fixed-point controller's state counts (count j of lane
    // i at entry j * block + i).
    [[nodiscard]] double* fields(std::size_t b) { return &doubles_[b * field::kCount * block_]; }
    [[nodiscard]] std::int32_t* states(std::size_t b) {
        return &counts_[b * Controller::kStates * block_];
    }
    // Lanes that hold a run.
    [[nodiscard]] std::size_t busy() const { return busy_; }

    // Whether the run in `lane` has ended: lost at the step just run, or its last step run.
    [[nodiscard]] bool ended(std::size_t lane) {
        return cell_[lane] != kIdle && (std::bit_cast<std::uint64_t>(at(field::kLost, lane)) != 0 ||
                                        at(field::kNext, lane) > at(field::kLast, lane));
    }

    // Lane `lane` has run its last step, or lost its run: hands its end over and loads the next
    // cell, or leaves the lane idle when none is left.
    void end(std::size_t lane);

private:
    static constexpr std::size_t kIdle = SIZE_MAX;

    [[nodiscard]] double& at(std::size_t f, std::size_t lane) {
        return doubles_[((lane / block_) * field::kCount + f) * block_ + lane % block_];
    }
    [[nodiscard]] std::int32_t& state_at(std::size_t j, std::size_t lane) {
        return counts_[((lane / block_) * Controller::kStates + j) * block_ + lane % block_];
    }
    bool claim(std::size_t& cell);
    void load(std::size_t lane);
    void make_idle(std::size_t lane);
    [[nodiscard]] RunEnd end_of(std::size_t lane);

    Variant controller_;
    const Design* design_;
    double reference_gain_;  // the design's, or the program's
    std::size_t blocks_;
    std::size_t block_;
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
