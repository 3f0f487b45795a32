#include "lockstep_lanes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "float_rules.h"

namespace study::lanes {

Bank::Bank(Variant controller, const Design* design, std::size_t blocks, std::size_t block,
           CellCounter& counter, Cells& cells)
    : controller_(controller),
      design_(design),
      reference_gain_(design != nullptr ? design->reference_gain[0] : loop::kReferenceGain),
      blocks_(blocks),
      block_(block),
      counter_(counter),
      cells_(cells),
      doubles_(field::kCount * blocks * block, 0.0),
      counts_(Controller::kStates * blocks * block, 0),
      cell_(blocks * block, kIdle) {
    for (std::size_t lane = 0; lane < cell_.size(); ++lane) {
        load(lane);
    }
}

bool Bank::claim(std::size_t& cell) {
    if (claimed_ == claim_end_) {
        if (exhausted_) {
            return false;
        }
        claimed_ = counter_.next.fetch_add(CellCounter::kClaim, std::memory_order_relaxed);
        if (claimed_ >= counter_.count) {
            exhausted_ = true;
            claimed_ = claim_end_ = 0;
            return false;
        }
        claim_end_ = std::min(claimed_ + CellCounter::kClaim, counter_.count);
    }
    cell = claimed_++;
    return true;
}

void Bank::load(std::size_t lane) {
    std::size_t cell = 0;
    while (claim(cell)) {
        const Scenario s = cells_.scenario(cell);
        if (s.controller != controller_) {
            throw std::invalid_argument("run_lockstep: a cell of another controller");
        }
        if (s.design.get() != design_) {
            throw std::invalid_argument("run_lockstep: a cell of another design");
        }
        if (s.steps <= 0) {
            // No step to run: the scalar loop ends where it starts, kept.
            RunEnd e;
            e.plant = s.initial;
            cells_.finish(cell, e);
            continue;
        }
        cell_[lane] = cell;
        for (std::size_t i = 0; i < Plant::kStates; ++i) {
            at(field::kPlant + i, lane) = s.initial[i];
        }
        for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
            at(field::kOutput + o, lane) = 0.0;
        }
        for (std::size_t j = 0; j < Controller::kStates; ++j) {
            at(field::kIdeal + j, lane) = 0.0;
            state_at(j, lane) = 0;
        }
        at(field::kNext, lane) = 0.0;
        at(field::kLast, lane) = s.steps - 1;
        at(field::kTail, lane) = tail_start(s.steps);
        at(field::kReference, lane) = s.reference;
        at(field::kReferenceTerm, lane) = s.reference * reference_gain_;
        at(field::kLimit, lane) = recovery_limit(s);
        at(field::kOutOfBand, lane) = 0.0;
        at(field::kLost, lane) = 0.0;
        ++busy_;
        return;
    }
    make_idle(lane);
}

// An idle lane steps the loop at rest with no reference: every value stays 0, its step never
// reaches its last (-1) nor the tail, and nothing exceeds its limit, so it never ends.
void Bank::make_idle(std::size_t lane) {
    cell_[lane] = kIdle;
    for (std::size_t f = 0; f < field::kCount; ++f) {
        at(f, lane) = 0.0;
    }
    for (std::size_t j = 0; j < Controller::kStates; ++j) {
        state_at(j, lane) = 0;
    }
    at(field::kLast, lane) = -1.0;
    at(field::kTail, lane) = HUGE_VAL;
    at(field::kLimit, lane) = HUGE_VAL;
}

RunEnd Bank::end_of(std::size_t lane) {
    RunEnd e;
    // The step count, a whole number from 1 to the run's steps, clamped before the cast.
    const auto steps =
        static_cast<std::int32_t>(std::clamp(at(field::kNext, lane), 0.0, double{INT32_MAX}));
    e.steps = steps;
    if (std::bit_cast<std::uint64_t>(at(field::kLost, lane)) != 0) {
        // The step lanes lose a run on an output not finite or on |z| past the limit, in the
        // judge's order.
        bool finite = true;
        for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
            finite = finite && std::isfinite(at(field::kOutput + o, lane));
        }
        e.verdict = {false, finite ? LostBy::beyond_recovery : LostBy::not_finite, steps - 1};
    } else if (std::bit_cast<std::uint64_t>(at(field::kOutOfBand, lane)) != 0) {
        e.verdict = {false, LostBy::not_at_reference, -1};
    }
    for (std::size_t i = 0; i < Plant::kStates; ++i) {
        e.plant[i] = at(field::kPlant + i, lane);
    }
    for (std::size_t o = 0; o < Plant::kOutputs; ++o) {
        e.outputs[o] = at(field::kOutput + o, lane);
    }
    for (std::size_t j = 0; j < Controller::kStates; ++j) {
        e.controller[j] = controller_ == Variant::ideal ? at(field::kIdeal + j, lane)
                                                        : static_cast<double>(state_at(j, lane));
    }
    return e;
}

void Bank::end(std::size_t lane) {
    cells_.finish(cell_[lane], end_of(lane));
    --busy_;
    load(lane);
}

}  // namespace study::lanes
