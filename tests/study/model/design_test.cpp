#include "design.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "design_file.h"
#include "judge.h"
#include "numbers.h"

namespace {

using study::Design;
using study::DesignError;

template <std::size_t N>
bool same_bits(const std::array<double, N>& a, const std::array<double, N>& b) {
    for (std::size_t i = 0; i < N; ++i) {
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) {
            return false;
        }
    }
    return true;
}

void expect_same_design(const Design& a, const Design& b) {
    EXPECT_EQ(a.controller, b.controller);
    EXPECT_EQ(a.overflow, b.overflow);
    EXPECT_EQ(a.rounding, b.rounding);
    EXPECT_TRUE(same_bits(a.sensor_range, b.sensor_range));
    EXPECT_TRUE(same_bits(a.drive_range, b.drive_range));
    EXPECT_TRUE(same_bits(a.reference_gain, b.reference_gain));
    EXPECT_TRUE(same_bits(a.plant.a, b.plant.a));
    EXPECT_TRUE(same_bits(a.plant.b, b.plant.b));
    EXPECT_TRUE(same_bits(a.plant.c, b.plant.c));
    EXPECT_TRUE(same_bits(a.plant.d, b.plant.d));
}

TEST(DesignFile, ProgramTomlIsTheProgramsLoop) {
    const Design d = study::read_design(DESIGNS_DIR "/program.toml");
    expect_same_design(d, study::program_design());
    EXPECT_FALSE(d.given_gains.has_value());
    EXPECT_EQ(study::quantization_note(d), "");
}

// The smallest valid file: the controller's four tables. Everything else is the program's.
const std::string kMinimal =
    "[controller]\n"
    "A = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]\n"
    "B = [[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, 0]]\n"
    "C = [[1, 2, 3, 4]]\n"
    "D = [[5, 6, 7]]\n";

TEST(DesignFile, EveryKeyButTheTablesDefaultsToTheProgramsValue) {
    const Design d = study::parse_design(kMinimal, "m.toml");
    Design expected = study::program_design();
    expected.controller.a = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    expected.controller.b = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    expected.controller.c = {1, 2, 3, 4};
    expected.controller.d = {5, 6, 7};
    expect_same_design(d, expected);
}

TEST(DesignFile, EachKeyIsRead) {
    const Design d = study::parse_design(kMinimal +
                                             "state_scale = 2147483647\noutput_scale = 1\n"
                                             "overflow = \"saturate\"\nrounding = \"nearest\"\n"
                                             "[sensors]\nrange = [8, 0.5, 2e3]\n"
                                             "[actuator]\nrange = 500.0\nreference_gain = 0\n"
                                             "[plant]\nD = [[1.5], [0.0], [-2]]\n",
                                         "k.toml");
    EXPECT_EQ(study::shared_state_scale(d.controller), INT32_MAX);
    EXPECT_EQ(study::shared_output_scale(d.controller), 1);
    EXPECT_EQ(d.overflow, Overflow::saturate);
    EXPECT_EQ(d.rounding, Rounding::nearest);
    EXPECT_EQ(d.sensor_range, (std::array<double, study::kMaxSensors>{8.0, 0.5, 2000.0}));
    EXPECT_EQ(d.drive_range[0], 500.0);
    EXPECT_EQ(d.reference_gain[0], 0.0);
    EXPECT_EQ(d.plant.d,
              (std::array<double, study::kMaxSensors * study::kMaxDrives>{1.5, 0.0, -2.0}));
    EXPECT_TRUE(same_bits(d.plant.a, study::program_plant_tables().a));
}

// A scale per row: each row's as given; a list whose rows agree is the one number (so the file
// writes back as one); a design of differing rows writes its lists and reads back the same.
TEST(DesignFile, EachScaleIsOneNumberOrOnePerRow) {
    const Design d = study::parse_design(
        kMinimal + "state_scale = [1, 98304, 2147483647, 5]\noutput_scale = [7]\n", "r.toml");
    EXPECT_EQ(d.controller.state_scale[0], 1);
    EXPECT_EQ(d.controller.state_scale[1], 98304);
    EXPECT_EQ(d.controller.state_scale[2], INT32_MAX);
    EXPECT_EQ(d.controller.state_scale[3], 5);
    EXPECT_EQ(study::row_scale(d.controller, 4), 7);
    EXPECT_FALSE(study::shared_state_scale(d.controller));
    EXPECT_EQ(study::shared_output_scale(d.controller), 7);
    EXPECT_EQ(study::state_scale_text(d.controller), "1,98304,2147483647,5");
    const std::string text = study::design_text(d, "rows");
    EXPECT_NE(text.find("state_scale = [1,98304,2147483647,5]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("output_scale = 7\n"), std::string::npos) << text;
    expect_same_design(study::parse_design(text, "back.toml"), d);
    // Each entry of A stands for its row's scale.
    const study::RealGains g = study::real_gains(d.controller);
    EXPECT_EQ(g.a[5], (1 / 32768.0) * (98304 / 32768.0));
    EXPECT_EQ(g.a[15], (1 / 32768.0) * (5 / 32768.0));
    const Design same =
        study::parse_design(kMinimal + "state_scale = [9, 9, 9, 9]\noutput_scale = 3\n", "s.toml");
    Design one = study::parse_design(kMinimal + "state_scale = 9\noutput_scale = 3\n", "o.toml");
    EXPECT_EQ(same.controller, one.controller);
    EXPECT_EQ(study::design_text(same, "x"), study::design_text(one, "x"));
}

// Bad input: one line naming the file, the line, the key and the reason.
TEST(DesignFile, BadFilesAreRefusedWithFileLineKeyAndReason) {
    struct Case {
        std::string text;
        std::string message;
    };
    const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        {"[controller\n", "bad.toml:1: syntax error: "},
        {kMinimal + "x = \n", "bad.toml:6: syntax error: "},
        {"", "bad.toml:1: controller: missing table"},
        {"[sensors]\n", "bad.toml:1: controller: missing table"},
        {"controller = 3\n", "bad.toml:1: controller: not a table"},
        {replaced(kMinimal, "D = [[5, 6, 7]]\n", ""), "bad.toml:1: controller.D: missing table"},
        {replaced(kMinimal, "[0, 0, 0, 1]]", "]"),
         "bad.toml:2: controller.A: is 3 x 4, expected 3 x 3 (A is square)"},
        {replaced(kMinimal, "[[5, 6, 7]]", "[5, 6, 7]"),
         "bad.toml:5: controller.D: expected an array of rows, but entry 0 is no row"},
        {replaced(kMinimal, "[[5, 6, 7]]", "[[5, 6, 7], 8]"),
         "bad.toml:5: controller.D: expected an array of rows, but entry 1 is no row"},
        {replaced(kMinimal, "[0, 0, 1], [0, 0, 0]]", "[0, 0, 1], 0]"),
         "bad.toml:3: controller.B: expected an array of rows, but entry 3 is no row"},
        {replaced(kMinimal, "[[1, 2, 3, 4]]", "[[1, 2, 3]]"),
         "bad.toml:4: controller.C: is 1 x 3, expected 1 x 4 (the plant's 1 drive; controller.A "
         "has 4 "
         "rows)"},
        {replaced(kMinimal, "[0, 0, 1], [0, 0, 0]]", "[0, 0, 1], [0, 0, 32768]]"),
         "bad.toml:3: controller.B[3][2]: 32768 is outside int16 (-32768..32767)"},
        {replaced(kMinimal, "[[5, 6, 7]]", "[[5, -32769, 7]]"),
         "bad.toml:5: controller.D[0][1]: -32769 is outside int16 (-32768..32767)"},
        {replaced(kMinimal, "[[5, 6, 7]]", "[[5, 6.0, 7]]"),
         "bad.toml:5: controller.D[0][1]: not an integer count"},
        {kMinimal + "state_scale = 0\n",
         "bad.toml:6: controller.state_scale: 0 is outside 1..2147483647 (2^31 - 1)"},
        {kMinimal + "output_scale = 2147483648\n",
         "bad.toml:6: controller.output_scale: 2147483648 is outside 1..2147483647 (2^31 - 1)"},
        {kMinimal + "output_scale = 1.5\n", "bad.toml:6: controller.output_scale: not an integer"},
        {kMinimal + "state_scale = [1, 2, 3]\n",
         "bad.toml:6: controller.state_scale: expected 4 scales, one per state row, or one "
         "number, found 3"},
        {kMinimal + "output_scale = [1, 2]\n",
         "bad.toml:6: controller.output_scale: expected 1 scale, one per command row, or one "
         "number, found 2"},
        {kMinimal + "state_scale = [1, 2, 0, 4]\n",
         "bad.toml:6: controller.state_scale[2]: 0 is outside 1..2147483647 (2^31 - 1)"},
        {kMinimal + "output_scale = [2147483648]\n",
         "bad.toml:6: controller.output_scale[0]: 2147483648 is outside 1..2147483647 (2^31 - 1)"},
        {kMinimal + "state_scale = [1, 2, 3, 4.5]\n",
         "bad.toml:6: controller.state_scale[3]: not an integer"},
        {kMinimal + "overflow = \"clip\"\n",
         "bad.toml:6: controller.overflow: not one of \"wrap\", \"saturate\""},
        {kMinimal + "rounding = 1\n",
         "bad.toml:6: controller.rounding: not one of \"floor\", \"nearest\""},
        {kMinimal + "roundng = \"floor\"\n",
         "bad.toml:6: controller.roundng: unknown key (known: A, B, C, D, state_scale, "
         "output_scale, overflow, rounding, A_real, B_real, C_real, D_real, word_length, gains, "
         "state_range)"},
        {kMinimal + "[sensor]\n",
         "bad.toml:6: sensor: unknown key (known: sample_time, controller, sensors, actuator, "
         "plant, judge, disturbance)"},
        {kMinimal + "[sensors]\nranges = [1, 2, 3]\n",
         "bad.toml:7: sensors.ranges: unknown key (known: range, reference, noise, adc_bits)"},
        {kMinimal + "[sensors]\nrange = [4.0, 2.0]\n",
         "bad.toml:7: sensors.range: expected 3 ranges (one per plant output), found 2"},
        {kMinimal + "[sensors]\nrange = [4.0, 0.0, 1000.0]\n",
         "bad.toml:7: sensors.range[1]: not positive"},
        {kMinimal + "[sensors]\nrange = [4.0, 2.0, inf]\n",
         "bad.toml:7: sensors.range[2]: not finite"},
        {kMinimal + "[sensors]\nrange = [\"4\", 2.0, 1.0]\n",
         "bad.toml:7: sensors.range[0]: not a number"},
        {kMinimal + "[actuator]\nrange = -1000.0\n", "bad.toml:7: actuator.range: not positive"},
        {kMinimal + "[actuator]\nrange = nan\n", "bad.toml:7: actuator.range: not finite"},
        {kMinimal + "[actuator]\nreference_gain = -inf\n",
         "bad.toml:7: actuator.reference_gain: not finite"},
        {kMinimal + "[actuator]\ngain = 1.0\n",
         "bad.toml:7: actuator.gain: unknown key (known: range, reference_gain, delay)"},
        // The effects.
        {kMinimal + "[sensors]\nnoise = [0.1, -0.01, 0.0]\n",
         "bad.toml:7: sensors.noise[1]: negative (a deviation is >= 0)"},
        {kMinimal + "[sensors]\nnoise = 0.1\n",
         "bad.toml:7: sensors.noise: expected 3 deviations (one per plant output), found no "
         "array"},
        {kMinimal + "[sensors]\nadc_bits = [12, 17, 16]\n",
         "bad.toml:7: sensors.adc_bits[1]: 17 is outside 1..16"},
        {kMinimal + "[sensors]\nadc_bits = 0\n",
         "bad.toml:7: sensors.adc_bits: 0 is outside 1..16"},
        {kMinimal + "[sensors]\nadc_bits = 12.0\n", "bad.toml:7: sensors.adc_bits: not an integer"},
        {kMinimal + "[actuator]\ndelay = -0.5\n",
         "bad.toml:7: actuator.delay: -0.5 is outside 0..1000 samples"},
        {kMinimal + "[actuator]\ndelay = 1001\n",
         "bad.toml:7: actuator.delay: 1001.0 is outside 0..1000 samples"},
        {kMinimal + "[actuator]\ndelay = 0.5\n",
         "bad.toml:7: actuator.delay: a fraction of a sample needs a continuous plant "
         "(plant.continuous = true): a discrete plant's sample cannot be split"},
        {kMinimal + "[disturbance]\nsize = 1.0\n",
         "bad.toml:6: disturbance.kind: missing (\"step\", \"pulse\" or \"noise\")"},
        {kMinimal + "[disturbance]\nkind = \"ramp\"\nsize = 1.0\n",
         "bad.toml:7: disturbance.kind: not one of \"step\", \"pulse\", \"noise\""},
        {kMinimal + "[disturbance]\nkind = \"step\"\n",
         "bad.toml:6: disturbance.size: missing: the force per drive"},
        {kMinimal + "[disturbance]\nkind = \"noise\"\nsize = -1.0\n",
         "bad.toml:8: disturbance.size: negative (noise's size is its deviation, >= 0)"},
        {kMinimal + "[disturbance]\nkind = \"pulse\"\nsize = 1.0\n",
         "bad.toml:6: disturbance.width: missing: a pulse's length in seconds"},
        {kMinimal + "[disturbance]\nkind = \"step\"\nsize = 1.0\nwidth = 0.5\n",
         "bad.toml:9: disturbance.width: only a pulse has a width"},
        {kMinimal + "[disturbance]\nkind = \"step\"\nsize = 1.0\nat = -1\n",
         "bad.toml:9: disturbance.at: negative (seconds from step 0)"},
        {kMinimal + "[disturbance]\nkind = \"step\"\nsize = 1.0\nwhen = 1\n",
         "bad.toml:9: disturbance.when: unknown key (known: kind, size, at, width)"},
        {kMinimal + "[plant]\nB = [[0.0], [0.0], [nan], [0.0]]\n",
         "bad.toml:7: plant.B[2][0]: not finite"},
        {kMinimal + "[plant]\nC = [[1.0, 0.0, 0.0, 0.0]]\n",
         "bad.toml:6: plant.A: missing: a plant not of the program's shape (4 states, 1 drive, 1 "
         "output) gives all of A, B, C and D"},
        {kMinimal + "[plant]\nE = 1\n",
         "bad.toml:7: plant.E: unknown key (known: A, B, C, D, continuous, initial, states, "
         "inputs, outputs)"},
        {kMinimal + "A_real = [[1.0]]\n",
         "bad.toml:6: controller.A_real: counts and real gains both given: give one or the "
         "other"},
        // Counts of 8-bit words are multiples of 256: the minimal design's A has a 1.
        {replaced(kMinimal, "A = ", "word_length = 8\nA = "),
         "bad.toml:2: controller.word_length: 8 bits, but controller.A has 1, not a multiple of "
         "256"},
        {replaced(kMinimal, "A = ", "gains = \"physical\"\nA = "),
         "bad.toml:2: controller.gains: counts and real gains both given: give one or the other"},
        {"[controller]\nA_real = [[1.0, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]\n",
         "bad.toml:1: controller.B_real: missing table"},
    };
    for (const Case& c : cases) {
        try {
            static_cast<void>(study::parse_design(c.text, "bad.toml"));
            ADD_FAILURE() << "accepted:\n" << c.text;
        } catch (const DesignError& e) {
            const std::string what = e.what();
            if (c.message.ends_with(": ")) {
                EXPECT_TRUE(what.starts_with(c.message)) << what;
            } else {
                EXPECT_EQ(what, c.message) << c.text;
            }
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
    try {
        static_cast<void>(study::read_design(DESIGNS_DIR "/no-such-design.toml"));
        ADD_FAILURE() << "read a file that does not exist";
    } catch (const DesignError& e) {
        EXPECT_EQ(std::string(e.what()),
                  DESIGNS_DIR "/no-such-design.toml: cannot read: No such file or directory");
    }
}

// Only a regular file of at most kDesignFileLimit bytes is read: a folder, a device or a FIFO
// with no writer is refused at once (none blocks or reads without end), and so is a file one
// byte past the limit, while one at the limit is read.
// A design of another shape: two states, one drive, two outputs, one controller state, in the
// plant's units; its sizes, names, sensors, actuator and judge as the file gives them, and the
// defaults of such a shape where it gives none.
const std::string kTwoState =
    "sample_time = 0.001\n"                // 1
    "[plant]\n"                            // 2
    "A = [[0.9, 0.01], [0.0, 0.95]]\n"     // 3
    "B = [[0.0], [0.05]]\n"                // 4
    "C = [[1.0, 0.0], [0.0, 1.0]]\n"       // 5
    "D = [[0.0], [0.0]]\n"                 // 6
    "states = [\"current\", \"speed\"]\n"  // 7
    "outputs = [\"i\", \"w\"]\n"           // 8
    "initial = [0.5, -1]\n"                // 9
    "[sensors]\n"                          // 10
    "range = [10.0, 200.0]\n"              // 11
    "reference = [0.0, 1.0]\n"             // 12
    "[actuator]\n"                         // 13
    "range = 24.0\n"                       // 14
    "[controller]\n"                       // 15
    "gains = \"physical\"\n"               // 16
    "state_range = [4.0]\n"                // 17
    "A_real = [[1.0]]\n"                   // 18
    "B_real = [[0.0, 0.001]]\n"            // 19
    "C_real = [[-2.0]]\n"                  // 20
    "D_real = [[-0.5, -0.05]]\n";          // 21

TEST(DesignFile, ADesignOfAnyShape) {
    const Design d = study::parse_design(kTwoState, "two.toml");
    EXPECT_EQ(d.shape(), (study::Shape{2, 1, 2, 1}));
    EXPECT_FALSE(study::has_program_shape(d));
    EXPECT_EQ(d.sample_time, 0.001);
    EXPECT_EQ(d.state_names, (std::vector<std::string>{"current", "speed"}));
    EXPECT_EQ(d.input_names, (std::vector<std::string>{"u0"}));
    EXPECT_EQ(d.output_names, (std::vector<std::string>{"i", "w"}));
    EXPECT_EQ(d.initial[0], 0.5);
    EXPECT_EQ(d.initial[1], -1.0);
    EXPECT_EQ(d.plant.a[1], 0.01);  // row-major, packed at n = 2
    EXPECT_EQ(d.plant.b[1], 0.05);
    EXPECT_EQ(d.sensor_reference[1], 1.0);
    EXPECT_EQ(d.drive_range[0], 24.0);
    EXPECT_EQ(d.reference_gain[0], 0.0);  // another shape's default
    // The judge by default: the weighted output against its reference, within 2% of its range;
    // every output bounded at ten ranges.
    ASSERT_EQ(d.judged.size(), 1U);
    EXPECT_EQ(d.judged[0].output, 1U);
    EXPECT_TRUE(d.judged[0].target_is_reference);
    EXPECT_EQ(d.judged[0].tolerance, 4.0);
    EXPECT_EQ(d.bound[0], 100.0);
    EXPECT_EQ(d.bound[1], 2000.0);
    // Physical gains, each times its column's full scale over its row's, then quantized:
    // A 1 x 4 / 4, B (0 x 10, 0.001 x 200) / 4, C -2 x 4 / 24, D (-0.5 x 10, -0.05 x 200) / 24.
    ASSERT_TRUE(d.given_gains.has_value());
    const study::RealGains& g = *d.given_gains;
    EXPECT_EQ(g.a[0], 1.0);
    EXPECT_EQ(g.b[1], (0.001 * 200.0) / 4.0);
    EXPECT_EQ(g.c[0], (-2.0 * 4.0) / 24.0);
    EXPECT_EQ(g.d[0], (-0.5 * 10.0) / 24.0);
    EXPECT_EQ(g.d[1], (-0.05 * 200.0) / 24.0);
    EXPECT_EQ(d.controller.states, 1U);
    EXPECT_EQ(d.controller.inputs, 2U);
    EXPECT_EQ(d.controller.outputs, 1U);
    // Stable (|0.9|, |0.95| < 1): no unstable mode to watch.
    EXPECT_TRUE(d.modes.empty());
    // Written back and read again: the same design, its shape and names included.
    const Design back = study::parse_design(study::design_text(d, "again"), "back.toml");
    EXPECT_EQ(back.controller, d.controller);
    EXPECT_EQ(back.plant, d.plant);
    EXPECT_EQ(back.state_names, d.state_names);
    EXPECT_EQ(back.output_names, d.output_names);
    EXPECT_EQ(back.sample_time, d.sample_time);
    EXPECT_EQ(back.sensor_reference, d.sensor_reference);
    EXPECT_EQ(back.bound, d.bound);
    ASSERT_EQ(back.judged.size(), 1U);
    EXPECT_EQ(back.judged[0].tolerance, 4.0);
}

// Physical gains without state_range: each state's range is its worst-case bound in the plant's
// units, worked by hand: xc' = 0.5 xc + 0.001 w with |w| <= 200 gives 0.2 x (1 + 0.5 + ...) = 0.4;
// full scale then is exactly that bound, and the note says how the range was chosen.
TEST(DesignFile, PhysicalGainsWithoutRangesTakeTheWorstCaseBound) {
    std::string text = kTwoState;
    text.replace(text.find("state_range = [4.0]\n"), 20, "");
    text.replace(text.find("A_real = [[1.0]]"), 16, "A_real = [[0.5]]");
    const Design d = study::parse_design(text, "two.toml");
    EXPECT_TRUE(d.state_range_chosen);
    EXPECT_NEAR(d.state_range[0], 0.4, 1e-15);
    const study::FilterBounds f = study::filter_bounds(
        *d.given_gains, std::array<double, 2>{1.0, 1.0});  // full-scale gains: counts / 32768
    ASSERT_TRUE(f.bounded);
    EXPECT_NEAR(f.states[0], 1.0, 1e-15);
    const std::string note = study::quantization_note(d);
    EXPECT_NE(note.find("; state ranges chosen by the worst-case bound: " +
                        study::shortest(d.state_range[0])),
              std::string::npos)
        << note;
    // Given ranges are the file's, and say nothing of a choice.
    const Design given = study::parse_design(kTwoState, "two.toml");
    EXPECT_FALSE(given.state_range_chosen);
    EXPECT_EQ(study::quantization_note(given).find("worst-case"), std::string::npos);
}

// A continuous plant is held at the sample time: x' = -x + u at 0.5 s gives e^-0.5 and
// 1 - e^-0.5 (to the hold's accuracy; its bits are pinned against scipy elsewhere).
TEST(DesignFile, AContinuousPlantIsDiscretizedAtItsSampleTime) {
    std::string text = kTwoState;
    text.replace(0, text.find('\n'), "sample_time = 0.5");
    text.replace(text.find("A = [[0.9, 0.01], [0.0, 0.95]]"), 30, "A = [[-1.0, 0.0], [0.0, 0.5]]");
    text.replace(text.find("B = [[0.0], [0.05]]"), 19, "B = [[1.0], [0.0]]\ncontinuous = true");
    const Design d = study::parse_design(text, "c.toml");
    EXPECT_TRUE(d.continuous);
    EXPECT_NEAR(d.plant.a[0], std::exp(-0.5), 1e-15);
    EXPECT_NEAR(d.plant.b[0], 1.0 - std::exp(-0.5), 1e-15);
    // e^0.25 x 2 = 1.2840: unstable, watched by the judge.
    EXPECT_NEAR(d.plant.a[3], std::exp(0.25), 1e-15);
    ASSERT_EQ(d.modes.size(), 1U);
    EXPECT_NEAR(d.modes[0].magnitude, std::exp(0.25), 1e-14);
}

// Bad designs of any shape: sizes that do not agree (naming both keys), beyond the limits, names
// twice or unknown to the judge, a continuous plant without its sample time.
TEST(DesignFile, ADesignOfAnyShapeIsCheckedKeyByKey) {
    struct Case {
        std::string from;
        std::string to;
        std::string message;
    };
    const Case cases[] = {
        {"B = [[0.0], [0.05]]", "B = [[0.0], [0.05], [1.0]]",
         "two.toml:4: plant.B: is 3 x 1, expected 2 x 1 (plant.A has 2 rows)"},
        {"C = [[1.0, 0.0], [0.0, 1.0]]", "C = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]",
         "two.toml:5: plant.C: is 2 x 3, expected 2 x 2 (plant.A is 2 x 2)"},
        {"D = [[0.0], [0.0]]", "D = [[0.0, 1.0], [0.0, 1.0]]",
         "two.toml:6: plant.D: is 2 x 2, expected 2 x 1 (plant.C has 2 rows and plant.B 1 "
         "columns)"},
        {"B_real = [[0.0, 0.001]]", "B_real = [[0.0, 0.001, 1.0]]",
         "two.toml:19: controller.B_real: is 1 x 3, expected 1 x 2 (controller.A_real has 1 "
         "rows; the plant's 2 outputs)"},
        {"D_real = [[-0.5, -0.05]]", "D_real = [[-0.5, -0.05], [0.0, 0.0]]",
         "two.toml:21: controller.D_real: is 2 x 2, expected 1 x 2 (the plant's 1 drive; the "
         "plant's 2 outputs)"},
        {"B = [[0.0], [0.05]]", "B = [[0, 0, 0, 0, 0], [0, 0, 0, 0, 0]]",
         "two.toml:4: plant.B: gives 5 drives: 1 to 4 are taken"},
        {"states = [\"current\", \"speed\"]", "states = [\"current\", \"current\"]",
         "two.toml:7: plant.states[1]: \"current\" is used twice (also plant.states[0])"},
        {"states = [\"current\", \"speed\"]", "states = [\"current\"]",
         "two.toml:7: plant.states: expected 2 names, found 1"},
        {"outputs = [\"i\", \"w\"]", "outputs = [\"i\", \"W\"]",
         "two.toml:8: plant.outputs[1]: not a name: a lower-case letter, then letters, digits "
         "or _"},
        {"initial = [0.5, -1]", "initial = [0.5, nan]", "two.toml:9: plant.initial[1]: not finite"},
        {"range = [10.0, 200.0]", "range = [10.0]",
         "two.toml:11: sensors.range: expected 2 ranges (one per plant output), found 1"},
        {"[sensors]\nrange = [10.0, 200.0]\n", "[sensors]\n",
         "two.toml:10: sensors.range: missing: a plant not of the program's shape gives each "
         "output's range"},
        // An integrator's powers never die out: no worst-case bound to choose its range by.
        {"state_range = [4.0]\n", "",
         "two.toml:16: controller.state_range: missing, and the controller's A has no "
         "worst-case bound to choose each state's range by (its powers do not die out)"},
        {"state_range = [4.0]\nA_real = [[1.0]]\nB_real = [[0.0, 0.001]]",
         "A_real = "
         "[[0.5]]\nB_real = [[0.0, 0.0]]",
         "two.toml:16: controller.state_range: missing, and controller state 0 is never moved "
         "by the sensors: no worst-case bound to choose its range by"},
        {"range = 24.0", "range = 24.0\n[judge]\ntarget = { v = 1.0 }",
         "two.toml:16: judge.target.v: no output of that name (outputs: i, w)"},
        {"range = 24.0", "range = 24.0\n[judge]\ntolerance = { i = 1.0 }",
         "two.toml:16: judge.tolerance.i: the output has no target in judge.target"},
        {"B = [[0.0], [0.05]]", "B = [[0.0], [0.05]]\ncontinuous = true",
         "two.toml:4: plant.continuous: a continuous plant needs the sample_time it is "
         "discretized at (top level)"},
    };
    for (const Case& c : cases) {
        std::string text = kTwoState;
        const auto at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        if (c.message.find("sample_time it is") != std::string::npos) {
            text.erase(0, text.find('\n') + 1);
        }
        try {
            static_cast<void>(study::parse_design(text, "two.toml"));
            ADD_FAILURE() << "accepted:\n" << text;
        } catch (const DesignError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << text;
        }
    }
}

TEST(DesignFile, OnlyRegularFilesWithinTheLimitAreRead) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "design-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const std::string fifo = (dir / "fifo.toml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string program = study::design_text(study::program_design(), "the program");
    // A comment line pads the program's design to a size.
    const auto padded = [&](const std::string& name, long long size) {
        std::string path = (dir / name).string();
        std::string text = program + "#";
        text.append(static_cast<std::size_t>(size) - text.size() - 1, 'x');
        text += "\n";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    const std::string at_limit = padded("at.toml", study::kDesignFileLimit);
    const std::string past_limit = padded("past.toml", study::kDesignFileLimit + 1);
    ASSERT_EQ(fs::file_size(past_limit), study::kDesignFileLimit + 1);
    expect_same_design(study::read_design(at_limit), study::program_design());
    const std::string folder = dir.string();
    const std::pair<std::string, std::string> refused[] = {
        {folder, folder + ": cannot read: a directory, not a regular file"},
        {fifo, fifo + ": cannot read: a FIFO, not a regular file"},
        {"/dev/zero", "/dev/zero: cannot read: a device, not a regular file"},
        {past_limit, past_limit + ": cannot read: larger than 1048576 bytes (1 MiB), the most a "
                                  "design file may be"},
    };
    // A read that blocks on the FIFO ends the test by SIGALRM rather than hanging it.
    ::alarm(30);
    for (const auto& [path, message] : refused) {
        try {
            static_cast<void>(study::read_design(path));
            ADD_FAILURE() << "read " << path;
        } catch (const DesignError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    ::alarm(0);
    fs::remove_all(dir);
}

// The real gains as a file's A_real..D_real, to 17 digits.
std::string real_gain_text(const study::RealGains& g, int word_length) {
    std::string text = "[controller]\nword_length = " + std::to_string(word_length) + "\n";
    const auto matrix = [&](const char* key, const auto& m, std::size_t cols) {
        text += std::string(key) + " = [";
        const std::size_t rows = cols == 4 && std::string(key) == "A_real" ? 4
                                 : std::string(key) == "B_real"            ? 4
                                                                           : 1;
        for (std::size_t i = 0; i < rows * cols; ++i) {
            char v[40];
            std::snprintf(v, sizeof v, "%.17g", m[i]);
            text += (i % cols == 0 ? (i == 0 ? "[" : "], [") : ", ") + std::string(v);
        }
        text += "]]\n";
    };
    matrix("A_real", g.a, 4);
    matrix("B_real", g.b, 3);
    matrix("C_real", g.c, 4);
    matrix("D_real", g.d, 3);
    return text;
}

// Real gains are quantized with each row's largest gain at the full range of its words
// (quantize), every gain within half a word of its value; the reader raises the scale of a row
// whose sum could then leave int32, and of no other (tables the kernel takes); the note says so.
TEST(DesignFile, RealGainsAreQuantizedToTheFullRange) {
    const study::RealGains program = study::real_gains(study::program_controller_tables());
    for (const int bits : {16, 8, 2}) {
        const Design d = study::parse_design(real_gain_text(program, bits), "real.toml");
        ASSERT_TRUE(d.given_gains.has_value());
        const study::ControllerTables full = study::quantize(program, bits).tables;
        const double step = std::ldexp(1.0, 16 - bits);
        const double words = std::ldexp(1.0, bits - 1) - 1.0;
        for (const study::ControllerTables* t : {&full, &d.controller}) {
            for (std::size_t i = 0; i < 5; ++i) {
                const auto entries = study::row_entries(*t, i);
                const auto gains = study::row_gains(program, i);
                const double scale = study::row_scale(*t, i);
                for (std::size_t j = 0; j < entries.size(); ++j) {
                    EXPECT_EQ(std::fmod(entries[j], step), 0.0) << bits;
                    EXPECT_LE(std::fabs(entries[j]), step * words) << bits;
                    const double value = entries[j] * scale / 1073741824.0;
                    EXPECT_LE(std::fabs(value - gains[j]), 0.5 * step * scale / 1073741824.0)
                        << bits;
                }
            }
        }
        // The largest gain of each row lands on the largest word, or the one below it when the
        // scale's rounding up to an integer takes it under half a word below.
        for (std::size_t i = 0; i < 5; ++i) {
            q15 most = 0;
            for (const q15 e : study::row_entries(full, i)) {
                most = std::max<q15>(most, static_cast<q15>(std::abs(e)));
            }
            EXPECT_GE(most, step * (words - 1)) << bits << " row " << i;
            // The reader's row: the same where its sum fits int32, else on a larger scale that
            // keeps it within.
            EXPECT_LE(study::largest_row_sum(d.controller, i), INT32_MAX) << bits << " row " << i;
            if (study::largest_row_sum(full, i) <= INT32_MAX) {
                EXPECT_EQ(study::row_scale(d.controller, i), study::row_scale(full, i)) << i;
            } else {
                EXPECT_GT(study::row_scale(d.controller, i), study::row_scale(full, i)) << i;
            }
        }
        EXPECT_LT(d.controller.b[8], 0);
        const std::string note = study::quantization_note(d);
        EXPECT_NE(note.find(std::to_string(bits) + "-bit"), std::string::npos) << note;
        EXPECT_NE(note.find("state scales " + study::state_scale_text(d.controller)),
                  std::string::npos)
            << note;
    }
    // At 16 bits each row's scale is its own: ceil(m x 2^30 / 32767) for its largest |gain| m,
    // the program's row entry of largest size times the program's scale. Row 0's largest is
    // B[0][0] (9284), far below row 2's B[2][2] (-16311), so row 0 keeps more bits than one
    // scale for every state row would give it.
    const study::ControllerTables full16 = study::quantize(program, 16).tables;
    const auto scale_for = [](double entry, double scale) {
        return static_cast<std::int32_t>(std::ceil(entry / 32768 * scale * 32768 / 32767));
    };
    const std::array<double, 5> largest_entry{9284, 6365, 16311, 12988, 9145};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(study::row_scale(full16, i), scale_for(largest_entry[i], i < 4 ? 122955 : 153480))
            << i;
    }
    EXPECT_FALSE(study::shared_state_scale(full16));
    EXPECT_GT(std::abs(full16.b[0]), 32767 * 9284 / 16311);
}

TEST(Quantize, ZeroGainsAndGainsTooLargeForAScale) {
    const study::Quantized zero = study::quantize(study::RealGains{}, 16);
    ASSERT_TRUE(zero.fits);
    EXPECT_EQ(study::shared_state_scale(zero.tables), 1);
    EXPECT_EQ(study::shared_output_scale(zero.tables), 1);
    EXPECT_EQ(zero.tables, (study::ControllerTables{}));
    study::RealGains huge;
    huge.d[1] = 1e5;  // needs a scale of about 2^31 x 1.5
    const study::Quantized q = study::quantize(huge, 16);
    EXPECT_FALSE(q.fits);
    EXPECT_EQ(q.why, "output row's largest gain needs a scale beyond 2^31 - 1");
    EXPECT_THROW(static_cast<void>(study::parse_design(
                     "[controller]\nA_real = [[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0], "
                     "[0, 0, 0, 0]]\nB_real = [[0, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0]]\n"
                     "C_real = [[0, 0, 0, 0]]\nD_real = [[0, 1e5, 0]]\n",
                     "huge.toml")),
                 DesignError);
}

// What the tool writes reads back as the same design: counts and scales, never real gains.
TEST(DesignFile, WrittenDesignsReadBackBitForBit) {
    const std::string program = study::design_text(study::program_design(), "the program");
    EXPECT_TRUE(program.starts_with("# the program\n\n[controller]\n")) << program;
    expect_same_design(study::parse_design(program, "w.toml"), study::program_design());

    Design other = study::parse_design(
        real_gain_text(study::real_gains(study::program_controller_tables()), 11), "r.toml");
    other.sensor_range = {0.1, 1e-300, 3.0e300};
    other.plant.a[5] = -0.0;
    other.plant.c[11] = 5e-324;
    other.overflow = Overflow::saturate;
    const std::string text = study::design_text(other, "line one\n\nline three");
    EXPECT_EQ(text.find("_real"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("# line one\n#\n# line three\n")) << text;
    const Design back = study::parse_design(text, "w.toml");
    expect_same_design(back, other);
    EXPECT_FALSE(back.given_gains.has_value());

    // The program's shape with a start, names and judge of its own keeps them (a file of that
    // shape reads the program's where it gives none).
    Design own = study::program_design();
    own.initial[0] = 0.1;
    own.state_names[3] = "speed";
    own.output_names[2] = "force";
    own.judged = {{1, true, 0.0, 0.2}};
    own.bound[0] = 3.0;
    const Design again = study::parse_design(study::design_text(own, "own"), "o.toml");
    expect_same_design(again, own);
    EXPECT_EQ(again.initial, own.initial);
    EXPECT_EQ(again.state_names, own.state_names);
    EXPECT_EQ(again.output_names, own.output_names);
    ASSERT_EQ(again.judged.size(), 1U);
    EXPECT_EQ(again.judged[0].output, 1U);
    EXPECT_TRUE(again.judged[0].target_is_reference);
    EXPECT_EQ(again.judged[0].tolerance, 0.2);
    EXPECT_EQ(again.bound, own.bound);
}

// Everything a design holds beyond expect_same_design's tables, bit for bit: the plant's model,
// time, start, names, judge and effects (the split sample's holds included).
void expect_same_whole_design(const Design& a, const Design& b) {
    expect_same_design(a, b);
    EXPECT_EQ(a.plant.states, b.plant.states);
    EXPECT_EQ(a.plant.inputs, b.plant.inputs);
    EXPECT_EQ(a.plant.outputs, b.plant.outputs);
    ASSERT_EQ(a.cart_pole.has_value(), b.cart_pole.has_value());
    if (a.cart_pole) {
        const study::CartPole& x = *a.cart_pole;
        const study::CartPole& y = *b.cart_pole;
        EXPECT_TRUE(same_bits(std::array{x.cart_mass, x.pole_mass, x.pole_length, x.pole_inertia,
                                         x.gravity, x.cart_friction, x.pivot_friction},
                              std::array{y.cart_mass, y.pole_mass, y.pole_length, y.pole_inertia,
                                         y.gravity, y.cart_friction, y.pivot_friction}));
        EXPECT_EQ(x.substeps, y.substeps);
    }
    EXPECT_TRUE(same_bits(std::array{a.sample_time}, std::array{b.sample_time}));
    EXPECT_TRUE(same_bits(a.initial, b.initial));
    EXPECT_TRUE(same_bits(a.sensor_reference, b.sensor_reference));
    EXPECT_EQ(a.state_names, b.state_names);
    EXPECT_EQ(a.input_names, b.input_names);
    EXPECT_EQ(a.output_names, b.output_names);
    ASSERT_EQ(a.judged.size(), b.judged.size());
    for (std::size_t i = 0; i < a.judged.size(); ++i) {
        EXPECT_EQ(a.judged[i].output, b.judged[i].output);
        EXPECT_EQ(a.judged[i].target_is_reference, b.judged[i].target_is_reference);
        EXPECT_TRUE(same_bits(std::array{a.judged[i].target, a.judged[i].tolerance},
                              std::array{b.judged[i].target, b.judged[i].tolerance}));
    }
    EXPECT_TRUE(same_bits(a.bound, b.bound));
    const study::Effects& f = a.effects;
    const study::Effects& g = b.effects;
    EXPECT_TRUE(same_bits(f.sensor_noise, g.sensor_noise));
    EXPECT_EQ(f.adc_bits, g.adc_bits);
    EXPECT_TRUE(same_bits(std::array{f.delay, f.disturbance_at, f.disturbance_width},
                          std::array{g.delay, g.disturbance_at, g.disturbance_width}));
    EXPECT_EQ(f.first_substeps, g.first_substeps);
    for (const auto& [x, y] :
         {std::pair{&f.first_part, &g.first_part}, std::pair{&f.rest_part, &g.rest_part}}) {
        EXPECT_TRUE(same_bits(x->a, y->a));
        EXPECT_TRUE(same_bits(x->b, y->b));
    }
    EXPECT_EQ(f.disturbance, g.disturbance);
    EXPECT_TRUE(same_bits(f.disturbance_size, g.disturbance_size));
    ASSERT_EQ(a.modes.size(), b.modes.size());
    for (std::size_t i = 0; i < a.modes.size(); ++i) {
        EXPECT_TRUE(same_bits(std::array{a.modes[i].magnitude, a.modes[i].lambda_re},
                              std::array{b.modes[i].magnitude, b.modes[i].lambda_re}));
    }
}

// The example cart-pole with its [plant] keys replaced by `plant` (which must restate model and
// the masses and length) and `extra` tables added after it.
std::string cart_pole_text(const std::string& plant, const std::string& extra) {
    std::ifstream in(DESIGNS_DIR "/cart_pole.toml");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t from = text.find("[plant]\n");
    const std::size_t to = text.find("\n[sensors]", from);
    text.replace(from, to - from, "[plant]\n" + plant);
    text.replace(text.find("reference = [0.0, 1.0]\n"), 23, "reference = [0.0, 1.0, 0.5]");
    text.replace(text.find("range = [1.0, 2.0]"), 18, "range = [1.0, 2.0, 20.0]");
    text.replace(text.find("D_real = [[96.9194, -64.5174]]"), 30,
                 "D_real = [[96.9194, -64.5174, 0.0]]");
    const std::size_t b = text.find("B_real = [");
    text.replace(b, text.find(",\n]\n", b) + 4 - b,
                 "B_real = [[0.792537, -0.51388, 0.0], [-0.127087, 0.160576, 0.0], "
                 "[24.9362, -17.719, 0.0], [-4.26211, 3.30116, 0.0]]\n");
    return text + extra;
}

// A cart-pole is written as the model with every parameter, and every effect that is on: the
// file reads back as the same nonlinear loop, not its linearization.
TEST(DesignFile, WrittenCartPolesAndEffectsReadBackBitForBit) {
    const std::string plant =
        "model = \"cart-pole\"\ncart_mass = 0.3251\npole_mass = 0.0749\npole_length = 0.1331\n"
        "pole_inertia = 0.000442225\ngravity = 9.80665\ncart_friction = 0.1\n"
        "pivot_friction = 3e-5\nsubsteps = 20\noutputs = [\"angle\", \"position\", \"drive\"]\n"
        "initial = [0.05, -0.1, 0.01, 0.2]\n";
    const std::string effects =
        "\n[disturbance]\nkind = \"pulse\"\nsize = 0.3\nat = 0.25\nwidth = 0.04\n";
    std::string text = cart_pole_text(plant, effects);
    text.replace(text.find("reference = [0.0, 1.0, 0.5]"), 27,
                 "reference = [0.0, 1.0, 0.5]\nnoise = [0.002, 0.001, 0.0]\n"
                 "adc_bits = [12, 14, 16]");
    text.replace(text.find("reference_gain = 0.0"), 20, "reference_gain = 0.0\ndelay = 2.25");
    const Design given = study::parse_design(text, "given.toml");
    ASSERT_TRUE(given.cart_pole);
    ASSERT_TRUE(given.effects.sensor_noise_on() && given.effects.adc_on() &&
                given.effects.delay_on() && given.effects.disturbance_on());
    EXPECT_EQ(given.effects.first_substeps, 5);  // a quarter of 20 substeps
    const std::string written = study::design_text(given, "kept");
    EXPECT_NE(written.find("model = \"cart-pole\"\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("continuous"), std::string::npos) << written;
    const Design back = study::parse_design(written, "back.toml");
    expect_same_whole_design(back, given);
    // Written again, the same bytes.
    EXPECT_EQ(study::design_text(back, "kept"), written);

    // The defaults and the other kinds of disturbance: a step on the example's plant, noise on a
    // discrete linear plant with a whole delay.
    const Design example = study::read_design(DESIGNS_DIR "/cart_pole.toml");
    expect_same_whole_design(study::parse_design(study::design_text(example, "e"), "e.toml"),
                             example);
    Design stepped = example;
    stepped.effects.disturbance = study::DisturbanceKind::step;
    stepped.effects.disturbance_size[0] = -1.5;
    stepped.effects.disturbance_at = 0.0;
    expect_same_whole_design(study::parse_design(study::design_text(stepped, "s"), "s.toml"),
                             stepped);
    Design noisy = study::program_design();
    noisy.effects.delay = 3.0;
    noisy.effects.disturbance = study::DisturbanceKind::noise;
    noisy.effects.disturbance_size[0] = 0.25;
    noisy.effects.disturbance_at = 1.5;
    noisy.effects.adc_bits[1] = 9;
    const std::string noisy_text = study::design_text(noisy, "n");
    EXPECT_NE(noisy_text.find("delay = 3.0\n"), std::string::npos) << noisy_text;
    expect_same_whole_design(study::parse_design(noisy_text, "n.toml"), noisy);
}

// A delay's fraction splits the sample, so a linear plant so delayed is written in continuous
// time: a continuous plant as it was given, and a cart-pole's linearization as its Jacobian, both
// held over the same sample to the same discrete tables and splits.
TEST(DesignFile, AFractionalDelayIsWrittenInContinuousTime) {
    const std::string text =
        "sample_time = 0.02\n[controller]\nA = [[100]]\nB = [[200]]\nC = [[-300]]\nD = [[-400]]\n"
        "state_scale = 32768\noutput_scale = 32768\n"
        "[sensors]\nrange = [2.0]\n[actuator]\nrange = 5.0\ndelay = 1.25\n"
        "[plant]\nA = [[0.5, 1.0], [-2.0, 0.1]]\nB = [[0.0], [1.0]]\nC = [[1.0, 0.0]]\n"
        "D = [[0.0]]\ncontinuous = true\n";
    const Design given = study::parse_design(text, "c.toml");
    ASSERT_TRUE(given.continuous);
    const std::string written = study::design_text(given, "split");
    EXPECT_NE(written.find("continuous = true\n"), std::string::npos) << written;
    EXPECT_NE(written.find("sample_time = "), std::string::npos) << written;
    const Design back = study::parse_design(written, "back.toml");
    expect_same_whole_design(back, given);
    // Without the fraction, the discrete tables as before.
    Design whole = given;
    whole.effects.delay = 1.0;
    const std::string discrete = study::design_text(whole, "whole");
    EXPECT_EQ(discrete.find("continuous"), std::string::npos) << discrete;
    EXPECT_TRUE(same_bits(study::parse_design(discrete, "w.toml").plant.a, given.plant.a));

    // The linearized cart-pole with a tenth of a sample's delay.
    std::string pole = cart_pole_text(
        "model = \"cart-pole\"\ncart_mass = 0.325\npole_mass = 0.075\npole_length = 0.133\n", "");
    pole.replace(pole.find("reference_gain = 0.0"), 20, "reference_gain = 0.0\ndelay = 0.1");
    const Design nonlinear = study::parse_design(pole, "p.toml");
    ASSERT_EQ(nonlinear.effects.first_substeps, 1);
    const std::string linear_text =
        study::design_text(nonlinear, "linear", study::PlantForm::linearized);
    EXPECT_NE(linear_text.find("continuous = true\n"), std::string::npos) << linear_text;
    const Design linear = study::parse_design(linear_text, "l.toml");
    EXPECT_FALSE(linear.cart_pole);
    EXPECT_TRUE(same_bits(linear.plant.a, nonlinear.plant.a));
    EXPECT_TRUE(same_bits(linear.plant.b, nonlinear.plant.b));
    EXPECT_EQ(linear.effects.delay, 0.1);
    EXPECT_EQ(linear.controller, nonlinear.controller);
    // Its split: the holds of the Jacobian over a tenth and the rest of the sample, whose
    // product of transitions is the whole sample's (to rounding).
    const auto& f = linear.effects.first_part.a;
    const auto& r = linear.effects.rest_part.a;
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            double x = 0.0;
            for (std::size_t k = 0; k < 4; ++k) {
                x += r[4 * i + k] * f[4 * k + j];
            }
            EXPECT_NEAR(x, linear.plant.a[4 * i + j], 1e-12) << i << "," << j;
        }
    }
}

TEST(Design, RowSumBoundsAsTheKernelsStaticAssert) {
    const study::ControllerTables& program = study::program_controller_tables();
    EXPECT_EQ(study::row_that_may_overflow(program), -1);
    // Row 2: (5025 + 7140 + 4291 + 16311) x 32768.
    EXPECT_EQ(study::largest_row_sum(program, 2), std::int64_t{32767} * 32768);
    study::ControllerTables t = program;
    t.b[3] = t.b[4] = t.b[5] = -32768;  // row 1: 4811 + 1327 + 3 x 32768 > 2^16
    EXPECT_EQ(study::row_that_may_overflow(t), 1);
    EXPECT_EQ(study::row_name(study::program_controller_tables(), 1), "state row 1");
    t = program;
    t.d.fill(-32768);
    EXPECT_EQ(study::row_that_may_overflow(t), 4);
    EXPECT_EQ(study::row_name(study::program_controller_tables(), 4), "output row");
}

// The plant's unstable mode: the program's constants for the program's plant; for another with
// a decoupled angle subsystem, a left eigenvector and the growth per drive it implies.
TEST(Design, UnstableModeOfAPlant) {
    const study::UnstableMode program = study::unstable_mode(study::program_plant_tables());
    EXPECT_TRUE(program.present);
    EXPECT_EQ(program.angle_weight, study::kProgramUnstableMode.angle_weight);
    EXPECT_EQ(program.growth_per_drive, study::kProgramUnstableMode.growth_per_drive);
    // The program's plant computed afresh (one entry moved by an ulp): the same mode, scaled.
    study::PlantTables p = study::program_plant_tables();
    p.a[0] = std::nextafter(p.a[0], 2.0);
    const study::UnstableMode m = study::unstable_mode(p);
    ASSERT_TRUE(m.present);
    EXPECT_NEAR(m.rate_weight / m.angle_weight,
                study::kProgramUnstableMode.rate_weight / study::kProgramUnstableMode.angle_weight,
                1e-12);
    const double norm = study::kProgramUnstableMode.angle_weight / m.angle_weight;
    EXPECT_NEAR(m.growth_per_drive * norm, study::kProgramUnstableMode.growth_per_drive, 1e-12);
    // The cart acting on the angle: no such mode, no recovery test.
    p.a[1] = 0.5;
    EXPECT_FALSE(study::unstable_mode(p).present);
    // An angle subsystem with complex eigenvalues (an oscillation, no real mode): none either.
    p = study::program_plant_tables();
    p.a[8] = -0.9068671693;
    EXPECT_FALSE(study::unstable_mode(p).present);
}

}  // namespace
