// deploy: a design's controller taken the whole way to the target, in order: the realization
// that rounds least (realize), scaled within the hardware's converters (scale, the sensor ranges
// kept), the fewest bits that keep the rest point (wordlength, from the word length down), and
// the rows the target's kernel takes (tables' bound). Each step reads the design the one before
// gave; the last stage's design is the one to write, with its tables header.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "realize.h"
#include "scale.h"
#include "scenario.h"
#include "wordlength.h"

namespace study {

class JsonWriter;
struct DesignSource;

struct DeployOptions {
    Scenario base;                    // the design (null: the program's), reference, initial
    std::optional<int> bits;          // the longest word length; none: the design's
    bool keep_ranges = true;          // false: scale may move the sensor ranges too
    double headroom = 0.5;            // scale's, in bits
    std::optional<double> tolerance;  // wordlength's; none: its defaults
    // Each step's design as the next step reads it: written to a file and read back, as the
    // steps run one by one would (the file keeps counts and scales, not the real gains behind
    // them). The identity by default.
    std::function<Design(const Design&)> as_written = [](const Design& d) { return d; };
};

// One step's design and what it measures in the closed loop (scale's figures: the margins and
// settle's offset and band of one output).
struct DeployStage {
    std::string step;  // "given", "realize", "scale", "wordlength"
    std::string what;  // the basis, the scaling or the word length, in words
    Design design;
    int bits = 16;
    Figures figures;
};

struct DeployResult {
    bool done = false;
    std::string failed_step;  // the step that could not give a design (why)
    std::string why;
    std::vector<DeployStage> stages;  // given, then each step that gave a design
    std::size_t band_output = 0;      // the output settle's offset and band are taken on
};

[[nodiscard]] DeployResult deploy(const DeployOptions& options);

// The stages, one line each, and the files written (`written`: the folder; empty: none).
void print_deploy(std::FILE* out, const DeployOptions& options, const DeployResult& result,
                  const std::string& written);
// The same figures as JSON, with the design they started from and the files as written.
// The comment of the final design's file: the steps that made it, in words.
[[nodiscard]] std::string deploy_comment(const DeployResult& result);
void print_deploy_json(std::FILE* out, const DesignSource& design, const DeployOptions& options,
                       const DeployResult& result, const DesignSource& final_design,
                       const DesignSource& header);

}  // namespace study
