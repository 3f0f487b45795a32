#include "wordlength.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>

#include "design_file.h"
#include "json_value.h"
#include "loop_json.h"
#include "scale.h"
#include "wide_controller.h"

namespace {

using study::WordLengthResult;

// Each row is the program's real gains quantized to its length; the fewest bits are the shortest
// length from which every longer one keeps the loop within the tolerance.
TEST(WordLength, RowsAndTheFewestBits) {
    for (const double tolerance : {0.01, 0.003, 0.0001}) {
        study::WordLengthOptions o;
        o.base.steps = 3000;
        o.lo = 8;
        o.hi = 16;
        o.tolerance = tolerance;
        const WordLengthResult r = study::wordlength(o);
        ASSERT_EQ(r.rows.size(), 9U);
        const study::RealGains gains = study::real_gains(study::program_controller_tables());
        bool all = true;
        int fewest = study::kFewestBitsNone;
        for (std::size_t n = 0; n < r.rows.size(); ++n) {
            const study::WordLengthRow& row = r.rows[n];
            EXPECT_EQ(row.bits, 16 - static_cast<int>(n));
            ASSERT_TRUE(row.fits);
            EXPECT_EQ(row.design.controller, study::quantize_within_int32(gains, row.bits).tables);
            all =
                all && row.q15.verdict.kept && std::fabs(study::offset_of(row.q15, r)) <= tolerance;
            if (all) {
                fewest = row.bits;
            }
        }
        EXPECT_EQ(r.fewest, fewest) << tolerance;
    }
}

// Q31 counts leave the coefficients as they are and shrink the dither: at every length that
// keeps the loop, the Q31 band is narrower than the Q15 one by a large factor.
TEST(WordLength, Q31CountsShrinkTheDither) {
    study::WordLengthOptions o;
    o.base.steps = 3000;
    o.lo = 12;
    const WordLengthResult r = study::wordlength(o);
    for (const study::WordLengthRow& row : r.rows) {
        ASSERT_TRUE(row.q15.verdict.kept) << row.bits;
        ASSERT_TRUE(row.q31.verdict.kept) << row.bits;
        const double w15 = row.q15.position.max - row.q15.position.min;
        const double w31 = row.q31.position.max - row.q31.position.min;
        EXPECT_GT(w15, 1000.0 * w31) << row.bits;
    }
    // The ideal rest point is the unquantized gains' (the same as the tables' real values for
    // the program's design).
    EXPECT_NEAR(r.ideal_mean, 0.900157, 1e-6);
}

// What a function writes to a FILE, as a string.
template <class F>
std::string written_by(F&& f) {
    std::FILE* file = std::tmpfile();
    f(file);
    std::rewind(file);
    std::string text;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        text += static_cast<char>(c);
    }
    std::fclose(file);
    return text;
}

study::WordLengthOptions options_of(const study::Design& d, double reference, std::int32_t steps,
                                    int lo, int hi) {
    study::WordLengthOptions o;
    o.base.design = std::make_shared<const study::Design>(d);
    o.base.reference = reference;
    o.base.initial = d.initial;
    o.base.steps = steps;
    o.base.controller = study::variant_of(d);
    o.lo = lo;
    o.hi = hi;
    return o;
}

// A static gain (no controller state): x' = x / 2 + u / 4, y = x, with the sensor's 2.0 full
// scale and the drive's 4.0, u = -(y - r) / 2 + 2 r. Its rest is y = r: x = x / 2 + (3 r - x) / 4.
// The loop's poles are the roots of z^2 - z / 2 + 1 / 4 (it reads y one step late): |z| = 1 / 2.
constexpr const char* kStatic =
    "[plant]\nA = [[0.5]]\nB = [[0.25]]\nC = [[1.0]]\nD = [[0.0]]\n"
    "[sensors]\nrange = [2.0]\nreference = [1.0]\n"
    "[actuator]\nrange = 4.0\nreference_gain = 2.0\n"
    "[controller]\nA_real = []\nB_real = []\nC_real = [[]]\nD_real = [[-0.5]]\n";

// Another shape, with no controller state: every word length is judged on the design's own
// output (y0, its judged one) against the ideal loop's rest, within the judge's tolerance / 5;
// the design written for the fewest bits reads back as that row's design and runs its loop.
TEST(WordLength, AStaticGainOfAnotherShape) {
    const study::Design d = study::parse_design(kStatic, "static.toml");
    ASSERT_EQ(d.shape(), (study::Shape{1, 1, 1, 0}));
    const WordLengthResult r = study::wordlength(options_of(d, 0.75, 400, 2, 16));
    EXPECT_FALSE(r.program_form);
    ASSERT_EQ(r.outputs.size(), 1U);
    EXPECT_EQ(r.outputs[0].output, 0U);
    EXPECT_EQ(r.outputs[0].name, "y0");
    EXPECT_EQ(r.outputs[0].target, 0.75);
    EXPECT_EQ(r.outputs[0].tolerance, (0.02 * 2.0) / 5.0);
    EXPECT_NEAR(r.ideal.mean[0], 0.75, 1e-12);  // settled long before the last tenth
    EXPECT_EQ(r.ideal_mean, r.ideal.mean[0]);
    ASSERT_EQ(r.rows.size(), 15U);
    bool all = true;
    int fewest = study::kFewestBitsNone;
    for (const study::WordLengthRow& row : r.rows) {
        ASSERT_TRUE(row.fits) << row.bits;
        EXPECT_EQ(row.design.controller.states, 0U);
        EXPECT_EQ(row.design.controller,
                  study::quantize_within_int32(*d.given_gains, row.bits).tables);
        EXPECT_EQ(row.q15.outputs, 1U);
        all = all && row.q15.verdict.kept &&
              std::fabs(row.q15.mean[0] - r.ideal.mean[0]) <= r.outputs[0].tolerance;
        fewest = all ? row.bits : fewest;
    }
    EXPECT_EQ(r.fewest, fewest);
    ASSERT_NE(r.fewest, study::kFewestBitsNone);
    const study::WordLengthRow& best = r.rows[static_cast<std::size_t>(16 - r.fewest)];
    const study::Design back =
        study::parse_design(study::design_text(best.design, "fewest"), "fewest.toml");
    EXPECT_EQ(back.controller, best.design.controller);
    EXPECT_EQ(back.plant, best.design.plant);
    EXPECT_FALSE(back.given_gains.has_value());  // counts: read back without quantizing again
    study::Scenario s = options_of(back, 0.75, 400, 2, 16).base;
    const study::LongRun again = study::long_run(s);
    EXPECT_EQ(again.mean[0], best.q15.mean[0]);
    EXPECT_EQ(again.verdict.kept, best.q15.verdict.kept);
}

// A gain no scale can hold at the shortest words: full-scale 40000 needs a scale of 40000 x 2^30
// / (2^(16 - b) (2^(b - 1) - 1)), beyond 2^31 - 1 at b = 2 only (2^14 x 1 words; 3 bits have
// 2^13 x 3). The row says why, is never the fewest bits, and its JSON figures are null.
TEST(WordLength, AWordLengthThatDoesNotFit) {
    study::Design d = study::parse_design(kStatic, "static.toml");
    study::RealGains g = *d.given_gains;
    g.d[0] = -40000.0;
    d.given_gains = g;
    const study::WordLengthOptions o = options_of(d, 0.5, 50, 2, 4);
    const WordLengthResult r = study::wordlength(o);
    ASSERT_EQ(r.rows.size(), 3U);
    EXPECT_TRUE(r.rows[0].fits);
    EXPECT_TRUE(r.rows[1].fits);
    EXPECT_FALSE(r.rows[2].fits);
    EXPECT_EQ(r.rows[2].why, "output row's largest gain needs a scale beyond 2^31 - 1");
    EXPECT_NE(r.fewest, 2);
    const json_value::Value j = json_value::Value::parse(written_by([&](std::FILE* f) {
        study::print_wordlength_json(f, study::DesignSource{"s.toml", "", ""}, o, r, {});
    }));
    const json_value::Value& row = j["rows"][2];
    EXPECT_EQ(row["bits"].integer(), 2);
    EXPECT_FALSE(row["fits"].boolean());
    EXPECT_EQ(row["why"].string(), r.rows[2].why);
    for (const char* key : {"state_scale", "q15", "reference_margin", "q31", "band_ratio"}) {
        EXPECT_TRUE(row[key].is_null()) << key;
    }
    const std::string text =
        written_by([&](std::FILE* f) { study::print_wordlength(f, o, r, ""); });
    EXPECT_NE(text.find("\n   2 " + r.rows[2].why + "\n"), std::string::npos) << text;
}

// A design of another shape judged on two outputs (the quadruple tank's lower levels): the
// offsets are taken on both, each within its own tolerance, or within --tolerance for all; the
// JSON names each by its output and restates the rows' figures.
TEST(WordLength, EveryJudgedOutputOfAnotherShape) {
    const study::Design d = study::read_design(DESIGNS_DIR "/quad_tank.toml");
    ASSERT_GE(d.judged.size(), 2U);
    study::WordLengthOptions o = options_of(d, 1.0, 300, 13, 16);
    const WordLengthResult r = study::wordlength(o);
    const auto judged = study::judged_in_output_order(d);
    ASSERT_EQ(r.outputs.size(), judged.size());
    for (std::size_t i = 0; i < judged.size(); ++i) {
        EXPECT_EQ(r.outputs[i].output, judged[i].output);
        EXPECT_EQ(r.outputs[i].name, d.output_names[judged[i].output]);
        EXPECT_EQ(r.outputs[i].tolerance, judged[i].tolerance / 5.0);
    }
    // A tolerance no rest point meets on the second output alone: no fewest bits.
    o.tolerance = 1e-12;
    const WordLengthResult tight = study::wordlength(o);
    EXPECT_EQ(tight.fewest, study::kFewestBitsNone);
    for (const study::RestOutput& ro : tight.outputs) {
        EXPECT_EQ(ro.tolerance, 1e-12);
    }
    const json_value::Value j = json_value::Value::parse(written_by([&](std::FILE* f) {
        study::print_wordlength_json(f, study::DesignSource{"q.toml", "", ""}, o, tight, {});
    }));
    EXPECT_FALSE(j.has("ideal_rest"));
    EXPECT_TRUE(j["fewest_bits"].is_null());
    for (const study::RestOutput& ro : tight.outputs) {
        const json_value::Value& out = j["judged"][ro.name];
        EXPECT_EQ(out["ideal_rest"].number(), tight.ideal.mean[ro.output]);
        EXPECT_EQ(out["target"].number(), ro.target);
        EXPECT_EQ(out["tolerance"].number(), 1e-12);
    }
    for (std::size_t n = 0; n < tight.rows.size(); ++n) {
        const study::WordLengthRow& row = tight.rows[n];
        for (std::size_t i = 0; i < tight.outputs.size(); ++i) {
            const study::RestOutput& ro = tight.outputs[i];
            const json_value::Value& q15 = j["rows"][n]["q15"]["judged"][ro.name];
            EXPECT_EQ(q15["offset"].number(),
                      row.q15.mean[ro.output] - tight.ideal.mean[ro.output]);
            EXPECT_EQ(q15["from_target"].number(), row.q15.mean[ro.output] - ro.target);
            EXPECT_EQ(q15["band"]["min"].number(), row.q15.band[ro.output].min);
            const json_value::Value& q31 = j["rows"][n]["q31"]["judged"][ro.name];
            EXPECT_EQ(q31["band_width"].number(),
                      row.q31.band[ro.output].max - row.q31.band[ro.output].min);
        }
    }
}

// The magnetic levitation loop: kept at 7-bit coefficients, beyond its bound at 6 and lost beyond
// recovery at 5 (its quantized gains alone make the loop unstable); the row at each length is
// the design file read with that word_length (the reader's quantization of the same gains); the
// Q31 counts shrink the 16-bit loop's dither band.
TEST(WordLength, TheLevitatedBallIsLostBelowSevenBits) {
    const study::Design d = study::read_design(DESIGNS_DIR "/maglev.toml");
    const WordLengthResult r = study::wordlength(options_of(d, 1.0, 300, 5, 16));
    ASSERT_EQ(r.rows.size(), 12U);
    const study::WordLengthRow& seven = r.rows[9];
    const study::WordLengthRow& six = r.rows[10];
    const study::WordLengthRow& five = r.rows[11];
    EXPECT_TRUE(seven.q15.verdict.kept);
    EXPECT_FALSE(six.q15.verdict.kept);
    EXPECT_EQ(six.q15.verdict.by, study::LostBy::beyond_bound);
    EXPECT_EQ(five.q15.verdict.by, study::LostBy::beyond_recovery);
    EXPECT_GE(r.fewest, 7);
    study::Design six_bits = d;
    six_bits.word_length = 6;
    six_bits.controller = study::quantize_within_int32(*d.given_gains, 6).tables;
    EXPECT_EQ(six.design.controller, six_bits.controller);
    const study::WordLengthRow& sixteen = r.rows[0];
    EXPECT_EQ(sixteen.design.controller, d.controller);  // the file's own 16 bits
    const double w15 = sixteen.q15.band[0].max - sixteen.q15.band[0].min;
    const double w31 = sixteen.q31.band[0].max - sixteen.q31.band[0].min;
    EXPECT_GT(w15, 100.0 * w31);
}

// The Q31 controller on Q15 counts times 2^16 gives the Q15 controller's result times 2^16, to
// within what the Q15 shifts drop: the first floors up to one unit, which the scale multiplies by
// scale / 32768, and the second up to one more.
TEST(WideTableController, MatchesTheQ15ControllerAtSixteenTimesTheBits) {
    const auto& tables = study::program_controller_tables();
    const std::array<q15, 4> x = {1200, -3000, 250, 7000};
    const std::array<q15, 3> u = {-4000, 9000, 1500};
    TableController<Overflow::wrap, Rounding::floor> narrow(tables, x);
    study::WideTableController<Overflow::wrap, Rounding::floor> wide(
        tables, {x[0] * 65536, x[1] * 65536, x[2] * 65536, x[3] * 65536});
    narrow.update(u);
    study::Bounded<study::q31, study::kMaxSensors> wide_u(3);
    for (std::size_t c = 0; c < 3; ++c) {
        wide_u[c] = u[c] * 65536;
    }
    wide.update(wide_u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(wide.state()[i] / 65536.0, narrow.state()[i],
                    tables.state_scale[i] / 32768.0 + 1.0)
            << i;
        EXPECT_NE(wide.state()[i] % 65536, 0) << i;  // it keeps the bits below the Q15 count
    }
    EXPECT_NEAR(wide.outputs()[0] / 65536.0, narrow.outputs()[0],
                tables.output_scale[0] / 32768.0 + 1.0);
}

// The wide arithmetic against exact 128-bit values: the scale product wraps or clamps, the final
// shift rounds to nearest without overflowing at the clamp, the narrowing wraps or clamps.
TEST(WideArithmetic, AtTheEdges) {
    __extension__ using i128 = __int128;
    using Wrap = study::WideArithmetic<Overflow::wrap, Rounding::nearest>;
    using Clamp = study::WideArithmetic<Overflow::saturate, Rounding::nearest>;
    const std::int64_t big = std::int64_t{1} << 33;
    EXPECT_EQ(Wrap::scale(big, std::int64_t{1} << 30), INT64_MIN);  // 2^63 wraps to -2^63
    EXPECT_EQ(Wrap::scale(-big, 3), -3 * big);
    EXPECT_EQ(Clamp::scale(big, std::int64_t{1} << 30), INT64_MAX);
    EXPECT_EQ(Clamp::scale(-big, std::int64_t{1} << 31), INT64_MIN);
    EXPECT_EQ(Clamp::scale(-big, -(std::int64_t{1} << 31)), INT64_MAX);
    for (const std::int64_t a : {INT64_MAX, INT64_MIN, std::int64_t{16383}, std::int64_t{16384},
                                 std::int64_t{-16384}, std::int64_t{-16385}}) {
        const auto exact = static_cast<std::int64_t>((i128{a} + (i128{1} << 14)) >> 15);
        EXPECT_EQ(Clamp::final_shift(a), exact) << a;
    }
    // The shift by 15 floors, or rounds half up.
    using Floor = study::WideArithmetic<Overflow::wrap, Rounding::floor>;
    for (const auto& [a, floor, nearest] :
         {std::tuple{std::int64_t{16383}, 0, 0}, std::tuple{std::int64_t{16384}, 0, 1},
          std::tuple{std::int64_t{-1}, -1, 0}, std::tuple{std::int64_t{-16385}, -1, -1},
          std::tuple{std::int64_t{3} << 15, 3, 3}}) {
        EXPECT_EQ(Floor::shift(a), floor) << a;
        EXPECT_EQ(Wrap::shift(a), nearest) << a;
        EXPECT_EQ(Clamp::shift(a), nearest) << a;
    }
    EXPECT_EQ(Wrap::narrow((std::int64_t{1} << 32) + 5), 5);
    EXPECT_EQ(Clamp::narrow(std::int64_t{1} << 40), INT32_MAX);
    EXPECT_EQ(Clamp::narrow(-(std::int64_t{1} << 40)), INT32_MIN);
}

}  // namespace
