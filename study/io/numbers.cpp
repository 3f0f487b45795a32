#include "numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "float_rules.h"

namespace study {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// "inf", "infinity" or "nan" in any case: what strtod would take for a number that is not finite.
bool names_non_finite(std::string word) {
    for (char& c : word) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return word == "inf" || word == "infinity" || word == "nan";
}

// A number's text, as both readers take it: [sign] digits [. digits] [e [sign] digits], with a
// digit before or after the point. Its value is (-1 if negative) x digits x 10^exponent.
struct Decimal {
    bool negative = false;
    std::string digits;  // the mantissa's, the point taken out and leading zeros dropped
    std::int64_t exponent = 0;
};

// "" with `d` set, or the reason `text` is no such number: `not_one` ("not an integer", ...),
// `not_finite` for "inf" or "nan", or a likelier mistake.
std::string scan(const std::string& text, const std::string& not_one, const std::string& not_finite,
                 Decimal& d) {
    if (!text.empty() && (is_space(text.front()) || is_space(text.back()))) {
        return "spaces around a number are not taken: " + text;
    }
    std::size_t i = 0;
    d.negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        ++i;
    }
    const std::size_t body = i;
    if (text.size() > body + 1 && text[body] == '0' &&
        (text[body + 1] == 'x' || text[body + 1] == 'X')) {
        return "hexadecimal is not taken, only decimal: " + text;
    }
    if (names_non_finite(text.substr(body))) {
        return not_finite + ": " + text;
    }
    for (; i < text.size() && is_digit(text[i]); ++i) {
        d.digits.push_back(text[i]);
    }
    const bool had_integer_digits = i > body;
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && is_digit(text[i]); ++i) {
            d.digits.push_back(text[i]);
            --d.exponent;
        }
    }
    if (d.digits.empty() || (!had_integer_digits && d.exponent == 0)) {
        return not_one + ": " + text;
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
            return not_one + ": " + text;
        }
        d.exponent += exponent_negative ? -e : e;
    }
    if (i != text.size()) {
        return not_one + ": " + text;
    }
    d.digits.erase(0, d.digits.find_first_not_of('0'));  // all of them for zero
    return {};
}

std::string printed(const char* format, int precision, double v) {
    char text[64];
    std::snprintf(text, sizeof text, format, precision, v);
    return text;
}

}  // namespace

std::string parse_integer(const std::string& text, std::int64_t& value) {
    Decimal d;
    if (std::string why = scan(text, "not an integer", "not an integer", d); !why.empty()) {
        return why;
    }
    // Trailing zeros of the mantissa go into the exponent.
    while (!d.digits.empty() && d.digits.back() == '0') {
        d.digits.pop_back();
        ++d.exponent;
    }
    if (d.digits.empty()) {
        value = 0;
        return {};
    }
    if (d.exponent < 0) {
        return "not an integer: " + text;
    }
    if (d.exponent > 18 || d.digits.size() + static_cast<std::size_t>(d.exponent) > 18) {
        return "out of range: " + text;
    }
    d.digits.append(static_cast<std::size_t>(d.exponent), '0');
    std::int64_t magnitude = 0;
    std::from_chars(d.digits.data(), d.digits.data() + d.digits.size(), magnitude);  // < 10^18
    value = d.negative ? -magnitude : magnitude;
    return {};
}

std::string parse_integer_in(const std::string& text, std::int64_t lo, std::int64_t hi,
                             std::int64_t& value) {
    std::int64_t v = 0;
    if (std::string why = parse_integer(text, v); !why.empty()) {
        return why;
    }
    if (v < lo || v > hi) {
        return text + " is outside " + std::to_string(lo) + " to " + std::to_string(hi);
    }
    value = v;
    return {};
}

std::string parse_real(const std::string& text, double& value) {
    Decimal d;
    if (std::string why = scan(text, "not a number", "not a finite number", d); !why.empty()) {
        return why;
    }
    // from_chars rounds the decimal text once, to the nearest double; it takes no '+'.
    const char* first = text.data() + (text.front() == '+' ? 1 : 0);
    double v = 0.0;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), v);
    if (error == std::errc::result_out_of_range) {
        // Nonzero digits, read as infinity or as 0: which by the place of the first digit.
        const bool large = static_cast<std::int64_t>(d.digits.size()) + d.exponent > 0;
        return (large ? "out of range (beyond 1.8e308): "
                      : "underflows to 0 (nearer 0 than 4.9e-324): ") +
               text;
    }
    if (error != std::errc() || end != text.data() + text.size()) {
        return "not a number: " + text;  // the scan and from_chars agree: not reached
    }
    value = v;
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

namespace {

// What fixes the length of a %g text: its significant digits (trailing zeros dropped) and the
// decimal exponent of its first one.
struct GShape {
    int digits = 0;
    int exponent = 0;
};

// Of a finite nonzero %g text without its sign ("1.25e-07", "1250", "0.00125").
GShape shape_of(std::string_view text) {
    const std::string_view mantissa = text.substr(0, text.find('e'));
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_not_of("0.");
    const std::size_t last = mantissa.find_last_not_of("0.");
    GShape g;
    g.digits = static_cast<int>(last - first + 1) - (first < point && point < last ? 1 : 0);
    g.exponent =
        first < point ? static_cast<int>(point - first) - 1 : -static_cast<int>(first - point);
    if (mantissa.size() < text.size()) {
        const char* x = text.data() + mantissa.size() + 1;
        int exponent = 0;
        std::from_chars(x + (*x == '+' ? 1 : 0), text.data() + text.size(), exponent);
        g.exponent += exponent;
    }
    return g;
}

// The length of %.Pg's text (no sign) of a value with `digits` significant digits, the first of
// exponent `x`: fixed when -4 <= x < P, else with an exponent of two digits or three.
int g_length(int digits, int x, int precision) {
    if (x >= -4 && x < precision) {
        return x >= 0 ? std::max(digits, x + 1) + (digits > x + 1 ? 1 : 0) : 1 - x + digits;
    }
    return digits + (digits > 1 ? 1 : 0) + 2 + (x <= -100 || x >= 100 ? 3 : 2);
}

}  // namespace

std::string shortest(double v) {
    // %.Pg's text for each precision P, by std::to_chars (general format with a precision is
    // printf's %g, exactly), read back by std::from_chars (strtod's correctly rounded value):
    // printf's and strtod's text, without their format and locale parsing on every number.
    char best[64];
    char text[64];
    const auto whole = std::to_chars(best, best + sizeof best, v, std::chars_format::general, 17);
    auto best_size = static_cast<std::size_t>(whole.ptr - best);
    if (!std::isfinite(v) || v == 0.0) {
        return {best, best_size};  // "0", "-0", "inf", "nan": no shorter text
    }
    // The precisions worth a try. Below the digits of to_chars's shortest form (the fewest of
    // any text that reads back) none reads back. Above them, %.Pg's value is %.Ng's (N that
    // count), or has more digits and the same exponent: a lower bound on its length that skips
    // most precisions. (Or one less, when %.Ng rounded up to 10^x: then that reads back, N is 1
    // and v the double nearest 10^x; its tests take every such double.)
    const auto fewest = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific);
    const auto least = static_cast<int>(
        std::count_if(text, std::find(text, fewest.ptr, 'e'), [](char c) { return is_digit(c); }));
    const std::size_t sign = v < 0.0 ? 1 : 0;
    GShape at_least;
    for (int precision = least; precision < 17; ++precision) {
        const int bound = g_length(at_least.digits, at_least.exponent, precision);
        if (precision > least && sign + static_cast<std::size_t>(bound) >= best_size) {
            continue;
        }
        const auto t =
            std::to_chars(text, text + sizeof text, v, std::chars_format::general, precision);
        const auto size = static_cast<std::size_t>(t.ptr - text);
        if (precision == least) {
            at_least = shape_of({text + sign, size - sign});
        }
        if (size >= best_size) {
            continue;  // only a shorter text replaces: "-10", not "-1e+01"
        }
        double back = 0.0;
        const auto read = std::from_chars(text, t.ptr, back);
        if (read.ec == std::errc() && read.ptr == t.ptr && back == v) {
            std::copy(text, t.ptr, best);
            best_size = size;
        }
    }
    return {best, best_size};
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
