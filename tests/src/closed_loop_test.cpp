#include "closed_loop.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "run_hash.h"

namespace {

std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

TEST(SensorConversion, ScalesFullRangeTo32768Counts) {
    EXPECT_EQ(loop::sensor_scale(1.0, 4.0), 8192.0);
    EXPECT_EQ(loop::sensor_scale(-2.0, 2.0), -32768.0);
    EXPECT_EQ(loop::sensor_scale(-201.24, 1000.0), (32768.0 * -201.24) / 1000.0);
}

TEST(SensorConversion, TruncatesTowardZeroAndWraps) {
    struct Case {
        double q;
        q15 expected;
    };
    const Case cases[] = {
        {0.0, 0},
        {1.9, 1},
        {-1.9, -1},  // toward zero, not down
        {-0.5, 0},
        {32767.99, 32767},
        {-32768.0, -32768},
        {32768.0, -32768},  // low 16 bits of values beyond int16
        {-32769.0, 32767},
        {65541.5, 5},
        {-65541.5, -5},
        {0x1p62 + 1024.0, 1024},
        {0x1p63 - 1024.0, -1024},  // the largest double below 2^63 still converts
        {-0x1p63, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loop::to_count(c.q), c.expected) << c.q;
    }
}

TEST(SensorConversion, GivesZeroForValuesWithoutAnInt64) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // 2^63 + 2048 and -(2^63 + 2048) would leave 2048 and -2048 in their low bits if they
    // were wrapped; beyond int64 they count as 0.
    for (const double q : {std::nan(""), kInf, -kInf, 0x1p63, 0x1p63 + 2048.0, -0x1p63 - 2048.0,
                           1e300, -1e300, std::numeric_limits<double>::max()}) {
        EXPECT_EQ(loop::to_count(q), 0) << q;
    }
}

// Directly, not through to_count, whose low 16 bits hide the int64 edges: -2^63 fits and 2^63
// does not, and 0 and INT64_MIN both end in 16 zero bits.
TEST(SensorConversion, TruncatesToInt64WithinItsRangeOnly) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        double q;
        std::int64_t expected;
    };
    const Case cases[] = {
        {-1.5, -1},  // toward zero
        {1.5, 1},
        {-0.0, 0},
        {-32768.9, -32768},
        {0x1p62, std::int64_t{1} << 62},
        {-0x1p62 - 1024.0, -(std::int64_t{1} << 62) - 1024},
        {0x1p63 - 1024.0, std::numeric_limits<std::int64_t>::max() - 1023},
        {-0x1p63, kMin},        // exactly INT64_MIN: in range
        {0x1p63, 0},            // the first double beyond int64
        {-0x1p63 - 2048.0, 0},  // the first double below -2^63
        {1e300, 0},
        {-1e300, 0},
        {std::nan(""), 0},
        {kInf, 0},
        {-kInf, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loop::truncate_to_int64(c.q), c.expected) << c.q;
    }
}

// The saturating sensing: toward zero, then clamped to int16; NaN reads as 0.
TEST(SensorConversion, ClampedCountTruncatesTowardZeroAndClampsToInt16) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double q;
        q15 count;
    };
    const Case cases[] = {
        {0.0, 0},           {-0.0, 0},        {1.9, 1},           {-1.9, -1},
        {32766.99, 32766},  {32767.0, 32767}, {32767.9, 32767},   {32768.0, 32767},
        {1e300, 32767},     {kInf, 32767},    {-32767.9, -32767}, {-32768.0, -32768},
        {-32768.9, -32768}, {-1e300, -32768}, {-kInf, -32768},    {kNaN, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loop::to_clamped_count(c.q), c.count) << c.q;
    }
}

TEST(ActuatorConversion, ZeroCommandGivesTheReferenceTermAlone) {
    EXPECT_EQ(bits(loop::to_drive(0.0)), bits(0.9 * -223.6));
}

TEST(ActuatorConversion, FullScaleCommandsMapToTheDriveRange) {
    EXPECT_EQ(bits(loop::to_drive(-32768.0)), bits(-1000.0 + 0.9 * -223.6));
    EXPECT_EQ(bits(loop::to_drive(16384.0)), bits(500.0 + 0.9 * -223.6));
    EXPECT_EQ(bits(loop::to_drive(1.0)), bits((1.0 * 1000.0) / 32768.0 + 0.9 * -223.6));
}

TEST(ClosedLoop, FirstStepDrivesWithTheReferenceTermFromRest) {
    loop::ProgramLoop closed_loop = loop::program_loop();
    const loop::ProgramLoop::Record first = closed_loop.step();
    const double drive = 0.9 * -223.6;
    EXPECT_EQ(first.k, 0);
    EXPECT_EQ(bits(first.t), bits(0.0));
    EXPECT_EQ(first.s, (std::array<q15, 3>{0, 0, 0}));
    EXPECT_EQ(first.command, 0);
    EXPECT_EQ(bits(first.drive), bits(drive));
    EXPECT_EQ(bits(first.y[0]), bits(-0.0003848408621 * drive));
    EXPECT_EQ(bits(first.y[1]), bits(5.1337681e-05 * drive));
    EXPECT_EQ(bits(first.y[2]), bits(drive));
}

// Each record holds what the step did, and the records chain: a step senses the outputs the
// step before left, its controller reads the state the step before left, and output 2 is the
// drive applied.
TEST(ClosedLoop, RecordsChainFromStepToStep) {
    const auto records = loop::run();
    for (std::size_t k = 1; k < records.size(); ++k) {
        const auto& before = records[k - 1];
        const auto& r = records[k];
        EXPECT_EQ(r.k, static_cast<std::int32_t>(k));
        EXPECT_EQ(r.from, before.state) << k;
        for (std::size_t c = 0; c < r.q.size(); ++c) {
            EXPECT_EQ(bits(r.q[c]), bits(loop::sensor_scale(before.y[c], loop::kSensorRange[c])));
            EXPECT_EQ(r.s[c], loop::to_count(r.q[c])) << k;
        }
        EXPECT_EQ(bits(r.drive), bits(loop::to_drive(r.command))) << k;
        EXPECT_EQ(bits(r.y[2]), bits(r.drive)) << k;
    }
}

// A loop is a value: a copy taken mid-run goes on exactly as the original, and the original is
// not disturbed by the copy's steps.
TEST(ClosedLoop, ACopyGoesOnExactlyAsTheOriginal) {
    loop::ProgramLoop original = loop::program_loop();
    for (int k = 0; k < 30; ++k) {
        static_cast<void>(original.step());
    }
    loop::ProgramLoop copy = original;
    for (int k = 0; k < 10; ++k) {
        static_cast<void>(copy.step());
    }
    loop::ProgramLoop rewound = loop::program_loop();
    rewound = original;
    const auto all = loop::run();
    for (std::size_t k = 30; k < all.size(); ++k) {
        const auto r = original.step();
        EXPECT_EQ(run_hash(std::array{r}), run_hash(std::array{all[k]})) << k;
        EXPECT_EQ(r.state, all[k].state) << k;
        const auto again = rewound.step();
        EXPECT_EQ(run_hash(std::array{again}), run_hash(std::array{all[k]})) << k;
    }
}

TEST(ClosedLoop, TimeIsStepNumberTimesStepSize) {
    const auto samples = loop::run();
    for (std::int32_t k = 0; k < loop::kSteps; ++k) {
        EXPECT_EQ(bits(samples[static_cast<std::size_t>(k)].t), bits(k * 0.01)) << k;
    }
}

TEST(ClosedLoop, CartSettlesNearTheReference) {
    const loop::ProgramLoop::Record last = loop::run().back();
    EXPECT_NEAR(last.y[1], 0.9, 0.01);
    EXPECT_NEAR(last.y[0], 0.0, 0.2);
}

// FNV-1a over every bit pattern of the run pins all 71 x 4 values, which six printed decimals
// would not: any change to the arithmetic or its order changes it. The value, RUN_HASH_FIXED from
// reference/pins/run_hashes.txt, comes from the independent model of the loop (reference/model,
// make pins).
TEST(ClosedLoop, RunIsBitExact) {
    const std::uint64_t hash = run_hash(loop::run());
    EXPECT_EQ(hash, std::uint64_t{RUN_HASH_FIXED}) << std::hex << hash;
}

std::string read_all(std::FILE* f) {
    std::rewind(f);
    std::string out;
    for (int ch = std::fgetc(f); ch != EOF; ch = std::fgetc(f)) {
        out.push_back(static_cast<char>(ch));
    }
    return out;
}

TEST(HistoryFile, LineIsFixedNotationWithCrLf) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    loop::write_line(f, 0.7, {-0.1114974, 1234.5, 3.0});
    loop::write_line(f, 0.0, {0.0774456, -201.24, 1e6});
    EXPECT_EQ(read_all(f),
              "0.700000 -0.111497 1234.500000 3.000000\r\n"
              "0.000000 0.077446 -201.240000 1000000.000000\r\n");
    std::fclose(f);
}

TEST(HistoryFile, CloseGivesZeroOnSuccess) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    loop::write_line(f, 0.0, {1.0, 2.0, 3.0});
    EXPECT_EQ(loop::close_history(f), 0);
}

TEST(HistoryFile, FailedWriteIsReportedEvenWhenTheCloseSucceeds) {
    // A read-only stream: the write fails, the stream's error flag is set, and there is
    // nothing left to flush, so fclose itself succeeds.
    std::FILE* f = std::fopen("/dev/null", "rb");
    ASSERT_NE(f, nullptr);
    loop::write_line(f, 0.0, {1.0, 2.0, 3.0});
    ASSERT_NE(std::ferror(f), 0);
    EXPECT_EQ(loop::close_history(f), -1);
}

TEST(HistoryFile, FailedCloseGivesMinusOne) {
    // /dev/full accepts the buffered line and fails when the close flushes it.
    std::FILE* f = std::fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    loop::write_line(f, 0.0, {1.0, 2.0, 3.0});
    ASSERT_EQ(std::ferror(f), 0);
    EXPECT_EQ(loop::close_history(f), -1);
}

}  // namespace
