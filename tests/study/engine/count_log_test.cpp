#include "count_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "random_counts.h"

namespace {

using study::Count;
using study::CountLog;
using study::Variant;

constexpr double kInf = std::numeric_limits<double>::infinity();

// One sensed q at a time, on every edge of the int16 range and beyond int64: whether it counts as
// beyond int16, and the magnitude it leaves (truncated toward zero).
TEST(CountLog, SensorCountsBeyondInt16AtTheEdgesOnly) {
    struct Case {
        double q;
        double largest;
        std::int64_t beyond;
    };
    const Case cases[] = {
        {-32768.0, 32768.0, 0}, {-32768.9, 32768.0, 0},  // truncates to -32768
        {32767.0, 32767.0, 0},  {32767.9, 32767.0, 0},  {-32769.0, 32769.0, 1},
        {32768.0, 32768.0, 1},  {-0x1p63, 0x1p63, 1},   {0x1p70, 0x1p70, 1},
        {-kInf, kInf, 1},
    };
    for (const Case& c : cases) {
        CountLog log(Variant::wrap_floor);
        loop::Record<q15> r;
        r.k = 17;
        r.q[1] = c.q;
        log.observe(r);
        EXPECT_EQ(log[Count::sensor_position].largest, c.largest) << c.q;
        EXPECT_EQ(log[Count::sensor_position].beyond, c.beyond) << c.q;
        EXPECT_EQ(log[Count::sensor_position].first, c.beyond > 0 ? 17 : -1) << c.q;
        EXPECT_EQ(log.first_beyond(), c.beyond > 0 ? 17 : -1) << c.q;
        EXPECT_EQ(log[Count::sensor_angle].beyond + log[Count::sensor_drive].beyond, 0) << c.q;
    }
}

// The first count beyond int16 is the earliest step's; within a step the sensors come before the
// controller's rows, which are recomputed wide from the state the update read.
TEST(CountLog, FirstBeyondIsTheEarliestStepsFirstChannel) {
    CountLog log(Variant::wrap_floor);
    loop::Record<q15> r;
    r.k = 3;
    r.from = {32767, 32767, -32768, 32767};  // state 0's row: 1417 * 32767 + 2257 * -32768
    log.observe(r);
    r.k = 4;
    r.from = {};
    r.q[2] = 1e6;
    log.observe(r);
    const auto rows = study::wide_rows({32767, 32767, -32768, 32767}, {0, 0, 0}, Rounding::floor);
    EXPECT_EQ(log[Count::state_0].largest, std::fabs(static_cast<double>(rows[0])));
    EXPECT_EQ(log.first_beyond() >= 0, std::any_of(rows.begin(), rows.end(), [](std::int64_t v) {
                  return v < INT16_MIN || v > INT16_MAX;
              }));
    EXPECT_EQ(log[Count::sensor_drive].first, 4);
    ASSERT_EQ(log.first_beyond(), 3);
    EXPECT_NE(log.first_beyond_channel(), Count::sensor_drive);
}

// The ideal controller's counts are its real state and command, as they are.
TEST(CountLog, IdealStepsLogTheRealStateAndCommand) {
    CountLog log(Variant::ideal);
    loop::Record<double> r;
    r.k = 9;
    r.state = {1.5, -40000.5, 0.0, 32767.5};
    r.command = -32768.7;
    log.observe(r);
    EXPECT_EQ(log[Count::state_0].largest, 1.0);
    EXPECT_EQ(log[Count::state_1].largest, 40000.0);
    EXPECT_EQ(log[Count::state_1].beyond, 1);
    EXPECT_EQ(log[Count::state_3].beyond, 0);
    EXPECT_EQ(log[Count::command].largest, 32768.0);
    EXPECT_EQ(log[Count::command].beyond, 0);
    EXPECT_EQ(log.first_beyond_channel(), Count::state_1);
}

std::string header_of(Variant v) {
    std::FILE* f = std::tmpfile();
    CountLog(v).print(f);
    std::rewind(f);
    char line[128] = {};
    const char* got = std::fgets(line, sizeof line, f);
    std::fclose(f);
    return got == nullptr ? "" : line;
}

std::string table_of(const CountLog& log) {
    std::FILE* f = std::tmpfile();
    log.print(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(f);
    return text;
}

// A count gone past every number shows "not finite" and no share or headroom; one never off
// zero has no headroom bound; neither prints inf or nan.
TEST(CountLog, NonFiniteAndZeroCountsPrintReadably) {
    CountLog log(Variant::ideal);
    loop::Record<double> r;
    r.q = {kInf, std::nan(""), 100.0};
    r.state = {0.0, 0.0, 0.0, 0.0};
    r.command = 0.0;
    log.observe(r);
    const std::string table = table_of(log);
    EXPECT_NE(table.find("sensor angle          not finite              -              -        1"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("sensor position       not finite              -              -        1"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("state 0                        0          0.00%              -        0"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("sensor drive                 100          0.31%      8.36 bits        0"),
              std::string::npos)
        << table;
    EXPECT_EQ(table.find("nan"), std::string::npos) << table;
    EXPECT_EQ(table.find("inf"), std::string::npos) << table;
}

std::string written(void (*write)(std::FILE*)) {
    std::FILE* f = std::tmpfile();
    write(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(f);
    return text;
}

// A fixed-point row: the truncated q and the count it became, then each row exact and narrowed;
// an ideal row: its real values twice, read back exactly; a non-finite q as nan or inf.
TEST(CountLogRows, HoldEachCountBeforeAndAfterNarrowing) {
    const std::string header = written(study::write_count_header);
    EXPECT_EQ(std::count(header.begin(), header.end(), ','), 17) << header;
    static loop::Record<q15> fixed;
    fixed.k = 12;
    fixed.t = 0.12;
    fixed.q = {40000.7, -kInf, std::nan("")};
    fixed.s = {-25536, -32768, 0};
    fixed.from = {32767, 32767, -32768, 32767};
    const auto rows = study::wide_rows(fixed.from, fixed.s, Rounding::floor);
    fixed.state = {static_cast<q15>(rows[0]), static_cast<q15>(rows[1]), static_cast<q15>(rows[2]),
                   static_cast<q15>(rows[3])};
    fixed.command = static_cast<q15>(rows[4]);
    const std::string row = written([](std::FILE* f) {
        study::write_count_row(f, fixed, study::program_controller_tables(), Rounding::floor);
    });
    std::string expected = "12,0.12,40000,-25536,-inf,-32768,nan,0";
    for (std::size_t i = 0; i < 5; ++i) {
        expected.append(",").append(std::to_string(rows[i]));
        expected.append(",").append(std::to_string(static_cast<q15>(rows[i])));
    }
    EXPECT_EQ(row, expected + "\n");

    static loop::Record<double> ideal;
    ideal.k = 3;
    ideal.t = 0.03;
    ideal.s = {0.1, -2.5, 1e300};
    ideal.state = {1.0 / 3.0, 0.0, -4.0, 7.25};
    ideal.command = -12.5;
    const std::string real = written([](std::FILE* f) {
        study::write_count_row(f, ideal, study::program_controller_tables(), Rounding::floor);
    });
    EXPECT_EQ(real,
              "3,0.03,0.1,0.1,-2.5,-2.5,1e+300,1e+300,0.3333333333333333,0.3333333333333333,0,0,"
              "-4,-4,7.25,7.25,-12.5,-12.5\n");
}

// The overflow column is named for what the controller does beyond int16.
TEST(CountLog, OverflowColumnIsNamedForTheController) {
    EXPECT_NE(header_of(Variant::wrap_nearest).find(" wraps "), std::string::npos);
    EXPECT_NE(header_of(Variant::saturate_floor).find(" clamps "), std::string::npos);
    EXPECT_NE(header_of(Variant::ideal).find(" beyond "), std::string::npos);
}

q15 clamp16(std::int64_t v) {
    return static_cast<q15>(std::clamp<std::int64_t>(v, INT16_MIN, INT16_MAX));
}

// The wide results are what each arithmetic narrows: their low 16 bits are the wrapping
// controller's results and their clamp the saturating one's, for every state and input, with
// either rounding.
template <Rounding R>
void check_wide_rows() {
    RandomCounts counts(0x9E3779B97F4A7C15U);
    int beyond = 0;
    for (int n = 0; n < 20000; ++n) {
        const std::array<q15, 4> x = {counts.next(), counts.next(), counts.next(), counts.next()};
        const std::array<q15, 3> u = {counts.next(), counts.next(), counts.next()};
        const std::array<std::int64_t, 5> wide = study::wide_rows(x, u, R);
        VariantController<Overflow::wrap, R> wrap(x);
        VariantController<Overflow::saturate, R> saturate(x);
        wrap.update(u);
        saturate.update(u);
        for (std::size_t i = 0; i < 4; ++i) {
            ASSERT_EQ(wrap.state()[i], static_cast<q15>(wide[i])) << n << " state " << i;
            ASSERT_EQ(saturate.state()[i], clamp16(wide[i])) << n << " state " << i;
            beyond += wide[i] != clamp16(wide[i]) ? 1 : 0;
        }
        ASSERT_EQ(wrap.outputs()[0], static_cast<q15>(wide[4])) << n;
        ASSERT_EQ(saturate.outputs()[0], clamp16(wide[4])) << n;
    }
    EXPECT_GT(beyond, 1000);  // the random states reach the wrap cases
}

TEST(WideRows, AreWhatEachArithmeticNarrows) {
    check_wide_rows<Rounding::floor>();
    check_wide_rows<Rounding::nearest>();
}

}  // namespace
