// Runs pend_study in temporary folders: its files against the programs' own, its tables against
// figures computed here from the files it writes, and its handling of bad input.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program_test.h"

namespace {

using namespace program_test;

// Checks pend_study from the outside, as a separate process: a test starts it through study(), or
// through run() and start() where the target of standard output or a signal matters, then judges
// the exit status, the two streams and the files left in work_. Expected values often come from a
// second route to the same result, such as another program's file, the history that run writes, or
// the count log. Calls within one test share work_, so a file left by one call is there for the
// next, and the checks on the folder's names depend on what ran before them.
class PendStudy : public ProgramTest {
protected:
    Outcome study(std::vector<std::string> args) const {
        return run(PEND_STUDY_PATH, work_, false, std::move(args));
    }
};

// Needs the other two programs to run first: they leave pend.txt and pend_ideal.txt in work_ for
// the comparisons. Without --output, run writes pend_run.txt, so the three fixed names do not
// collide.
TEST_F(PendStudy, RunWithTheProgramsValuesWritesThePendTxtBytes) {
    ASSERT_EQ(run(PROGRAM_PATH, work_).status, 0);
    ASSERT_EQ(run(PEND_IDEAL_PATH, work_).status, 0);
    const Outcome fixed = study({"run"});
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(fixed.err, "");
    EXPECT_EQ(slurp(work_ / "pend_run.txt"), slurp(work_ / "pend.txt"));
    // Pins the size as well, since two empty files would also compare equal above.
    EXPECT_EQ(slurp(work_ / "pend.txt").size(), 2773U);
    const Outcome ideal = study({"run", "--controller", "ideal", "--output", "ideal.txt"});
    ASSERT_EQ(ideal.status, 0) << ideal.err;
    // The figures follow from the largest count against the int16 limit: 24177 / 32768 is 73.78%,
    // and log2(32768 / 24177) is 0.44 bits left before a wrap.
    EXPECT_EQ(slurp(work_ / "ideal.txt"), slurp(work_ / "pend_ideal.txt"));
    // The summary shows the count headroom the report gives for the program's run.
    EXPECT_NE(fixed.out.find("sensor angle               24177         73.78%      0.44 bits"),
              std::string::npos)
        << fixed.out;
}

// One output's smallest and largest value, either read from settle's table or gathered from a
// history. While gathering, it starts inverted (min above max) so that the first value replaces
// both ends.
struct Band {
    double min;
    double max;
};

// The three "min..max" bands on the settle line of `name`.
std::vector<Band> settle_bands(const std::string& table, const std::string& name) {
    // Finds the row by its first word and steps over the second, the verdict, to reach the bands.
    // The result has three entries only if the row was found and all three bands could be read, so
    // callers must check the size before indexing.
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string first;
        std::string settled;
        fields >> first >> settled;
        if (first != name) {
            continue;
        }
        std::vector<Band> bands;
        // The count is tested before the extraction, so reading stops after the third band and the
        // columns behind it are never parsed.
        for (std::string f; bands.size() < 3 && fields >> f;) {
            const std::size_t dots = f.find("..");
            // A band printed as "not finite" has no "..", so the whole row is given up and the
            // caller sees an empty vector rather than a partial one.
            if (dots == std::string::npos) {
                return {};
            }
            // Splits at the first double dot, which a single decimal point cannot match: in
            // "-0.006163..0.008457" it is at 9, giving -0.006163 from the first 9 characters and
            // 0.008457 from position 11 on.
            bands.push_back({std::stod(f.substr(0, dots)), std::stod(f.substr(dots + 2))});
        }
        return bands;
    }
    return {};
}

// settle's bands over the last tenth are those of the history `run` writes for the same run.
TEST_F(PendStudy, SettleReportsTheBandOfTheWrittenHistory) {
    constexpr int kSteps = 300;
    const Outcome settle = study({"settle", "--steps", std::to_string(kSteps)});
    ASSERT_EQ(settle.status, 0) << settle.err;
    // The first string of each entry is the row's name in settle's table; the rest are the options
    // that make run simulate the same variant. Name and options must be changed together.
    const std::vector<std::vector<std::string>> variants = {
        {"wrap/floor", "--overflow", "wrap", "--rounding", "floor"},
        {"wrap/nearest", "--overflow", "wrap", "--rounding", "nearest"},
        {"saturate/floor", "--overflow", "saturate", "--rounding", "floor"},
        {"saturate/nearest", "--overflow", "saturate", "--rounding", "nearest"},
        {"ideal", "--controller", "ideal"},
    };
    for (const auto& v : variants) {
        std::vector<std::string> args = {"run", "--steps", std::to_string(kSteps), "--output",
                                         "h.txt"};
        args.insert(args.end(), v.begin() + 1, v.end());
        ASSERT_EQ(study(args).status, 0) << v[0];
        const std::vector<std::string> lines = lines_ending_crlf(slurp(work_ / "h.txt"));
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSteps)) << v[0];
        // The inverted start lies beyond any value expected in a history, so min and max both come
        // from the lines read and not from an initial zero.
        std::vector<Band> expected(3, Band{1e300, -1e300});
        // With 300 steps this starts at 300 - 30 = 270 and covers the last 30 lines, 270 to 299.
        // The division is on integers, so a step count that is no multiple of ten would round the
        // tenth down.
        for (std::size_t k = kSteps - kSteps / 10; k < lines.size(); ++k) {
            std::istringstream in(lines[k]);
            // The time comes first on a line and has to be consumed before the three outputs, or
            // each band would be built from the column to its left.
            double t = 0.0;
            in >> t;
            for (Band& b : expected) {
                double y = 0.0;
                in >> y;
                b.min = std::min(b.min, y);
                b.max = std::max(b.max, y);
            }
        }
        const std::vector<Band> reported = settle_bands(settle.out, v[0]);
        ASSERT_EQ(reported.size(), 3U) << v[0] << "\n" << settle.out;
        for (std::size_t c = 0; c < 3; ++c) {
            // Both sides were parsed from printed decimals, so this holds only while settle prints
            // its bands with the digits the history has; rounding them more coarsely in the table
            // would fail here.
            EXPECT_DOUBLE_EQ(reported[c].min, expected[c].min) << v[0] << " output " << c;
            EXPECT_DOUBLE_EQ(reported[c].max, expected[c].max) << v[0] << " output " << c;
        }
    }
}

// margin's printed answer, read back, is kept by `run`, and 1e-4 above it is lost.
TEST_F(PendStudy, MarginsAnswerIsKeptAndOneStepAboveIsLost) {
    // The step count must be the one used in the verdict below: whether a reference is kept is
    // judged over the length of the run, so an edge found over 1000 steps is only tested fairly
    // over 1000.
    const Outcome margin = study({"margin", "--steps", "1000"});
    ASSERT_EQ(margin.status, 0) << margin.err;
    // The leading newline ties the match to the start of a line, so the name inside a sentence is
    // not taken for the row; at + 1 then skips that newline.
    const std::size_t at = margin.out.find("\nsaturate/floor");
    ASSERT_NE(at, std::string::npos) << margin.out;
    std::istringstream row(margin.out.substr(at + 1));
    std::string name;
    double reference = 0.0;
    row >> name >> reference;
    char above[32];
    // Four decimals are enough to carry the added 1e-4: an answer of 1.2345, for example, would be
    // tried again as 1.2346.
    std::snprintf(above, sizeof above, "%.4f", reference + 1e-4);
    // Runs the saturating controller at one reference and returns the first four characters of the
    // second line, where run prints "kept" or "lost". Rounding is left at its default, floor,
    // which is what makes this run match the saturate/floor row.
    const auto verdict = [&](const std::string& value) {
        const Outcome o =
            study({"run", "--overflow", "saturate", "--steps", "1000", "--reference", value});
        const std::size_t line = o.out.find('\n');
        return o.out.substr(line + 1, 4);
    };
    std::ostringstream value;
    value << reference;
    EXPECT_EQ(verdict(value.str()), "kept") << margin.out;
    EXPECT_EQ(verdict(above), "lost") << margin.out;
}

// The count log has a row a step, each count before and after narrowing: the narrowed value is
// the wide one wrapped (or clamped) to int16, and the table's largest |count|, wraps and first
// step are those of the log's wide columns.
TEST_F(PendStudy, CountLogAgreesWithTheCountTable) {
    for (const char* overflow : {"wrap", "saturate"}) {
        const Outcome o = study({"run", "--reference", "1.25", "--steps", "300", "--overflow",
                                 overflow, "--counts", "c.csv", "--output", ""});
        ASSERT_EQ(o.status, 0) << o.err;
        std::istringstream in(slurp(work_ / "c.csv"));
        std::string header;
        std::getline(in, header);
        EXPECT_EQ(header,
                  "step,time,sensor_angle_wide,sensor_angle,sensor_position_wide,sensor_position,"
                  "sensor_drive_wide,sensor_drive,state_0_wide,state_0,state_1_wide,state_1,"
                  "state_2_wide,state_2,state_3_wide,state_3,command_wide,command");
        // One slot for each of the eight logged quantities, in column order: three sensors, four
        // states, the command. They are rebuilt from the log alone and later compared with the
        // printed table; -1 in first means no step was out of range yet.
        std::vector<double> largest(8, 0.0);
        std::vector<int> beyond(8, 0);
        std::vector<int> first(8, -1);
        int rows = 0;
        for (std::string line; std::getline(in, line); ++rows) {
            std::vector<std::string> f;
            std::istringstream cells(line);
            for (std::string c; std::getline(cells, c, ',');) {
                f.push_back(c);
            }
            ASSERT_EQ(f.size(), 18U) << line;
            EXPECT_EQ(std::stoi(f[0]), rows);
            for (std::size_t c = 0; c < 8; ++c) {
                // After step and time the columns come in pairs, wide then narrowed: quantity 0 is
                // in fields 2 and 3, quantity 7 in 16 and 17, the last of the 18.
                const double wide = std::stod(f[2 + 2 * c]);
                const long narrowed = std::stol(f[3 + 2 * c]);
                // The bounds allow for truncation toward zero: -32768.9 still becomes -32768 and
                // is in range, while -32769.0 and 32768.0 are out. Written as a negation, the test
                // also counts a NaN as out, because both comparisons are then false.
                const bool out = !(wide > -32769.0 && wide < 32768.0);
                const double clamped = std::min(32767.0, std::max(-32768.0, wide));
                if (overflow == std::string("saturate")) {
                    // Clamping comes before the cast, so the value always fits: 40000.0 gives
                    // 32767, and 100.7 is cut to 100.
                    EXPECT_EQ(narrowed, static_cast<long>(clamped)) << line;
                } else if (c >= 3 || std::fabs(wide) < 9e15) {  // sensors past int64 give 0
                    // Truncates to an integer, then keeps the low 16 bits and reads them as
                    // signed: 40000.0 is 0x9C40, which becomes 40000 - 65536 = -25536. Going
                    // through the unsigned type makes the mask work on the two's complement bits
                    // of a negative count too. For the sensors the 9e15 limit above keeps the
                    // value well inside int64, outside which the cast would be undefined.
                    const auto bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(wide));
                    EXPECT_EQ(narrowed, static_cast<std::int16_t>(bits & 0xFFFFU)) << line;
                }
                largest[c] = std::max(largest[c], std::fabs(wide));
                beyond[c] += out ? 1 : 0;
                // Keeps the earliest step out of range: once set, the entry is at least 0 and
                // later steps leave it alone.
                first[c] = first[c] < 0 && out ? rows : first[c];
            }
        }
        EXPECT_EQ(rows, 300);
        const char* names[] = {"sensor angle", "sensor position", "sensor drive", "state 0",
                               "state 1",      "state 2",         "state 3",      "command"};
        for (std::size_t c = 0; c < 8; ++c) {
            // The newline before and the two spaces after the name make it match a whole label at
            // the start of a row, not a mention elsewhere.
            const std::size_t at = o.out.find(std::string("\n") + names[c] + "  ");
            ASSERT_NE(at, std::string::npos) << names[c];
            // The labels contain spaces, so the row is cut behind the label first; extracting
            // words from its start would put "angle" where the number is expected.
            std::istringstream row(o.out.substr(at + 1 + std::string(names[c]).size()));
            double shown = 0.0;
            std::string share;
            std::string headroom;
            std::string bits;
            int wraps = 0;
            std::string first_at;
            row >> shown >> share >> headroom >> bits >> wraps >> first_at;
            // Four digits past 1e12.
            EXPECT_NEAR(shown, largest[c], 0.5 + 5e-4 * largest[c]) << overflow << " " << names[c];
            EXPECT_EQ(wraps, beyond[c]) << overflow << " " << names[c];
            EXPECT_EQ(first_at, first[c] < 0 ? "-" : std::to_string(first[c]))
                << overflow << " " << names[c];
        }
    }
}

// From a value where it is lost margin searches down, says so, and finds the same edge; the
// header then speaks of the given value, not the program's.
TEST_F(PendStudy, MarginSearchesDownFromALostValueAndSaysSo) {
    const Outcome from_program = study({"margin", "--steps", "1000"});
    const Outcome from_lost = study({"margin", "--steps", "1000", "--reference", "1.5"});
    ASSERT_EQ(from_program.status, 0) << from_program.err;
    ASSERT_EQ(from_lost.status, 0) << from_lost.err;
    EXPECT_NE(from_program.out.find("from the program's value"), std::string::npos);
    EXPECT_EQ(from_lost.out.find("from the program's value"), std::string::npos) << from_lost.out;
    EXPECT_NE(from_lost.out.find("from the given value, up where it is kept\nand down where it is "
                                 "lost"),
              std::string::npos)
        << from_lost.out;
    EXPECT_NE(from_lost.out.find("searched down, the given value being lost:\n  wrap/floor "
                                 "reference\n"),
              std::string::npos)
        << from_lost.out;
    // Cuts out one row, with the newline before it and without the one after it. The space after
    // the name keeps a longer name with the same beginning from matching, and a missing row gives
    // an empty string.
    const auto row = [](const std::string& table, const std::string& name) {
        const std::size_t at = table.find("\n" + name + " ");
        return at == std::string::npos ? std::string()
                                       : table.substr(at, table.find('\n', at + 1) - at);
    };
    // Compares only the first 40 characters, the newline included, which hold the name and the
    // edge; columns further right are left out of the comparison.
    EXPECT_EQ(row(from_lost.out, "wrap/floor").substr(0, 40),
              row(from_program.out, "wrap/floor").substr(0, 40));
    // Two missing rows would both be empty and pass the comparison above, so the row has to exist.
    EXPECT_NE(row(from_program.out, "wrap/floor"), "");
}

// The axes and controllers as given: the data file names its columns and holds the grid they
// span, and the table names the ranges.
TEST_F(PendStudy, MapTakesItsAxesAndControllers) {
    const Outcome o =
        study({"map", "--x", "reference:-2:2", "--y", "velocity:-1:1", "--grid", "5", "--steps",
               "200", "--controllers", "ideal,wrap/nearest", "--output", "m.dat"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with(
        "map: 5 x 5 scenarios, reference -2..2, velocity -1..1, 200 steps each\nunits"))
        << o.out;
    EXPECT_NE(o.out.find("\n\ncontroller           kept\nideal             100.00%\nwrap/nearest "),
              std::string::npos)
        << o.out;
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> l;
        std::istringstream in(slurp(work_ / "m.dat"));
        for (std::string line; std::getline(in, line);) {
            l.push_back(line);
        }
        return l;
    }();
    // The header, then five blocks of five cells, each closed by a blank line: 1 + 5 * 6 = 31
    // lines.
    ASSERT_EQ(lines.size(), 1U + 5 * 6);
    // The slash in a controller's name becomes an underscore in the column name, while the table
    // on standard output keeps wrap/nearest.
    EXPECT_EQ(lines[0], "reference velocity ideal wrap_nearest");
    EXPECT_TRUE(lines[1].starts_with("-2.000000 -1.000000 1 ")) << lines[1];
    EXPECT_TRUE(lines[5].starts_with("2.000000 -1.000000 1 ")) << lines[5];
    EXPECT_EQ(lines[6], "");
    EXPECT_TRUE(lines[7].starts_with("-2.000000 -0.500000 1 ")) << lines[7];
}

TEST_F(PendStudy, MapIsTheSameWithOneThreadAndMany) {
    const Outcome one =
        study({"map", "--grid", "15", "--steps", "200", "--threads", "1", "--output", "one.dat"});
    const Outcome many =
        study({"map", "--grid", "15", "--steps", "200", "--threads", "5", "--output", "many.dat"});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(one.out, many.out);
    // Makes sure a table was printed at all, as two empty outputs would also be equal.
    EXPECT_NE(one.out.find('%'), std::string::npos);
    const std::string data = slurp(work_ / "one.dat");
    EXPECT_EQ(data, slurp(work_ / "many.dat"));
    // 15 rows of 15 cells, each row followed by a blank line, after the header.
    EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 1 + 15 * 16);
}

// Each option shows its own type (N, R, FILE, ...), not CLI11's chain of type and checks.
TEST_F(PendStudy, HelpOnEverySubcommand) {
    for (const std::string sub : {"run", "settle", "margin", "map"}) {
        const Outcome o = study({sub, "--help"});
        EXPECT_EQ(o.status, 0) << sub;
        EXPECT_NE(o.out.find("Usage: pend_study " + sub), std::string::npos) << o.out;
        // The space after the letter matters: it requires the type to be that letter alone, with
        // no chain of checks attached to it.
        EXPECT_NE(o.out.find("--steps N "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("--reference R "), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("--output FILE "), std::string::npos) << o.out;
        for (const char* noise : {"INT", "FLOAT", "TEXT", "FINITE", " x 4", "in [1"}) {
            EXPECT_EQ(o.out.find(noise), std::string::npos) << sub << ": " << noise << "\n"
                                                            << o.out;
        }
    }
    const Outcome version = study({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pend_study " PEND_VERSION "\n");
    // Neither --help nor --version may create a file, not even the default output of a subcommand.
    EXPECT_TRUE(fs::is_empty(work_));
}

// Integers are decimal: a leading zero is not octal, an exact exponent is taken.
TEST_F(PendStudy, IntegersAreDecimal) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"0100", 100}, {"08", 8}, {"1e2", 100}, {"2.5e1", 25}, {"100.0", 100}};
    for (const auto& [text, steps] : cases) {
        ASSERT_EQ(study({"run", "--steps", text, "--output", "h.txt"}).status, 0) << text;
        // A history has one line a step, so the line count shows how the text was read. Taken as
        // octal, 0100 would give 64 lines, and 08 would not be a number.
        EXPECT_EQ(lines_ending_crlf(slurp(work_ / "h.txt")).size(), steps) << text;
    }
    ASSERT_EQ(study({"map", "--grid", "010", "--steps", "20", "--output", "m.dat"}).status, 0);
    const std::string map = slurp(work_ / "m.dat");
    // Ten rows of ten cells and a blank line each, plus the header, make 111 lines; read as octal,
    // 010 would be a grid of 8 with 73.
    EXPECT_EQ(std::count(map.begin(), map.end(), '\n'), 1 + 10 * 11);
}

// "" is no file, "-" standard output: then the table goes to standard error.
TEST_F(PendStudy, OutputDashIsStandardOutputAndEmptyIsNoFile) {
    // Writes the reference history that the "-" run is compared with, which is why pend.txt is the
    // one name expected in the folder afterwards.
    ASSERT_EQ(run(PROGRAM_PATH, work_).status, 0);
    const Outcome none = study({"run", "--output", ""});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(none.out.starts_with("run of wrap/floor")) << none.out;
    EXPECT_EQ(names_in(work_), std::vector<std::string>{"pend.txt"});
    const Outcome dash = study({"run", "--output", "-"});
    ASSERT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(dash.out, slurp(work_ / "pend.txt"));
    // The table that moves to standard error must be the very text that standard output got when
    // there was no file.
    EXPECT_EQ(dash.err, none.out);
    for (const std::string sub : {"settle", "margin", "map"}) {
        const Outcome o = study({sub, "--steps", "30", "--grid", "3", "--output", ""});
        if (sub != "map") {
            continue;  // --grid is map's only
        }
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(names_in(work_), std::vector<std::string>{"pend.txt"});
    }
    const Outcome tails = study({"settle", "--steps", "30", "--output", "-"});
    ASSERT_EQ(tails.status, 0) << tails.err;
    EXPECT_TRUE(tails.out.starts_with("time wrap_floor_angle ")) << tails.out;
    EXPECT_TRUE(tails.err.starts_with("settle: ")) << tails.err;
}

// A failure keeps the old file as it was, leaves no temporary and says which file and why.
TEST_F(PendStudy, FailuresNameTheFileAndKeepTheOldOne) {
    struct Case {
        std::vector<std::string> args;
        bool stdout_full;
        const char* message;
    };
    // Opening /dev/full succeeds and writing to it fails, so these failures come after the
    // arguments were accepted. In the cases with standard output full, the named file itself could
    // be written, yet it must not replace the old one, because the table did not get out.
    const Case cases[] = {
        {{"run"}, true, "pend_study: writing standard output failed: No space left on device\n"},
        {{"run", "--output", "/dev/full"},
         false,
         "pend_study: writing /dev/full failed: No space left on device\n"},
        {{"map", "--grid", "3", "--steps", "10", "--output", "pend_run.txt"},
         true,
         "pend_study: writing standard output failed: No space left on device\n"},
        {{"settle", "--steps", "20", "--output", "pend_run.txt"},
         true,
         "pend_study: writing standard output failed: No space left on device\n"},
    };
    for (const Case& c : cases) {
        // Written afresh for each case, so that a file damaged in one case cannot affect the next.
        std::ofstream(work_ / "pend_run.txt", std::ios::binary) << "old";
        const Outcome o = run(PEND_STUDY_PATH, work_, false, c.args, {},
                              c.stdout_full ? fs::path("/dev/full") : fs::path());
        // Status 1 marks a failure while writing; refused input ends with status 2.
        EXPECT_EQ(o.status, 1) << c.args[0];
        EXPECT_EQ(o.err, c.message) << c.args[0];
        EXPECT_EQ(slurp(work_ / "pend_run.txt"), "old") << c.args[0];
        EXPECT_EQ(names_in(work_), std::vector<std::string>{"pend_run.txt"}) << c.args[0];
    }
}

// Interrupted while it works (its temporary is on disk), map exits 130 on SIGINT and 143 on
// SIGTERM, and leaves the old file as it was and no temporary.
TEST_F(PendStudy, InterruptedMapLeavesTheOldFile) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        std::ofstream(work_ / "pend_map.dat", std::ios::binary) << "old";
        // The large grid on a single thread keeps the program at work long enough to be
        // interrupted, and --yes keeps a long run from being refused.
        const pid_t pid =
            start(PEND_STUDY_PATH, work_, {"map", "--grid", "2001", "--threads", "1", "--yes"});
        ASSERT_GT(pid, 0);
        // Until the temporary appears beside the old file (or the program has ended).
        int ended = -1;
        while (names_in(work_).size() < 2) {
            int wstatus = 0;
            // WNOHANG returns 0 while the child runs and its pid once it has ended. Without this
            // check, a child that ended before making its temporary would leave the loop waiting
            // forever.
            if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
                ended = wstatus;
                break;
            }
            ::usleep(5000);
        }
        // Must come before the kill: a child seen to have ended has also been reaped, and its pid
        // may by then belong to another process. -1 stands for still running, because 0 is the
        // wait status of a clean exit.
        ASSERT_EQ(ended, -1) << "ended before its work: " << slurp(root_ / "stderr");
        ASSERT_EQ(::kill(pid, signal_number), 0);
        EXPECT_EQ(wait_for(pid), 128 + signal_number);
        EXPECT_EQ(slurp(work_ / "pend_map.dat"), "old");
        EXPECT_EQ(names_in(work_), std::vector<std::string>{"pend_map.dat"});
    }
}

// Every table states the units its figures are read in (assumed: the model states none) and
// where the linear model stops describing a real pendulum, under its heading.
TEST_F(PendStudy, EveryTableStatesItsUnitsAndTheLinearModelsLimit) {
    const std::string units =
        "units (assumed; the model states none): angle rad, position m, rates per second, drive "
        "its own\nthe plant is linear: beyond about 0.3 rad of angle it describes no real "
        "pendulum\n\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"run", "--output", ""},
             {"settle", "--steps", "100"},
             {"margin", "--steps", "100"},
             {"map", "--grid", "2", "--steps", "10", "--output", ""}}) {
        const Outcome o = study(args);
        ASSERT_EQ(o.status, 0) << o.err;
        const std::size_t at = o.out.find(units);
        EXPECT_NE(at, std::string::npos) << o.out;
        // The units text ends with the blank line, so the first "\n\n" of the output must be its
        // last two characters. A blank line between the heading and the units would be found
        // earlier and fail.
        EXPECT_EQ(o.out.find("\n\n"), at + units.size() - 2) << args[0] << ": under the heading";
    }
}

// Runs that blow up print tables to be read: no inf or nan, no number longer than a column, and
// a run that went non-finite has no limit cycle.
TEST_F(PendStudy, BlownUpRunsPrintReadableTables) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    };
    // The expected strings include column spacing, so a change of layout fails here as well as a
    // change of value. An initial 1e308 is still finite and accepted as input; it overflows only
    // in the run, a little below the double limit of about 1.8e308.
    const std::vector<Case> cases = {
        {{"run", "--reference", "1.2", "--steps", "2000"},
         {"angle      6.42970731e+75 .. 1.07686936e+84\n", "sensor angle           8.021e+87"}},
        {{"run", "--reference", "1.2", "--steps", "100000"},
         {"pendulum beyond recovery; outputs not finite from step 7401 (time 74.01)\n",
          "angle          not finite\n", "sensor angle          not finite              -"}},
        {{"run", "--initial", "1e308,0,0,0"}, {"outputs not finite from step 2"}},
        {{"settle", "--reference", "1.2"},
         {"wrap/floor       lost     not finite            not finite            not finite     "
          "       not finite         - none\n",
          "saturate/floor   no        -0.006163..0.008457"}},
        {{"settle", "--initial", "1e308,0,0,0", "--steps", "200"},
         {"ideal            lost     not finite"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Added to every case so that only the table is produced, without writing a history of up
        // to 100000 steps.
        args.insert(args.end(), {"--output", ""});
        const Outcome o = study(args);
        ASSERT_EQ(o.status, 0) << args[0] << o.err;
        for (const std::string& s : c.shown) {
            EXPECT_NE(o.out.find(s), std::string::npos) << s << "\n" << o.out;
        }
        for (const char* never : {"nan", "inf", "period"}) {
            EXPECT_EQ(o.out.find(never), std::string::npos) << never << "\n" << o.out;
        }
        std::istringstream words(o.out);
        for (std::string w; words >> w;) {
            EXPECT_LE(w.size(), 21U) << w;  // a settle band min..max is the widest
        }
    }
}

// Bad input: one line naming the option and the reason, status 2, nothing written.
TEST_F(PendStudy, BadInputIsRefusedWithOneLineAndNothingWritten) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    // Several cases sit just outside a range: 0 and 10000001 for the steps, 1 and 4002 for the
    // grid. A grid of 4001 passes its range check and is stopped by the time limit instead. In the
    // size case, 969 + 419 = 1388 bytes a step over 10000000 steps come to 13.88 GB, shown as
    // 13.9.
    const std::vector<Case> cases = {
        {{"walk"}, "unknown subcommand 'walk'"},
        {{}, "a subcommand is required: one of run, settle, margin, map"},
        {{"run", "--speed", "2"}, "unknown option --speed (pend_study run --help lists them)"},
        {{"run", "--bogus", "1"}, "unknown option --bogus (pend_study run --help"},
        {{"run", "--bogus=1"}, "unknown option --bogus (pend_study run --help"},
        {{"run", "extra"}, "unexpected argument 'extra': takes options only"},
        {{"run", "--steps", "5", "6"}, "unexpected argument '6'"},
        {{"--bogus"}, "unknown option --bogus (pend_study --help lists them)"},
        {{"run", "--initial"}, "--initial: needs a value, A,P,W,V"},
        {{"run", "--steps"}, "--steps: needs a value, N"},
        {{"run", "--steps", "5", "--steps", "6"}, "--steps: given more than once"},
        {{"run", "--steps", "0x10"}, "--steps: hexadecimal is not taken, only decimal: 0x10"},
        {{"map", "--grid", "0x10"}, "--grid: hexadecimal is not taken"},
        {{"run", "--output", "-", "--json", "-"},
         "--json -: standard output already carries another file"},
        {{"settle", "--format", "json", "--output", "-"},
         "--output -: standard output already carries the JSON of --format json"},
        {{"margin", "--format", "xml"}, "--format: xml is not one of table, json"},
        // At most 969 bytes of history a step ("100000.000000", then -DBL_MAX three times as
        // %lf, 318 bytes each with its space, and "\r\n") and 419 of counts ("10000000,100000.00",
        // 16 values of 24 bytes, each after a comma, and "\n").
        {{"run", "--steps", "10000000", "--counts", "c.csv"},
         "up to 13.9 GB of files for 10000000 steps (1388 bytes a step at most), over the "
         "limit of 1 GiB: give --yes"},
        {{"map", "--grid", "4001", "--steps", "10000000", "--output", ""},
         "over the limit of 10 minutes: give --yes to run it"},
        {{"map", "--x", "speed:0:1"}, "--x: not an axis: speed"},
        {{"map", "--y", "angle:1"}, "--y: not NAME:FROM:TO: angle:1"},
        {{"map", "--y", "angle:1:0"}, "--y: FROM must be below TO"},
        {{"map", "--x", "angle:0:inf"}, "--x: not a finite number: inf"},
        {{"map", "--x", "rate:0:1"}, "--x and --y: both set the angle rate"},
        {{"map", "--controllers", "ideal,fast"}, "--controllers: not a controller: fast"},
        {{"map", "--controllers", "ideal,ideal"}, "--controllers: named twice: ideal"},
        {{"run", "--steps", "1.5"}, "--steps: not an integer: 1.5"},
        {{"run", "--steps", "1e8"}, "--steps: 1e8 is outside 1 to 10000000"},
        {{"settle", "--grid", "5"}, "--grid"},  // map's option, not settle's
        {{"run", "--steps", "ten"}, "--steps: not an integer"},
        {{"run", "--reference", "0.9x"}, "--reference: not a number"},
        {{"margin", "--initial", "0,0,zero,0"}, "--initial: not a number"},
        {{"run", "--initial", "0,0,0"}, "--initial: takes 4 numbers, A,P,W,V"},
        {{"run", "--initial", "0,0,0,0,0"}, "--initial: takes 4 numbers, A,P,W,V"},
        {{"run", "--reference", "inf"}, "--reference: not a finite number"},
        {{"settle", "--reference", "nan"}, "--reference: not a finite number"},
        {{"run", "--reference", "1e400"}, "--reference: out of range (beyond 1.8e308): 1e400"},
        {{"run", "--steps", "0"}, "--steps"},
        {{"settle", "--steps", "-5"}, "--steps"},
        {{"run", "--steps", "10000001"}, "--steps"},
        {{"map", "--grid", "1"}, "--grid"},
        {{"map", "--grid", "4002"}, "--grid"},
        {{"map", "--threads", "0"}, "--threads"},
        {{"run", "--controller", "analog"}, "--controller"},
        {{"run", "--overflow", "clip"}, "--overflow"},
        {{"run", "--rounding", "up"}, "--rounding"},
        {{"run", "--output", "no/such/folder/h.txt"}, "--output: cannot create"},
        {{"map", "--grid", "3", "--output", "no/such/folder/m.dat"}, "--output: cannot create"},
        {{"settle", "--output", "."}, "--output: cannot create"},
    };
    for (const Case& c : cases) {
        // The expected start of the message is built from the arguments, since it depends on them;
        // c.named is only the part particular to the case, and some cases give no more than the
        // option's name.
        expect_refused(study(c.args), c.args, 2, study_refusal(c.args), c.named);
    }
}

}  // namespace
