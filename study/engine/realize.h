// realize: the controller's transfer function in several state bases (given, l2-scaled,
// balanced, minimum roundoff noise, modal), each quantized as the design's real gains are, with
// what the white-noise model predicts of its rounding and what the closed loop measures: the
// reference margin, settle's offset and band, the fewest bits that keep the rest point.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "long_run.h"
#include "margin.h"
#include "realization.h"
#include "scenario.h"
#include "wordlength.h"

namespace study {

class JsonWriter;
struct DesignSource;

struct RealizeOptions {
    Scenario base;            // the design (null: the program's), its arithmetic, reference, steps
    std::optional<int> bits;  // the word length; none: the design's
};

struct RealizeRow {
    Realization realization;
    bool fits = false;  // made, and some scale holds its gains at the word length (else why)
    std::string why;
    Design design;             // the realization quantized to the word length
    std::size_t nonzero = 0;   // nonzero entries of its tables: multiplies per update
    LoopNoise noise;           // predicted on its tables
    LongRun run;               // its tables on the design's arithmetic, the scenario's steps
    LongRun ideal;             // the ideal loop on its real gains, the same steps
    MarginResult reference;    // the reference margin of its tables, over margin's 2000 steps
    WordLengthResult lengths;  // wordlength's rows from 16 down on its real gains: the fewest bits
};

struct RealizeResult {
    Realizations set;
    std::vector<RealizeRow> rows;  // in kBases' order
    int bits = 16;
    std::size_t band_output = 1;  // the output the offset and band are taken on
    // The row written with --output: of the rows kept at the word length, the fewest bits
    // (wordlength's; a row with none comes last), ties by the smaller band width, then the
    // first in kBases' order. None when no row is kept.
    std::optional<std::size_t> chosen;
};

[[nodiscard]] RealizeResult realize(const RealizeOptions& options);
void print_realize(std::FILE* out, const RealizeOptions& options, const RealizeResult& result,
                   const std::string& written);
// The same figures as JSON, with the design they were run on and the chosen realization's file
// as written (`written`: its file and digest; an empty file when none was written).
void print_realize_json(std::FILE* out, const DesignSource& design, const RealizeOptions& options,
                        const RealizeResult& result, const DesignSource& written);

}  // namespace study
