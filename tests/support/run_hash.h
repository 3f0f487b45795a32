// FNV-1a over every bit pattern of a whole run (time and three outputs of each sample): pins all
// 71 x 4 values, which six printed decimals would not.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "closed_loop.h"

template <class Records>
std::uint64_t run_hash(const Records& records) {
    std::uint64_t hash = 0xcbf29ce484222325U;
    for (const auto& s : records) {
        for (const double v : {s.t, s.y[0], s.y[1], s.y[2]}) {
            auto b = std::bit_cast<std::uint64_t>(v);
            for (int byte = 0; byte < 8; ++byte, b >>= 8) {
                hash = (hash ^ (b & 0xffU)) * 0x100000001b3U;
            }
        }
    }
    return hash;
}
