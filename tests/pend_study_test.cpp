// Runs pend_study in temporary folders: its files against the programs' own, its tables against
// figures computed here from the files it writes, and its handling of bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "program_test.h"

namespace {

using namespace program_test;

class PendStudy : public ProgramTest {
protected:
    Outcome study(std::vector<std::string> args) const {
        return run(PEND_STUDY_PATH, work_, false, std::move(args));
    }
};

TEST_F(PendStudy, RunWithTheProgramsValuesWritesThePendTxtBytes) {
    ASSERT_EQ(run(PROGRAM_PATH, work_).status, 0);
    ASSERT_EQ(run(PEND_IDEAL_PATH, work_).status, 0);
    const Outcome fixed = study({"run"});
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(fixed.err, "");
    EXPECT_EQ(slurp(work_ / "pend_run.txt"), slurp(work_ / "pend.txt"));
    EXPECT_EQ(slurp(work_ / "pend.txt").size(), 2773U);
    const Outcome ideal = study({"run", "--controller", "ideal", "--output", "ideal.txt"});
    ASSERT_EQ(ideal.status, 0) << ideal.err;
    EXPECT_EQ(slurp(work_ / "ideal.txt"), slurp(work_ / "pend_ideal.txt"));
    // The summary shows the count headroom the report gives for the program's run.
    EXPECT_NE(fixed.out.find("sensor angle               24177         73.78%      0.44 bits"),
              std::string::npos)
        << fixed.out;
}

struct Band {
    double min;
    double max;
};

// The three "min..max" bands on the settle line of `name`.
std::vector<Band> settle_bands(const std::string& table, const std::string& name) {
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string first;
        std::string settled;
        fields >> first >> settled;
        if (first != name) continue;
        std::vector<Band> bands;
        for (std::string f; bands.size() < 3 && fields >> f;) {
            const std::size_t dots = f.find("..");
            if (dots == std::string::npos) return {};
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
        std::vector<Band> expected(3, Band{1e300, -1e300});
        for (std::size_t k = kSteps - kSteps / 10; k < lines.size(); ++k) {
            std::istringstream in(lines[k]);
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
            EXPECT_DOUBLE_EQ(reported[c].min, expected[c].min) << v[0] << " output " << c;
            EXPECT_DOUBLE_EQ(reported[c].max, expected[c].max) << v[0] << " output " << c;
        }
    }
}

// margin's printed answer, read back, is kept by `run`, and 1e-4 above it is lost.
TEST_F(PendStudy, MarginsAnswerIsKeptAndOneStepAboveIsLost) {
    const Outcome margin = study({"margin", "--steps", "1000"});
    ASSERT_EQ(margin.status, 0) << margin.err;
    const std::size_t at = margin.out.find("\nsaturate/floor");
    ASSERT_NE(at, std::string::npos) << margin.out;
    std::istringstream row(margin.out.substr(at + 1));
    std::string name;
    double reference = 0.0;
    row >> name >> reference;
    char above[32];
    std::snprintf(above, sizeof above, "%.4f", reference + 1e-4);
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

TEST_F(PendStudy, MapIsTheSameWithOneThreadAndMany) {
    const Outcome one =
        study({"map", "--grid", "15", "--steps", "200", "--threads", "1", "--output", "one.dat"});
    const Outcome many =
        study({"map", "--grid", "15", "--steps", "200", "--threads", "5", "--output", "many.dat"});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(one.out, many.out);
    EXPECT_NE(one.out.find("%"), std::string::npos);
    const std::string data = slurp(work_ / "one.dat");
    EXPECT_EQ(data, slurp(work_ / "many.dat"));
    // 15 rows of 15 cells, each row followed by a blank line, after the header.
    EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 1 + 15 * 16);
}

TEST_F(PendStudy, HelpOnEverySubcommand) {
    for (const std::string sub : {"run", "settle", "margin", "map"}) {
        const Outcome o = study({sub, "--help"});
        EXPECT_EQ(o.status, 0) << sub;
        EXPECT_NE(o.out.find("Usage: pend_study " + sub), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("--steps"), std::string::npos) << o.out;
    }
}

// Bad input: one line naming the option and the reason, status 2, nothing written.
TEST_F(PendStudy, BadInputIsRefusedWithOneLineAndNothingWritten) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{"walk"}, "unknown subcommand 'walk'"},
        {{}, "subcommand is required"},
        {{"run", "--speed", "2"}, "--speed"},
        {{"settle", "--grid", "5"}, "--grid"},  // map's option, not settle's
        {{"run", "--steps", "ten"}, "--steps: not an integer"},
        {{"run", "--reference", "0.9x"}, "--reference: not a number"},
        {{"margin", "--initial", "0,0,zero,0"}, "--initial: not a number"},
        {{"run", "--initial", "0,0,0"}, "--initial"},
        {{"run", "--reference", "inf"}, "--reference: not a finite number"},
        {{"settle", "--reference", "nan"}, "--reference: not a finite number"},
        {{"run", "--reference", "1e400"}, "--reference: not a finite number"},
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
        const Outcome o = study(c.args);
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        EXPECT_EQ(o.status, 2) << shown;
        EXPECT_TRUE(o.err.starts_with("pend_study: ")) << shown << o.err;
        EXPECT_NE(o.err.find(c.named), std::string::npos) << shown << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << shown << o.err;
        EXPECT_EQ(o.out, "") << shown;
        EXPECT_TRUE(fs::is_empty(work_)) << shown;
    }
}

}  // namespace
