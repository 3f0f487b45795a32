#include "numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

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
        {" 12", 0, "not an integer"},
        {"inf", 0, "not an integer"},
        {"nan", 0, "not an integer"},
        {"1e19", 0, "out of range"},
        {"1e99999999999", 0, "out of range"},
        {"9999999999999999999", 0, "out of range"},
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

}  // namespace
