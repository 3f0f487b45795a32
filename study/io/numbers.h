// Numbers as a user types them and as the tables show them. Every program reads its numbers by
// one rule: decimal digits with an optional sign, point and exponent, nothing around them (no
// spaces, no hexadecimal, no "inf"), and a value the type cannot hold refused with the reason.
#pragma once

#include <cstdint>
#include <string>

namespace study {

// Reads a decimal integer: digits with an optional sign, a leading zero still decimal ("0100" is
// 100); also a decimal fraction or exponent that is exactly an integer ("1e3", "2.5e1", "100.0").
// Hexadecimal, octal prefixes, "inf" and anything with a fraction are refused. Exact: computed
// on the digits, never through a double. Gives "" and sets `value`, or the reason ("REASON:
// TEXT"), `value` then unchanged.
[[nodiscard]] std::string parse_integer(const std::string& text, std::int64_t& value);
// The same within [lo, hi]: else refused, "TEXT is outside LO to HI".
[[nodiscard]] std::string parse_integer_in(const std::string& text, std::int64_t lo,
                                           std::int64_t hi, std::int64_t& value);

// Reads a decimal number into the nearest double ("0.9", "-5", "1e-3", ".5", "2."): the same
// syntax as parse_integer, any fraction taken. Refused with the reason ("REASON: TEXT", `value`
// then unchanged): anything else, spaces around it included; hexadecimal; "inf" and "nan"; a
// value beyond the largest double; a nonzero value nearer 0 than the smallest (it would read as
// 0). Rounded once, never through a wider type.
[[nodiscard]] std::string parse_real(const std::string& text, double& value);

// A number for a table: "%.*f" with `decimals` when that is at most `width` characters; beyond
// it the %g form with the most digits that fit (trailing zeros kept, a bare point dropped);
// "not finite" for an infinity or a NaN.
[[nodiscard]] std::string fixed_or_g(double v, int width, int decimals);

// The shortest text of the %g form that reads back as the same double ("%.17g" at most); for
// JSON and CSV.
[[nodiscard]] std::string shortest(double v);

// A number for a data file that gnuplot reads: shortest(v), or "NaN" for an infinity or a NaN,
// which gnuplot takes as undefined (no point, and a line broken there).
[[nodiscard]] std::string data_number(double v);

// A name as a data file's column: every space and slash an underscore ("wrap/floor" is
// "wrap_floor", "sensor angle" "sensor_angle").
[[nodiscard]] std::string column_name(const std::string& name);

}  // namespace study
