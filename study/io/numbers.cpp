#include "numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "float_rules.h"

namespace study {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string printed(const char* format, int precision, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, precision, v);
    return text;
}

}  // namespace

std::string parse_integer(const std::string& text, std::int64_t& value) {
    // [sign] digits [. digits] [e [sign] digits], with a digit before or after the point.
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        ++i;
    }
    std::string digits;  // the mantissa's digits, the point taken out
    std::int64_t exponent = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        digits.push_back(text[i]);
    }
    const bool had_integer_digits = !digits.empty();
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            digits.push_back(text[i]);
            --exponent;
        }
    }
    if (digits.empty() || (!had_integer_digits && exponent == 0)) {
        return "not an integer: " + text;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool exponent_negative = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
            ++i;
        }
        const std::size_t start = i;
        std::int64_t e = 0;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            e = e < 100000 ? e * 10 + (text[i] - '0') : e;  // beyond any range that matters
        }
        if (i == start) {
            return "not an integer: " + text;
        }
        exponent += exponent_negative ? -e : e;
    }
    if (i != text.size()) {
        const bool hex = digits == "0" && i < text.size() && (text[i] == 'x' || text[i] == 'X');
        return (hex ? "hexadecimal is not taken, only decimal: " : "not an integer: ") + text;
    }
    // Trailing zeros of the mantissa go into the exponent, leading ones are dropped.
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    digits.erase(0, digits.find_first_not_of('0'));
    if (digits.empty()) {
        value = 0;
        return {};
    }
    if (exponent < 0) {
        return "not an integer: " + text;
    }
    if (exponent > 18 || digits.size() + static_cast<std::size_t>(exponent) > 18) {
        return "out of range: " + text;
    }
    digits.append(static_cast<std::size_t>(exponent), '0');
    std::int64_t magnitude = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);  // < 10^18: fits
    value = negative ? -magnitude : magnitude;
    return {};
}

std::string fixed_or_g(double v, int width, int decimals) {
    if (!std::isfinite(v)) {
        return "not finite";
    }
    std::string fixed = printed("%.*f", decimals, v);
    if (fixed.size() <= static_cast<std::size_t>(width)) {
        return fixed;
    }
    for (int precision = 17; precision > 1; --precision) {
        std::string g = printed("%#.*g", precision, v);
        if (g.back() == '.') {
            g.pop_back();  // a whole number: no point
        }
        if (g.size() <= static_cast<std::size_t>(width)) {
            return g;
        }
    }
    return printed("%.*g", 1, v);
}

std::string shortest(double v) {
    std::string best = printed("%.*g", 17, v);
    for (int precision = 1; precision < 17; ++precision) {
        std::string text = printed("%.*g", precision, v);
        if (std::strtod(text.c_str(), nullptr) == v && text.size() < best.size()) {
            best = std::move(text);  // "-10", not "-1e+01"
        }
    }
    return best;
}

std::string data_number(double v) {
    return std::isfinite(v) ? shortest(v) : "NaN";
}

std::string column_name(const std::string& name) {
    std::string column = name;
    std::replace(column.begin(), column.end(), ' ', '_');
    std::replace(column.begin(), column.end(), '/', '_');
    return column;
}

}  // namespace study
