// A fixed sequence of counts over the whole int16 range, the same on every platform, for tests
// that drive the controller through long random runs.
#pragma once

#include <cstdint>

#include "fixed_point.h"

// xorshift64*, top 16 bits.
class RandomCounts {
public:
    explicit RandomCounts(std::uint64_t seed) : state_(seed) {}
    q15 next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<q15>((state_ * 0x2545F4914F6CDD1DU) >> 48);
    }

private:
    std::uint64_t state_;
};
