/*
 * Keeps a table of runs, one per lane, and swaps a new run in when one ends. Construction fills
 * the lanes with cells claimed from the shared counter. The stepping code then advances the
 * fields, and for an ended lane end() turns them into a RunEnd, hands it to the Cells object and
 * loads the next cell. Once no cell is left to claim, lanes go idle one by one and busy_ falls to
 * 0.
 */
#include "lockstep_lanes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "float_rules.h"

namespace study::lanes {

namespace {

// Whether a design judges its runs as the program's loop does: the program's bands, no bounds.
bool has_program_judge(const Design& d) {
    const Design& program = program_design();
    const auto same = [](const JudgedOutput& a, const JudgedOutput& b) {
        return a.output == b.output && a.target_is_reference == b.target_is_reference &&
               a.target == b.target && a.tolerance == b.tolerance;
    };
    // With both end iterators given, std::equal is also false for lists of different lengths. The
    // match must be exact because it leads to the program layout, which has no fields for a
    // design's own targets or mode limits.
    return std::equal(d.judged.begin(), d.judged.end(), program.judged.begin(),
                      program.judged.end(), same) &&
           std::all_of(d.bound.begin(), d.bound.end(), [](double b) { return b == HUGE_VAL; });
}

}  // namespace

bool program_lanes(const Design& design) {
    return has_program_form(design) && has_program_judge(design);
}

Layout layout_of(Variant controller, const Design* design) {
    if (design == nullptr || program_lanes(*design)) {
        return kProgramLayout;
    }
    return {design->shape(), controller == Variant::ideal ? 0 : design->modes.size(),
            design->judged.size()};
}

Bank::Bank(Variant controller, const Design* design, std::size_t blocks, std::size_t block,
           CellCounter& counter, Cells& cells)
    : controller_(controller),
      design_(design),
      layout_(layout_of(controller, design)),
      blocks_(blocks),
      block_(block),
      field_stride_(layout_.count * block),
      count_stride_(layout_.controller_states * block),
      counter_(counter),
      cells_(cells),
      doubles_(layout_.count * blocks * block, 0.0),
      counts_(layout_.controller_states * blocks * block, 0),
      cell_(blocks * block, kIdle) {
    // load either fills a lane or sets it up as idle, so a bank may have more lanes than cells: 8
    // lanes and 5 cells with steps to run leave busy_ at 5 and 3 lanes idle.
    for (std::size_t lane = 0; lane < cell_.size(); ++lane) {
        load(lane);
    }
}

// Hands out cells from the bank's own range and goes to the shared counter only when that is
// empty. With 20 cells, claims starting at 0 and 16 give 0..15 and 16..19, the second cut short by
// min. A claim starting at 32 gets nothing and sets exhausted_, so this bank stops raising the
// counter.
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
    // A cell with no steps is finished inside the loop without using the lane, which then still
    // needs a run.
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
            e.verdict = kept();
            e.plant = s.initial;
            cells_.finish(cell, e);
            continue;
        }
        cell_[lane] = cell;
        const Layout& l = layout_;
        for (std::size_t i = 0; i < l.states; ++i) {
            at(l.plant + i, lane) = s.initial[i];
        }
        for (std::size_t o = 0; o < l.outputs; ++o) {
            at(l.output + o, lane) = 0.0;
        }
        for (std::size_t j = 0; j < l.controller_states; ++j) {
            at(l.ideal + j, lane) = 0.0;
            state_at(j, lane) = 0;
        }
        at(l.next, lane) = 0.0;
        // ended() tests next > last, so a run of 5 steps stores 4 here and ends when next reaches
        // 5.
        at(l.last, lane) = s.steps - 1;
        at(l.tail, lane) = tail_start(s.steps);
        at(l.reference, lane) = s.reference;
        for (std::size_t j = 0; j < l.drives; ++j) {
            const double gain =
                design_ != nullptr ? design_->reference_gain[j] : loop::kReferenceGain;
            at(l.reference_term + j, lane) = s.reference * gain;
        }
        at(l.limit, lane) = recovery_limit(s);
        // The program layout has 0 modes and 0 judged outputs, so design_ is not null inside this
        // loop and the one after it.
        for (std::size_t m = 0; m < l.modes; ++m) {
            at(l.limit + 1 + m, lane) =
                mode_limit_squared(*design_, design_->modes[m], s.reference);
        }
        for (std::size_t j = 0; j < l.judged; ++j) {
            at(l.target + j, lane) = judged_target(*design_, design_->judged[j], s.reference);
        }
        at(l.out_of_band, lane) = 0.0;
        at(l.lost, lane) = 0.0;
        ++busy_;
        return;
    }
    make_idle(lane);
}

// An idle lane steps the loop at rest with no reference: every value stays 0, its step never
// reaches its last (-1) nor the tail, and nothing exceeds its limit, so it never ends.
void Bank::make_idle(std::size_t lane) {
    const Layout& l = layout_;
    cell_[lane] = kIdle;
    for (std::size_t f = 0; f < l.count; ++f) {
        at(f, lane) = 0.0;
    }
    for (std::size_t j = 0; j < l.controller_states; ++j) {
        state_at(j, lane) = 0;
    }
    at(l.last, lane) = -1.0;
    at(l.tail, lane) = HUGE_VAL;
    for (std::size_t m = 0; m <= l.modes; ++m) {
        at(l.limit + m, lane) = HUGE_VAL;
    }
}

Verdict Bank::kept() const {
    Verdict v;
    if (design_ != nullptr) {
        v.sample_time = design_->sample_time;
        v.pendulum = has_program_shape(*design_);
    }
    return v;
}

RunEnd Bank::end_of(std::size_t lane) {
    const Layout& l = layout_;
    RunEnd e;
    // The step count, a whole number from 1 to the run's steps, clamped before the cast.
    const auto steps =
        static_cast<std::int32_t>(std::clamp(at(l.next, lane), 0.0, double{INT32_MAX}));
    e.steps = steps;
    e.verdict = kept();
    // The flag is all ones when set, which is a NaN when read as a double, so its bits are tested
    // rather than its value.
    if (std::bit_cast<std::uint64_t>(at(l.lost, lane)) != 0) {
        // The step lanes lose a run on an output not finite, an output beyond its bound or |z|
        // past a limit; the judge names the first of those in that order.
        bool finite = true;
        bool bounded = true;
        for (std::size_t o = 0; o < l.outputs; ++o) {
            const double y = at(l.output + o, lane);
            finite = finite && std::isfinite(y);
            // An infinite output can fail both tests; finite is looked at first below, so the run
            // is reported as not_finite.
            bounded = bounded && !(design_ != nullptr && std::fabs(y) > design_->bound[o]);
        }
        const LostBy by = !finite    ? LostBy::not_finite
                          : !bounded ? LostBy::beyond_bound
                                     : LostBy::beyond_recovery;
        e.verdict.kept = false;
        e.verdict.by = by;
        // The step count includes the losing step: a run lost at step 6 has steps equal to 7 and
        // reports 6.
        e.verdict.step = steps - 1;
        e.verdict.not_finite_from = finite ? -1 : steps - 1;
    } else if (std::bit_cast<std::uint64_t>(at(l.out_of_band, lane)) != 0) {
        e.verdict.kept = false;
        e.verdict.by = design_ == nullptr || has_program_shape(*design_) ? LostBy::not_at_reference
                                                                         : LostBy::not_at_target;
    }
    for (std::size_t i = 0; i < l.states; ++i) {
        e.plant[i] = at(l.plant + i, lane);
    }
    for (std::size_t o = 0; o < l.outputs; ++o) {
        e.outputs[o] = at(l.output + o, lane);
    }
    for (std::size_t j = 0; j < l.controller_states; ++j) {
        e.controller[j] = controller_ == Variant::ideal ? at(l.ideal + j, lane)
                                                        : static_cast<double>(state_at(j, lane));
    }
    return e;
}

// The end must be read before load overwrites the lane's fields and cell number. load raises busy_
// again if it finds a run, so a swap leaves the count unchanged and an idle lane lowers it by one.
void Bank::end(std::size_t lane) {
    cells_.finish(cell_[lane], end_of(lane));
    --busy_;
    load(lane);
}

}  // namespace study::lanes
