// Drives Controller and Plant through long input runs and prints the exact bit pattern of every
// result, one line per update, so that two builds can be compared byte for byte. Six printed
// decimals hide last-bit differences; hexadecimal bit patterns do not.
//
// Sections: "C" lines are controller updates (output, then the four state counts), "P" lines
// plant updates (three outputs, then the four states), "L" and "I" lines the 71 samples of the
// closed loop and of the ideal loop (the controller in binary64).
#include <array>
#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "closed_loop.h"
#include "controller.h"
#include "ideal_loop.h"
#include "plant.h"

namespace {

// xorshift64*: a fixed integer sequence, the same on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1DU;
    }
    // Any count, -32768 to 32767, with equal weight.
    q15 count() { return static_cast<q15>(next() >> 48); }
    // Uniform in [-1, 1): a 53-bit integer times 2^-52, minus 1; every step is exact.
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-52 - 1.0; }
    // 2^e for a random e in [lo, hi], built from its bit pattern (no library call).
    double power_of_two(int lo, int hi) {
        const auto span = static_cast<std::uint64_t>(std::int64_t{hi} - lo + 1);
        const int e = lo + static_cast<int>(next() % span);
        return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
    }

private:
    std::uint64_t state_;
};

std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}
unsigned bits(q15 v) {
    return static_cast<std::uint16_t>(v);
}

void print(const Controller& c) {
    const auto& x = c.state();
    std::printf("C %04x %04x %04x %04x %04x\n", bits(c.outputs()[0]), bits(x[0]), bits(x[1]),
                bits(x[2]), bits(x[3]));
}

void print(const Plant& p) {
    const double* y = p.outputs();
    const auto& x = p.state();
    std::printf("P %016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64
                " %016" PRIx64 " %016" PRIx64 "\n",
                bits(y[0]), bits(y[1]), bits(y[2]), bits(x[0]), bits(x[1]), bits(x[2]), bits(x[3]));
}

using CountState = std::array<q15, Controller::kStates>;
using CountInput = std::array<q15, Controller::kInputs>;
using RealState = std::array<double, Plant::kStates>;

// Every combination of the extreme and smallest counts, from extreme initial states.
void controller_extremes() {
    constexpr std::array<q15, 5> kEdges = {-32768, -1, 0, 1, 32767};
    const std::array<CountState, 4> starts = {CountState{-32768, -32768, -32768, -32768},
                                              CountState{32767, 32767, 32767, 32767},
                                              CountState{-32768, 32767, -1, 1}, CountState{}};
    for (const CountState& start : starts) {
        for (const q15 a : kEdges) {
            for (const q15 b : kEdges) {
                for (const q15 c : kEdges) {
                    Controller fresh(start);
                    fresh.update(CountInput{a, b, c});
                    print(fresh);
                }
            }
        }
    }
}

// One long run over the full count range from a nonzero state.
void controller_random(Random& random) {
    Controller controller(CountState{12345, -23456, 32767, -32768});
    for (int n = 0; n < 20000; ++n) {
        controller.update(CountInput{random.count(), random.count(), random.count()});
        print(controller);
    }
}

// Short runs from random states at magnitudes from 2^-1022 (subnormal products) to 2^900, the
// input on the same scale. The plant is unstable, so each run starts afresh before it could
// overflow: infinities and NaNs would compare their platform's NaN encodings, not arithmetic.
void plant_runs(Random& random) {
    for (int run = 0; run < 200; ++run) {
        const double scale = random.power_of_two(-1022, 900);
        Plant plant(RealState{scale * random.unit(), scale * random.unit(), scale * random.unit(),
                              scale * random.unit()});
        for (int n = 0; n < 64; ++n) {
            plant.update({scale * random.unit()});
            print(plant);
        }
    }
}

template <class Records>
void print(char tag, const Records& records) {
    for (const auto& s : records) {
        std::printf("%c %016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64 "\n", tag,
                    bits(s.t), bits(s.y[0]), bits(s.y[1]), bits(s.y[2]));
    }
}

}  // namespace

int main() {
    Random random(0x9E3779B97F4A7C15U);
    controller_extremes();
    controller_random(random);
    plant_runs(random);
    print('L', loop::run());
    print('I', study::run_ideal());
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}
