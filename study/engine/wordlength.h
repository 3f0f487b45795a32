// wordlength: the design's real gains quantized to each coefficient word length, each equation's
// scale chosen for the full range, and what each costs: the settled offset from the ideal loop's
// rest point, the dither band and the reference margin; the fewest bits that keep the rest point
// within a tolerance; and the same coefficients with Q31 counts (32-bit states, 64-bit sums), to
// tell the coefficients' share of the dither from the counts'. The program's form is judged on
// its cart position; a design of another shape on each output it judges (Design::judged).
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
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

// How far a run's rest point may lie from the ideal loop's by default: the program's, on its cart
// position; for a design of another form each judged output's judge tolerance / 5, as the
// program's 0.01 is its 0.05 / 5.
inline constexpr double kProgramRestTolerance = 0.01;
inline constexpr double kJudgeToleranceParts = 5.0;

struct WordLengthOptions {
    Scenario base;  // the design (null: the program's), its arithmetic, reference, initial, steps
    int lo = 6;
    int hi = 16;
    std::optional<double> tolerance;  // for every output the offsets are taken on; else defaults
};

// An output the rest point is taken on: the program form's position, or a judged output.
struct RestOutput {
    std::size_t output = 1;
    std::string name = "position";
    double target = 0.0;  // the judge's target at the reference
    double tolerance = kProgramRestTolerance;
};

struct WordLengthResult {
    std::vector<WordLengthRow> rows;  // hi down to lo
    LongRun ideal;                    // the ideal loop's long run, on the unquantized gains
    double ideal_mean = 0.0;          // its rest point on the first output the offsets are taken on
    std::vector<RestOutput> outputs;  // the outputs the offsets are taken on
    bool program_form = true;         // the program's tables, on its position alone
    int fewest = kFewestBitsNone;     // the fewest bits such that it and every longer word keep
                                      // the loop and every rest point within its tolerance
};

[[nodiscard]] WordLengthResult wordlength(const WordLengthOptions& options);
// The offset of a run's rest point on the result's output i from the ideal loop's.
[[nodiscard]] inline double offset_of(const LongRun& r, const WordLengthResult& result,
                                      std::size_t i = 0) {
    const std::size_t c = result.outputs[i].output;
    return r.mean[c] - result.ideal.mean[c];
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
// ideal loop's rest point are in the JSON). A design of another form has, after each kept, the
// four figures of each output the offsets are taken on (q15_OUTPUT_offset, ...). kept is 1 or 0;
// NaN stands where the tables show "-", "lost" or "beyond 10", and on every figure of a word
// length no scale can hold.
void write_wordlength_data(std::FILE* out, const WordLengthResult& result);

}  // namespace study
