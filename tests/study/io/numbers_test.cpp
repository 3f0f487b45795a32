#include "numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Decimal always: a leading zero is not octal, an exact exponent is an integer, hexadecimal and
// fractions are refused with the reason.
TEST(ParseInteger, ReadsDecimalAndExactExponentsOnly) {
    struct Case {
        const char* text;
        std::int64_t value;   // when taken
        const char* refused;  // the start of the reason, or nullptr when taken
    };
    const Case cases[] = {
        {"100", 100, nullptr},
        {"0100", 100, nullptr},
        {"08", 8, nullptr},
        {"007", 7, nullptr},
        {"0", 0, nullptr},
        {"-0", 0, nullptr},
        {"+42", 42, nullptr},
        {"-12", -12, nullptr},
        {"1e3", 1000, nullptr},
        {"1E3", 1000, nullptr},
        {"2.5e1", 25, nullptr},
        {"100.0", 100, nullptr},
        {"100.", 100, nullptr},
        {"12000e-3", 12, nullptr},
        {"0.0e5", 0, nullptr},
        {"1e17", 100000000000000000, nullptr},
        {"999999999999999999", 999999999999999999, nullptr},
        {"0x10", 0, "hexadecimal is not taken"},
        {"0X1f", 0, "hexadecimal is not taken"},
        {"1.5", 0, "not an integer"},
        {"1e-3", 0, "not an integer"},
        {"12001e-3", 0, "not an integer"},
        {".5", 0, "not an integer"},
        {".", 0, "not an integer"},
        {"", 0, "not an integer"},
        {"-", 0, "not an integer"},
        {"ten", 0, "not an integer"},
        {"1e", 0, "not an integer"},
        {"1e+", 0, "not an integer"},
        {"12abc", 0, "not an integer"},
        {" 12", 0, "spaces around a number are not taken"},
        {"12 ", 0, "spaces around a number are not taken"},
        {"12\n", 0, "spaces around a number are not taken"},
        {"1 2", 0, "not an integer"},
        {"-0x10", 0, "hexadecimal is not taken"},
        {"+", 0, "not an integer"},
        {"--5", 0, "not an integer"},
        {"inf", 0, "not an integer"},
        {"nan", 0, "not an integer"},
        {"1e19", 0, "out of range"},
        {"1e99999999999", 0, "out of range"},
        {"9999999999999999999", 0, "out of range"},
        {"1e-400", 0, "not an integer"},
    };
    for (const Case& c : cases) {
        std::int64_t v = -777;
        const std::string why = study::parse_integer(c.text, v);
        if (c.refused == nullptr) {
            EXPECT_EQ(why, "") << c.text;
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            EXPECT_TRUE(why.starts_with(c.refused)) << c.text << ": " << why;
            EXPECT_TRUE(why.ends_with(std::string(": ") + c.text)) << c.text << ": " << why;
            EXPECT_EQ(v, -777) << c.text;
        }
    }
}

// Within the range: its edges taken, one past either refused as "TEXT is outside LO to HI", the
// text as typed; a text that is no integer keeps its own reason.
TEST(ParseIntegerIn, TakesTheEdgesAndNamesTheRange) {
    struct Case {
        const char* text;
        std::int64_t value;  // when taken
        const char* why;     // the whole reason, or nullptr when taken
    };
    const Case cases[] = {
        {"1", 1, nullptr},
        {"3600000", 3600000, nullptr},
        {"3.6e6", 3600000, nullptr},
        {"0", 0, "0 is outside 1 to 3600000"},
        {"3600001", 0, "3600001 is outside 1 to 3600000"},
        {"-5", 0, "-5 is outside 1 to 3600000"},
        {"1e8", 0, "1e8 is outside 1 to 3600000"},
        {"0x10", 0, "hexadecimal is not taken, only decimal: 0x10"},
        {"16 ", 0, "spaces around a number are not taken: 16 "},
    };
    for (const Case& c : cases) {
        std::int64_t v = -777;
        const std::string why = study::parse_integer_in(c.text, 1, 3600000, v);
        EXPECT_EQ(why, c.why == nullptr ? "" : c.why) << c.text;
        EXPECT_EQ(v, c.why == nullptr ? c.value : -777) << c.text;
    }
}

// The same syntax as integers, any fraction taken, rounded once to the nearest double; what
// would read as something else (infinity, 0 for a nonzero number) is refused with the reason.
TEST(ParseReal, ReadsDecimalNumbersAndRefusesWhatTheyCannotHold) {
    constexpr double kMax = std::numeric_limits<double>::max();
    constexpr double kTiny = std::numeric_limits<double>::denorm_min();
    struct Case {
        const char* text;
        double value;         // when taken
        const char* refused;  // the start of the reason, or nullptr when taken
    };
    const Case cases[] = {
        {"0.9", 0.9, nullptr},
        {"-5", -5.0, nullptr},
        {"+5", 5.0, nullptr},
        {"007", 7.0, nullptr},
        {".5", 0.5, nullptr},
        {"2.", 2.0, nullptr},
        {"1e-3", 0.001, nullptr},
        {"1E3", 1000.0, nullptr},
        {"-2.5e+1", -25.0, nullptr},
        {"0", 0.0, nullptr},
        {"0e999999999", 0.0, nullptr},
        {"1e-310", 1e-310, nullptr},  // subnormal, still nonzero
        {"4.9e-324", kTiny, nullptr},
        {"3e-324", kTiny, nullptr},  // nearer the smallest than 0
        {"1.7976931348623157e308", kMax, nullptr},
        {"1.7976931348623158e308", kMax, nullptr},  // nearer the largest than beyond it
        {"", 0.0, "not a number"},
        {"ten", 0.0, "not a number"},
        {"1e", 0.0, "not a number"},
        {"1.5.2", 0.0, "not a number"},
        {"5,0", 0.0, "not a number"},
        {".", 0.0, "not a number"},
        {"-", 0.0, "not a number"},
        {"0.9x", 0.0, "not a number"},
        {"1 2", 0.0, "not a number"},
        {"  5", 0.0, "spaces around a number are not taken"},
        {"5 ", 0.0, "spaces around a number are not taken"},
        {"\t5", 0.0, "spaces around a number are not taken"},
        {"0x10", 0.0, "hexadecimal is not taken"},
        {"0x1p3", 0.0, "hexadecimal is not taken"},
        {"-0X1", 0.0, "hexadecimal is not taken"},
        {"inf", 0.0, "not a finite number"},
        {"-Infinity", 0.0, "not a finite number"},
        {"nan", 0.0, "not a finite number"},
        {"NAN", 0.0, "not a finite number"},
        {"1e400", 0.0, "out of range (beyond 1.8e308)"},
        {"-1e400", 0.0, "out of range (beyond 1.8e308)"},
        {"1.7976931348623159e308", 0.0, "out of range (beyond 1.8e308)"},
        {"1e99999999999", 0.0, "out of range (beyond 1.8e308)"},
        {"1e-400", 0.0, "underflows to 0 (nearer 0 than 4.9e-324)"},
        {"-2e-324", 0.0, "underflows to 0 (nearer 0 than 4.9e-324)"},
        {"0.00001e-320", 0.0, "underflows to 0 (nearer 0 than 4.9e-324)"},
        {"1e-99999999999", 0.0, "underflows to 0 (nearer 0 than 4.9e-324)"},
    };
    for (const Case& c : cases) {
        double v = -777.0;
        const std::string why = study::parse_real(c.text, v);
        if (c.refused == nullptr) {
            EXPECT_EQ(why, "") << c.text;
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            EXPECT_TRUE(why.starts_with(c.refused)) << c.text << ": " << why;
            EXPECT_TRUE(why.ends_with(std::string(": ") + c.text)) << c.text << ": " << why;
            EXPECT_EQ(v, -777.0) << c.text;
        }
    }
    double zero = 1.0;
    ASSERT_EQ(study::parse_real("-0", zero), "");
    EXPECT_TRUE(std::signbit(zero) && zero == 0.0);
}

// Rounded once: a decimal just above the midpoint of 1 and the next double is the next double.
// Read first into a long double with 64 mantissa bits (as strtold reads it on x86), it would be
// the midpoint itself, which the second rounding takes to the even neighbour, 1.
TEST(ParseReal, RoundsOnceToTheNearestDouble) {
    const std::string midpoint =
        "1.00000000000000011102230246251565404236316680908203125";  // 1+2^-53
    double v = 0.0;
    ASSERT_EQ(study::parse_real(midpoint + "0000001", v), "");
    EXPECT_EQ(v, std::nextafter(1.0, 2.0));
    ASSERT_EQ(study::parse_real(midpoint, v), "");
    EXPECT_EQ(v, 1.0);  // the tie goes to the even one
    // Just below the midpoint of 1 and the double below it, 1-2^-54: that double, not 1.
    ASSERT_EQ(study::parse_real("0.99999999999999994448884876874217297881841659545898437", v), "");
    EXPECT_EQ(v, std::nextafter(1.0, 0.0));
}

// Within the width the "%f" form as before; beyond it the %g form that fits; "not finite".
TEST(FixedOrG, FitsTheWidthAndNamesNonFiniteValues) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        int width;
        int decimals;
        const char* shown;
    };
    const Case cases[] = {
        {-0.171087, 14, 6, "-0.171087"},
        {0.9, 10, 6, "0.900000"},
        {-0.556406, 9, 6, "-0.556406"},
        {-1240.182793, 9, 6, "-1240.183"},
        {6.429707313915081e75, 14, 6, "6.42970731e+75"},
        {-2.6877137214334382e82, 14, 6, "-2.6877137e+82"},
        {1.1812, 9, 4, "1.1812"},
        {-1000000.0, 9, 4, "-1000000"},
        {1e300, 9, 4, "1.00e+300"},
        {kInf, 14, 6, "not finite"},
        {-kInf, 14, 6, "not finite"},
        {std::nan(""), 9, 4, "not finite"},
    };
    for (const Case& c : cases) {
        const std::string shown = study::fixed_or_g(c.v, c.width, c.decimals);
        EXPECT_EQ(shown, c.shown) << c.v;
        if (std::isfinite(c.v)) {
            EXPECT_LE(shown.size(), static_cast<std::size_t>(c.width)) << c.v;
            EXPECT_NEAR(std::strtod(shown.c_str(), nullptr) / c.v, 1.0, 1e-2) << c.v;
        }
    }
}

TEST(Shortest, ReadsBackAsTheSameDouble) {
    const double values[] = {0.9, 0.1 + 0.2, -223.6, 1e-310, 1.7976931348623157e308, 24177.0, 0.0};
    for (const double v : values) {
        const std::string text = study::shortest(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
    EXPECT_EQ(study::shortest(0.9), "0.9");
    EXPECT_EQ(study::shortest(24177.0), "24177");
    EXPECT_EQ(study::shortest(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(study::shortest(-10.0), "-10");
    EXPECT_EQ(study::shortest(1e-4), "0.0001");
    EXPECT_EQ(study::shortest(1e308), "1e+308");
}

// Its definition: of %.1g to %.16g, the first strictly shorter than %.17g that strtod reads back
// as v. shortest gives that text on every kind of double: random bit patterns (subnormals,
// infinities and NaNs among them), integers, halves, hundredths, Q15 fractions and decimals.
std::string shortest_by_printf(double v) {
    const auto g = [v](int precision) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*g", precision, v);
        return std::string(text);
    };
    std::string best = g(17);
    for (int precision = 1; precision < 17; ++precision) {
        const std::string text = g(precision);
        if (std::strtod(text.c_str(), nullptr) == v && text.size() < best.size()) {
            best = text;
        }
    }
    return best;
}

TEST(Shortest, IsTheShortestPrintfTextThatReadsBack) {
    std::mt19937_64 draw(2026);
    std::vector<double> values = {-0.0,
                                  5e-324,
                                  2.2250738585072014e-308,
                                  1e16,
                                  1e17,
                                  1e21,
                                  99999.5,
                                  9.5,
                                  0.00015,
                                  -223.6,
                                  32768.0,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = draw();
        double v = 0.0;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
        values.push_back(
            static_cast<double>(static_cast<std::int32_t>(draw() % 2000001) - 1000000) /
            std::pow(10.0, static_cast<double>(draw() % 8)));
    }
    for (int i = -40000; i <= 40000; i += 7) {
        values.insert(values.end(), {static_cast<double>(i), i * 0.5, i * 0.01, i / 32768.0});
    }
    for (const double v : values) {
        ASSERT_EQ(study::shortest(v), shortest_by_printf(v)) << std::hexfloat << v;
    }
}

// The edges of its search: every power of ten and the doubles beside it (where a text of few
// digits rounds up to the next power, or the form turns from fixed to exponent: 9.999e-05 and
// 0.0001, 1e+15 and 1e16), the doubles nearest 9.95, 9.995, ... 9.99999999999999995 at every
// exponent, which round up to a power of ten at some precision, and every power of two, where
// the nearest text of the fewest digits may fall on the narrower side and not read back.
TEST(Shortest, IsThePrintfTextAtPowersOfTenAndBesideThem) {
    std::vector<double> values;
    for (int x = -324; x <= 308; ++x) {
        const double p = std::strtod(("1e" + std::to_string(x)).c_str(), nullptr);
        values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL)});
        std::string nines = "9.";
        for (int digits = 1; digits <= 17; ++digits) {
            const std::string text = nines + "5e" + std::to_string(x);
            values.push_back(std::strtod(text.c_str(), nullptr));
            nines += '9';
        }
    }
    values.insert(values.end(),
                  {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                   std::nextafter(std::numeric_limits<double>::min(), 0.0),
                   std::numeric_limits<double>::max(), 9.999e-5, 1e15, 1e16, 999999999999999.9,
                   9999999999999998.0, 0.5, 0.25});
    for (const double v : values) {
        ASSERT_EQ(study::shortest(v), shortest_by_printf(v)) << std::hexfloat << v;
        ASSERT_EQ(study::shortest(-v), shortest_by_printf(-v)) << std::hexfloat << -v;
    }
}

}  // namespace
