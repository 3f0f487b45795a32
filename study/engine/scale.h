// scale: how much of each count's range the loop uses, the worst case its controller allows, and
// a realization that leaves every count a chosen headroom up to a larger reference: a diagonal
// state scaling (the same transfer function), new sensor ranges and the equations' scales.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "count_log.h"
#include "margin.h"
#include "run.h"
#include "scenario.h"

namespace study {

class JsonWriter;
struct DesignSource;

inline constexpr double kScaleReferenceStep = 0.01;
// The references scale sizes for, given or swept: those margin searches, -10 to 10.
inline constexpr double kScaleReferenceLimit = kReferenceLimit;
// The passes of the correction on the fixed-point proposal's own peaks.
inline constexpr int kScalePasses = 12;
// The steps of 0.01 the default proposal takes back at most from the ideal loop's answer: the
// fixed-point command is a few counts from the ideal loop's, and a step moves it by about 1%.
inline constexpr int kScaleStepsBack = 3;
inline constexpr std::int32_t kScaleSettleSteps = 10000;  // settle's default
inline constexpr std::int32_t kScaleMarginSteps = 2000;   // margin's default

// The largest |count| of each channel and whether any run was lost. The channels are the count
// log's, in its order and with its names (for the program's shape its eight): every sensor, every
// controller state, every command; count holds the first channels.size() of them.
struct Peaks {
    std::array<double, kMaxCountChannels> count{};
    std::vector<std::string> channels = count_names(nullptr);
    bool lost = false;
};
// The references a sweep runs: from the scenario's on the grid of 0.01 (n / 100) up to `up_to`,
// and `up_to` itself. Both within kScaleReferenceLimit (std::domain_error otherwise).
[[nodiscard]] std::vector<double> sweep_references(double from, double up_to);
// Over the scenario's run, and over the runs of every sweep reference (runs stop once lost;
// lost counts a run lost at its end too).
[[nodiscard]] Peaks run_peaks(const Scenario& scenario);
[[nodiscard]] Peaks sweep_peaks(const Scenario& scenario, double up_to);

// The classic overflow-free bound of a state-space filter, in the count log's channels: with
// every sensor count within full scale, |state i| <= 32768 x sum over n and c of
// |(A^n B)[i][c]|, |command j| <= 32768 x (sum over c of |D[j][c]| + sum over n and c of
// |(C A^n B)[j][c]|), on the tables' real gains of any size (filter_bounds with every range 1);
// a sensor's bound is full scale itself. Unbounded (infinite) when A's powers do not die out.
[[nodiscard]] std::vector<double> worst_case_bounds(const RealGains& gains);

// A' = T A T^-1, B' = T B L, C' = C T^-1, D' = D L: the same transfer function from the plant's
// outputs to the drives, with the k states scaled by T and each of the p sensors' ranges
// multiplied by L.
[[nodiscard]] RealGains transformed_gains(const RealGains& gains, std::span<const double> t,
                                          std::span<const double> l);

// log2(32768 / count): the headroom in bits (negative beyond int16).
[[nodiscard]] double headroom_bits(double count);

struct ScaleOptions {
    Scenario base;                // the design (in base.design; null: the program's), reference,
                                  // initial state and steps of the peaks' runs
    std::optional<double> up_to;  // the references to size for; none: as far as it can go
    double headroom = 0.5;        // bits every count keeps over them
    // Keep the sensor ranges the design gives (the hardware's converters are fixed): only the
    // controller's state scaling and its rows' scales move, sized on the states' peaks alone.
    bool keep_ranges = false;
};

struct Proposal {
    Design design;
    double up_to = 0.0;                // the references it was sized for
    std::vector<double> state_factor;  // T's diagonal, one per controller state
    std::vector<double> range_factor;  // new range / old range, one per sensor
    Peaks peaks;                       // the proposal's own, fixed-point, over the references
    bool scales_raised = false;        // a scale was raised to keep a row's sum within int32
    bool fits = true;  // false: no scale could hold the gains, or no scaling tried kept the
                       // loop at every reference (why)
    std::string why;
};
// The largest reference on the grid whose commands (the counts no scaling moves: they are the
// drives'), and with the ranges kept its sensors too, keep `headroom` bits in the ideal loop,
// from the scenario's reference up to 10.
[[nodiscard]] double largest_reference(const Scenario& scenario, double headroom,
                                       bool keep_ranges = false);
// Without options.up_to, the references up to largest_reference's, then up to kScaleStepsBack
// steps of 0.01 fewer until the fixed-point commands (and kept sensors) keep the headroom too.
[[nodiscard]] Proposal propose(const ScaleOptions& options);

// What the designer compares before and after: the margins (margin's search, 2000 steps: the
// reference, and the initial value of the plant's first state as margin searches it) and
// settle's offset from the ideal loop and band of one output (10000 steps), for the design's own
// arithmetic. The output is the position in the program's form, else the first judged output
// (the first output where none is judged).
struct Figures {
    MarginResult reference;
    MarginResult angle;  // the first state's search: the program's angle
    bool kept = false;
    double offset = 0.0;
    Band position;  // the band output's (figures_output)
};
[[nodiscard]] std::size_t figures_output(const Scenario& scenario);
[[nodiscard]] Figures figures_of(const Scenario& scenario);
// Why a proposal is of no use, from its own figures: it loses the loop at the scenario's
// reference (in margin's 2000 steps or settle's 10000). Empty when it keeps it.
[[nodiscard]] std::string no_use(const Scenario& scenario, const Figures& after);

// The work of propose(options), then of scale's tables and figures, at most: every run at full
// length, every pass and step back taken, the references up to 10 when none are given; and the
// seconds it would take here at the rate of the peaks' runs, measured on a short kept run of the
// program's scenario on the design (the slower of its arithmetic and the ideal loop).
struct ScaleWork {
    std::int64_t runs = 0;  // of options.base.steps
    double steps = 0.0;     // the figures' runs of their own lengths included
    double seconds = 0.0;
    double step_seconds = 0.0;
};
[[nodiscard]] ScaleWork scale_work(const ScaleOptions& options);

// The design's own arithmetic as a controller choice.
[[nodiscard]] Variant variant_of(const Design& design);

void print_peaks(std::FILE* out, const ScaleOptions& options, double up_to, const Peaks& scenario,
                 const Peaks& sweep, std::span<const double> bounds);
// The proposal that moves the ranges (propose without keep_ranges) and its figures: what a
// proposal of kept ranges is weighed against.
struct RangesMoved {
    Design design;
    Figures figures;
};
// With options.keep_ranges, `moved` holds the proposal that moves the ranges.
void print_proposal(std::FILE* out, const ScaleOptions& options, const Proposal& proposal,
                    const Figures& before, const Figures& after, const std::string& written,
                    const std::optional<RangesMoved>& moved = std::nullopt);
// The same figures as JSON, with the design they were run on and the proposal's file as written
// (`written`: its file and digest; an empty file when none was written).
void print_scale_json(std::FILE* out, const DesignSource& design, const ScaleOptions& options,
                      const Proposal& proposal, const Peaks& scenario, const Peaks& sweep,
                      std::span<const double> bounds, const Figures& before, const Figures& after,
                      const DesignSource& written,
                      const std::optional<RangesMoved>& moved = std::nullopt);
// What scale gives: the proposal, each count's peak over the scenario's run and over the sweep up
// to the reference sized for, the worst-case bounds, the figures before and after, and with
// keep_ranges the proposal that moves the ranges. `why` is not empty when there is no proposal
// (none fits, or it loses the loop: no_use); the rest is then as far as it got.
struct ScaleStudy {
    Proposal proposal;
    Peaks in_scenario;
    Peaks swept;
    std::vector<double> bounds;
    Figures before;
    Figures after;
    std::optional<RangesMoved> moved;
    std::string why;
};
[[nodiscard]] ScaleStudy scale_study(const ScaleOptions& options);
// The comment of the proposal's file.
[[nodiscard]] std::string scale_comment(const ScaleOptions& options, const Proposal& proposal);

// The tables' counts as data for gnuplot (scale --data), one line per count channel in
// the count log's order (the scenario's channels), under a line naming the columns: index channel,
// then count and headroom of the scenario, the sweep, the bound and the proposal (scenario_count
// scenario_headroom
// ...; the sweep and the proposal over the references up to the one sized for, which the JSON
// gives); the channel's name with "_" for spaces. NaN stands where the tables show "unbounded" or
// "-", and for the headroom of a count of 0.
void write_scale_data(std::FILE* out, const Proposal& proposal, const Peaks& scenario,
                      const Peaks& sweep, std::span<const double> bounds);

}  // namespace study
