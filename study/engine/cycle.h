// An exact limit cycle: the first repeat of a deterministic stepper's whole state, found with
// Brent's algorithm on copies of it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "any_loop.h"

namespace study {

struct Cycle {
    std::int64_t period = 0;  // 0: no repeat found
    std::int64_t start = 0;   // the first step of the cycle
};

// The cycle of `start` (anything copyable with step()), with same(a, b) telling whether two
// copies are in the same state, when it starts and repeats within `steps` steps
// (start + period <= steps); none otherwise.
//
// Budget: a cycle with start + period <= steps is met by the hare within 3 * steps steps (the
// tortoise waits at 2^j - 1 for the first power of two 2^j at or above both the period and
// start + 1, which is below 2 * steps, and the hare then needs one period), so a search that has
// run 6 * steps + 6 steps without a repeat has none to report.
//
// tick(n) is called with the number of steps taken since its last call, every 4096 steps, for a
// progress line.
template <class L, class Same, class Tick>
[[nodiscard]] Cycle find_cycle(const L& start, std::int64_t steps, Same&& same, Tick&& tick) {
    const std::int64_t budget = 6 * steps + 6;
    std::int64_t power = 1;
    std::int64_t period = 1;
    L tortoise = start;
    L hare = start;
    hare.step();
    for (std::int64_t n = 1; !same(tortoise, hare); ++n) {
        if (n > budget) {
            return {};
        }
        if (power == period) {
            tortoise = hare;
            power *= 2;
            period = 0;
        }
        hare.step();
        ++period;
        if ((n & 4095) == 0) {
            tick(4096);
        }
    }
    // The period is known: a hare one period ahead meets the tortoise at the cycle's start.
    tortoise = start;
    hare = start;
    for (std::int64_t i = 0; i < period; ++i) {
        hare.step();
    }
    std::int64_t first = 0;
    while (!same(tortoise, hare)) {
        tortoise.step();
        hare.step();
        if (++first + period > steps) {
            return {};
        }
    }
    return first + period <= steps ? Cycle{period, first} : Cycle{};
}

template <class L, class Same>
[[nodiscard]] Cycle find_cycle(const L& start, std::int64_t steps, Same&& same) {
    return find_cycle(start, steps, std::forward<Same>(same), [](std::int64_t) {});
}

// Whether the first `count` values of two arrays are the same bit for bit (a NaN equals itself).
template <class A>
[[nodiscard]] bool same_bits(const A& a, const A& b, std::size_t count) {
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    for (std::size_t i = 0; i < count; ++i) {
        if (bits(static_cast<double>(a[i])) != bits(static_cast<double>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The whole state of a loop, bit for bit: the controller's state, the plant's state and the
// plant outputs the next step senses. A NaN equals itself here, so a loop whose state has gone
// NaN does repeat; its verdict says it was lost.
template <class L>
[[nodiscard]] bool same_loop_state(const L& a, const L& b) {
    const auto& ca = a.controller().state();
    const auto& pa = a.plant().state();
    return same_bits(ca, b.controller().state(), ca.size()) &&
           same_bits(pa, b.plant().state(), pa.size()) &&
           same_bits(a.plant().outputs(), b.plant().outputs(), 3);
}

// The same for a design's loop of any shape, over its sizes. A loop with effects never repeats
// here: its noise and disturbance change with the step, and a late actuator's queue is state
// this does not compare.
template <class C, class Sense>
[[nodiscard]] bool same_loop_state(const AnyLoop<C, Sense>& a, const AnyLoop<C, Sense>& b) {
    const Shape shape = a.design().shape();
    return !a.design().effects.any() &&
           same_bits(a.controller().state(), b.controller().state(), shape.controller_states) &&
           same_bits(a.plant().state(), b.plant().state(), shape.states) &&
           same_bits(a.plant().outputs(), b.plant().outputs(), shape.sensors);
}

}  // namespace study
