// wordlength: the design's real gains quantized to each coefficient word length, each equation's
// scale chosen for the full range, and what each costs: the settled offset from the ideal loop's
// rest point, the dither band and the reference margin; the fewest bits that keep the rest point
// within a tolerance; and the same coefficients with Q31 counts (32-bit states, 64-bit sums), to
// tell the coefficients' share of the dither from the counts'.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "long_run.h"
#include "margin.h"
#include "scenario.h"

namespace study {

class JsonWriter;
struct DesignSource;

inline constexpr int kFewestBitsNone = 0;

struct WordLengthRow {
    int bits = 16;
    bool fits = true;  // false: no scale holds the gains at this length (why)
    std::string why;
    Design design;
    bool rows_within_int32 =
        true;  // every row's sum bound within int32 (pend_study tables takes it)
    LongRun q15;
    MarginResult reference;
    LongRun q31;
};

struct WordLengthOptions {
    Scenario base;  // the design (null: the program's), its arithmetic, reference, initial, steps
    int lo = 6;
    int hi = 16;
    double tolerance = 0.01;
};

struct WordLengthResult {
    std::vector<WordLengthRow> rows;  // hi down to lo
    double ideal_mean = 0.0;          // the ideal loop's rest point, on the unquantized gains
    int fewest = kFewestBitsNone;     // the fewest bits such that it and every longer word keep
                                      // the loop and its rest point within the tolerance
};

[[nodiscard]] WordLengthResult wordlength(const WordLengthOptions& options);
// The offset of a run's rest point from the ideal loop's.
[[nodiscard]] inline double offset_of(const LongRun& r, const WordLengthResult& result) {
    return r.mean_position - result.ideal_mean;
}
void print_wordlength(std::FILE* out, const WordLengthOptions& options,
                      const WordLengthResult& result, const std::string& written);
// The same figures as JSON, with the design they were run on and the fewest bits' design as
// written (`written`: its file and digest; an empty file when none was written).
void print_wordlength_json(std::FILE* out, const DesignSource& design,
                           const WordLengthOptions& options, const WordLengthResult& result,
                           const DesignSource& written);
// The tables' figures as data for gnuplot (wordlength --data), one line per word length, hi
// down to lo, under a line naming the columns: bits reference_margin, then kept offset band_low
// band_high band_width of q15 (q15_kept, ...) and of q31 (the fewest bits, the tolerance and the
// ideal loop's rest point are in the JSON). kept is 1 or 0; NaN stands where the tables show "-",
// "lost" or "beyond 10", and on every figure of a word length no scale can hold.
void write_wordlength_data(std::FILE* out, const WordLengthResult& result);

}  // namespace study
