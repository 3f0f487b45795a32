// pend_study with --design, run in temporary folders: the program's design changes no byte of any
// subcommand's output, tables regenerates src/controller_tables.h's tables, scale's proposal is
// what margin and settle find for it, wordlength writes its fewest-bits design, and bad input is
// refused with one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "program_test.h"

namespace {

using namespace program_test;

const std::string kProgram = DESIGNS_DIR "/program.toml";

class PendStudyDesign : public ProgramTest {
protected:
    Outcome study(const fs::path& dir, std::vector<std::string> args) const {
        return run(PEND_STUDY_PATH, dir, false, std::move(args));
    }
    Outcome study(std::vector<std::string> args) const { return study(work_, std::move(args)); }

    // Every file a folder holds, name and bytes.
    static std::vector<std::pair<std::string, std::string>> files_of(const fs::path& dir) {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& e : fs::directory_iterator(dir)) {
            files.emplace_back(e.path().filename().string(), slurp(e.path()));
        }
        std::sort(files.begin(), files.end());
        return files;
    }
};

// The lines of `text` from the first that starts with `from`.
std::string from_line(const std::string& text, const std::string& from) {
    const std::size_t at = text.find("\n" + from);
    return at == std::string::npos ? "" : text.substr(at + 1);
}

TEST_F(PendStudyDesign, TheProgramsDesignChangesNoByte) {
    const std::vector<std::vector<std::string>> commands = {
        {"run"},
        {"run", "--controller", "ideal", "--steps", "300", "--output", "i.txt"},
        {"run", "--overflow", "saturate", "--rounding", "nearest", "--reference", "1.25"},
        {"settle", "--steps", "400", "--output", "tails.txt"},
        {"margin", "--steps", "300", "--output", "sweep.txt"},
        {"map", "--grid", "9", "--steps", "150", "--threads", "2", "--output", "m.dat"},
        {"scale", "--steps", "300", "--output", "s.toml"},
        {"wordlength", "--steps", "1000", "--bits", "16..13", "--output", "w.toml"},
        {"tables", "--output", "t.h"},
    };
    for (const auto& command : commands) {
        const fs::path plain = root_ / "plain";
        const fs::path designed = root_ / "designed";
        fs::create_directory(plain);
        fs::create_directory(designed);
        std::vector<std::string> with = command;
        with.insert(with.begin() + 1, {"--design", kProgram});
        const Outcome a = study(plain, command);
        const Outcome b = study(designed, with);
        ASSERT_EQ(a.status, 0) << command[0] << a.err;
        EXPECT_EQ(b.status, 0) << command[0] << b.err;
        EXPECT_EQ(a.out, b.out) << command[0];
        EXPECT_EQ(a.err, b.err) << command[0];
        const auto files = files_of(plain);
        EXPECT_FALSE(files.empty()) << command[0];
        EXPECT_EQ(files, files_of(designed)) << command[0];
        fs::remove_all(plain);
        fs::remove_all(designed);
    }
}

TEST_F(PendStudyDesign, TablesRegenerateTheProgramsTables) {
    const Outcome o = study({"tables", "--design", kProgram, "--output", "tables.h"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string expected =
        from_line(slurp(CONTROLLER_TABLES_H), "namespace controller_tables {");
    ASSERT_NE(expected, "");
    EXPECT_EQ(from_line(slurp(work_ / "tables.h"), "namespace controller_tables {"), expected);
    // The bound of each row, as the kernel's static_assert computes it.
    EXPECT_NE(o.out.find("state row 2      1073709056       50.00%"), std::string::npos) << o.out;
}

TEST_F(PendStudyDesign, TablesRefuseARowThatCouldLeaveInt32) {
    std::string text = slurp(kProgram);
    const std::string row = "[ 4291,     0, -16311]";
    ASSERT_NE(text.find(row), std::string::npos);
    text.replace(text.find(row), row.size(), "[ 4291, 32767, -16311]");
    const std::string row2 = "[-5025,     0,  7140,     0]";
    text.replace(text.find(row2), row2.size(), "[-32768,    0,  7140,     0]");
    fs::create_directory(root_ / "in");
    { std::ofstream(root_ / "in" / "wide.toml") << text; }
    const std::string design = (root_ / "in" / "wide.toml").string();
    const Outcome o = study({"tables", "--design", design, "--output", "t.h"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(
        o.err.find("state row 2: its sum of |entries| x 32768, 3056500736, could leave int32"),
        std::string::npos)
        << o.err;
    EXPECT_TRUE(fs::is_empty(work_));
    // The study itself runs such a design: its sums wrap modulo 2^32.
    EXPECT_EQ(study({"run", "--design", design}).status, 0);
}

// A number on the line that starts with `label`, the n-th field after the label's words.
double field(const std::string& text, const std::string& label, std::size_t n) {
    const std::string line = from_line("\n" + text, label);
    std::istringstream in(line.substr(label.size()));
    std::string f;
    for (std::size_t i = 0; i <= n; ++i) {
        in >> f;
    }
    return std::stod(f);
}

// scale's figures after are what margin and settle report for the design it wrote; the default
// proposal keeps the reference past 2.3 with a band at most twice the program's.
TEST_F(PendStudyDesign, TheScaleProposalIsWhatMarginAndSettleFind) {
    const Outcome scale = study({"scale"});
    ASSERT_EQ(scale.status, 0) << scale.err;
    ASSERT_TRUE(fs::exists(work_ / "pend_scaled.toml"));
    const double after_margin = field(scale.out, "reference margin", 1);
    const double before_margin = field(scale.out, "reference margin", 0);
    EXPECT_GT(after_margin, 2.3) << scale.out;
    EXPECT_LT(before_margin, 1.2) << scale.out;
    EXPECT_LE(field(scale.out, "band width", 1), 2.0 * field(scale.out, "band width", 0));

    const Outcome margin = study({"margin", "--design", "pend_scaled.toml"});
    ASSERT_EQ(margin.status, 0) << margin.err;
    EXPECT_EQ(field(margin.out, "wrap/floor", 0), after_margin) << margin.out;
    const Outcome settle = study({"settle", "--design", "pend_scaled.toml"});
    ASSERT_EQ(settle.status, 0) << settle.err;
    EXPECT_EQ(field(settle.out, "wrap/floor", 4), field(scale.out, "settle offset", 1))
        << settle.out << scale.out;
    // Its every count keeps half a bit over the references it names.
    const std::string proposal = from_line(scale.out, "proposal");
    for (const char* count : {"sensor angle", "state 0", "state 3", "command"}) {
        EXPECT_GE(field(from_line(proposal, "count"), count, 1), 0.5) << count;
    }
}

TEST_F(PendStudyDesign, WordlengthWritesTheFewestBitsDesign) {
    const Outcome o =
        study({"wordlength", "--bits", "10..16", "--steps", "3000", "--output", "few.toml"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::size_t at = o.out.find("fewest bits");
    ASSERT_NE(at, std::string::npos) << o.out;
    const std::string line = o.out.substr(at, o.out.find('\n', at) - at);
    const int bits = std::stoi(line.substr(line.find("loop's: ") + 8));
    EXPECT_GE(bits, 10);
    EXPECT_NE(line.find("written to few.toml"), std::string::npos) << line;
    // The design written has the scales of that row.
    const std::string row =
        from_line(o.out, (bits < 10 ? "   " : "  ") + std::to_string(bits) + " ");
    std::istringstream fields(row);
    std::vector<std::string> f;
    for (std::string s; f.size() < 8 && fields >> s;) {
        f.push_back(s);
    }
    ASSERT_EQ(f.size(), 8U) << row;
    const std::string design = slurp(work_ / "few.toml");
    EXPECT_NE(design.find("state_scale = " + f[6] + "\n"), std::string::npos) << design;
    EXPECT_NE(design.find("output_scale = " + f[7] + "\n"), std::string::npos) << design;
    EXPECT_EQ(study({"run", "--design", "few.toml"}).status, 0);
    // The second table: Q31 counts.
    EXPECT_NE(o.out.find("32-bit states and 64-bit sums"), std::string::npos);
}

// The whitespace-separated fields of `text`.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string f; in >> f;) {
        w.push_back(f);
    }
    return w;
}

// The data lines of a --data file, each split into its fields; its two header lines apart.
std::vector<std::vector<std::string>> data_lines(const std::string& text,
                                                 std::vector<std::string>& header) {
    std::istringstream in(text);
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#")) {
            header.push_back(line);
        } else if (!line.empty()) {
            lines.push_back(words(line));
        }
    }
    return lines;
}

// Whether a table's figure `shown` is the data's `value` to the figure's last digit (the %g form
// with an exponent too); "-", "lost" and "unbounded" stand for the data's NaN.
::testing::AssertionResult shows(const std::string& shown, const std::string& value) {
    const double v = std::stod(value);
    if (shown == "-" || shown == "lost" || shown == "unbounded") {
        return std::isnan(v) ? ::testing::AssertionSuccess()
                             : ::testing::AssertionFailure() << shown << " against " << value;
    }
    const std::string mantissa = shown.substr(0, shown.find('e'));
    const std::size_t point = mantissa.find('.');
    const int decimals = point == std::string::npos ? 0 : int(mantissa.size() - point - 1);
    const int exponent =
        shown.find('e') == std::string::npos ? 0 : std::stoi(shown.substr(shown.find('e') + 1));
    const double unit = std::pow(10.0, exponent - decimals);
    if (std::fabs(std::stod(shown) - v) <= 0.5 * unit * (1 + 1e-9)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << shown << " against " << value;
}

// The lines of a table in `text`: from the line after the one that starts with `heading` to the
// first empty line.
std::vector<std::string> table_rows(const std::string& text, const std::string& heading) {
    std::istringstream in(from_line("\n" + text, heading));
    std::vector<std::string> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty()) {
        rows.push_back(line);
    }
    return rows;
}

// wordlength --data: a line per word length, each figure the tables' own, NaN where they show
// "-" or "lost", and the fewest bits and tolerance of the table in its second header line.
TEST_F(PendStudyDesign, WordlengthDataHoldsTheTablesFigures) {
    const Outcome o = study({"wordlength", "--data", "w.dat", "--tolerance", "0.02"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> header;
    const auto lines = data_lines(slurp(work_ / "w.dat"), header);
    ASSERT_EQ(header.size(), 2U);
    EXPECT_EQ(header[0],
              "# bits, reference margin, then kept offset band_low band_high band_width of: q15 "
              "q31");
    const std::string fewest =
        std::to_string(std::stoi(o.out.substr(o.out.find("ideal loop's: ") + 14)));
    EXPECT_TRUE(header[1].starts_with("# fewest_bits " + fewest + " tolerance 0.02 ideal_rest "))
        << header[1] << "\n"
        << o.out;
    const auto q15 = table_rows(o.out, "bits settle");
    const auto q31 = table_rows(from_line(o.out, "the same coefficients"), "bits settle");
    ASSERT_EQ(lines.size(), 11U);
    ASSERT_EQ(q15.size(), 12U);  // and the note on the rows' sums
    ASSERT_EQ(q31.size(), 11U);
    int nan_seen = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& d = lines[i];
        ASSERT_EQ(d.size(), 12U);
        EXPECT_EQ(d[0], std::to_string(16 - static_cast<int>(i)));
        for (const auto& [row, kept, first] : {std::tuple{words(q15[i]), d[2], std::size_t{3}},
                                               std::tuple{words(q31[i]), d[7], std::size_t{8}}}) {
            ASSERT_GE(row.size(), 5U) << q15[i];
            EXPECT_EQ(row[0], d[0]);
            EXPECT_EQ(kept, row[1] == "kept" ? "1" : "0") << q15[i];
            EXPECT_TRUE(shows(row[2], d[first]));
            const std::size_t dots = row[3].find("..");
            const std::string low = dots == std::string::npos ? "-" : row[3].substr(0, dots);
            const std::string high = dots == std::string::npos ? "-" : row[3].substr(dots + 2);
            EXPECT_TRUE(shows(low, d[first + 1]));
            EXPECT_TRUE(shows(high, d[first + 2]));
            EXPECT_TRUE(shows(row[4], d[first + 3]));
            nan_seen += static_cast<int>(row[2] == "-");
        }
        EXPECT_TRUE(shows(words(q15[i])[5], d[1])) << q15[i];
        nan_seen += static_cast<int>(words(q15[i])[5] == "lost");
    }
    EXPECT_GT(nan_seen, 0) << o.out;  // the lost rows are among them
}

// scale --data: a line per count, each figure the tables' own, and the references and headroom
// the proposal is sized for in its second header line.
TEST_F(PendStudyDesign, ScaleDataHoldsTheTablesFigures) {
    const Outcome o = study({"scale", "--data", "s.dat", "--headroom", "0.75"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> header;
    const auto lines = data_lines(slurp(work_ / "s.dat"), header);
    ASSERT_EQ(header.size(), 2U);
    EXPECT_EQ(header[0], "# index, channel, then count headroom of: scenario sweep bound proposal");
    const std::vector<std::string> proposal = words(from_line(o.out, "proposal"));
    ASSERT_GE(proposal.size(), 6U);
    EXPECT_EQ(header[1], "# up_to " + proposal[5] + " headroom 0.75") << o.out;
    const auto before = table_rows(o.out, "count                scenario");
    const auto after = table_rows(from_line(o.out, "proposal"), "count               up to ref");
    const char* names[] = {"sensor angle", "sensor position", "sensor drive", "state 0",
                           "state 1",      "state 2",         "state 3",      "command"};
    ASSERT_EQ(lines.size(), 8U);
    ASSERT_EQ(before.size(), 8U);
    ASSERT_EQ(after.size(), 8U);
    for (std::size_t c = 0; c < lines.size(); ++c) {
        const auto& d = lines[c];
        ASSERT_EQ(d.size(), 10U);
        std::string name = names[c];
        EXPECT_EQ(d[0], std::to_string(c));
        std::replace(name.begin(), name.end(), ' ', '_');
        EXPECT_EQ(d[1], name);
        ASSERT_TRUE(before[c].starts_with(names[c]) && after[c].starts_with(names[c]));
        // count, headroom, "bits" for each of scenario, up to ref and bound; then the proposal's.
        std::vector<std::string> shown = words(before[c].substr(std::string(names[c]).size()));
        const auto more = words(after[c].substr(std::string(names[c]).size()));
        shown.insert(shown.end(), more.begin(), more.end());
        ASSERT_EQ(shown.size(), 12U) << before[c] << after[c];
        for (std::size_t k = 0; k < 4; ++k) {
            EXPECT_TRUE(shows(shown[3 * k], d[2 + 2 * k])) << names[c] << " " << k;
            EXPECT_TRUE(shows(shown[3 * k + 1], d[3 + 2 * k])) << names[c] << " " << k;
        }
    }
}

// --data and --output are written whole, together: a failure leaves neither, nor a temporary,
// and says which file and why; "-" is standard output, the table then on standard error.
TEST_F(PendStudyDesign, DataFilesAreWrittenWholeWithTheDesign) {
    struct Case {
        std::vector<std::string> args;
        bool stdout_full;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"scale", "--data", "/dev/full"},
         false,
         "pend_study: writing /dev/full failed: No space left on device\n"},
        {{"wordlength", "--output", "w.toml", "--data", "/dev/full"},
         false,
         "pend_study: writing /dev/full failed: No space left on device\n"},
        {{"scale", "--data", "s.dat"},
         true,
         "pend_study: writing standard output failed: No space left on device\n"},
        {{"wordlength", "--data", "old.dat"},
         true,
         "pend_study: writing standard output failed: No space left on device\n"},
    };
    for (const Case& c : cases) {
        std::ofstream(work_ / "old.dat", std::ios::binary) << "old";
        const Outcome o = run(PEND_STUDY_PATH, work_, false, c.args, {},
                              c.stdout_full ? fs::path("/dev/full") : fs::path());
        EXPECT_EQ(o.status, 1) << c.args[0];
        EXPECT_EQ(o.err, c.message) << c.args[0];
        EXPECT_EQ(slurp(work_ / "old.dat"), "old") << c.args[0];
        EXPECT_EQ(files_of(work_).size(), 1U) << c.args[0];
    }
    fs::remove(work_ / "old.dat");
    for (const std::string sub : {"scale", "wordlength"}) {
        const Outcome file = study({sub, "--output", "", "--data", "d.dat"});
        const Outcome dash = study({sub, "--output", "", "--data", "-"});
        ASSERT_EQ(dash.status, 0) << dash.err;
        EXPECT_EQ(dash.out, slurp(work_ / "d.dat")) << sub;
        EXPECT_EQ(dash.err, file.out) << sub;
        EXPECT_TRUE(dash.out.starts_with("# ")) << sub;
        fs::remove(work_ / "d.dat");
    }
}

TEST_F(PendStudyDesign, RealGainsAreQuantizedAndSaidSo) {
    fs::create_directory(root_ / "in");
    {
        std::ofstream(root_ / "in" / "real.toml") << "[controller]\nword_length = 12\n"
                                                     "A_real = [[0.1, 0, 0, 0], [0, 0.2, 0, 0], "
                                                     "[0, 0, 0.3, 0], [0, 0, 0, 0.4]]\n"
                                                     "B_real = [[0, 0, 0], [0, 0, 0], [0, 0, 0], "
                                                     "[0, 0, 0]]\nC_real = [[0, 0, 0, 0]]\n"
                                                     "D_real = [[0.5, 0, 0]]\n";
    }
    const std::string design = (root_ / "in" / "real.toml").string();
    const Outcome o = study({"run", "--design", design});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with(design + ": real gains quantized to 12-bit coefficients"))
        << o.out;
}

// Bad input: one line naming the option (and for a design file, its line and key), status 2,
// nothing written.
TEST_F(PendStudyDesign, BadInputIsRefusedWithOneLineAndNothingWritten) {
    fs::create_directory(root_ / "in");
    { std::ofstream(root_ / "in" / "typo.toml") << slurp(kProgram) << "\n[sensors2]\n"; }
    { std::ofstream(root_ / "in" / "syntax.toml") << "[controller\nA = 1\n"; }
    const std::string typo = (root_ / "in" / "typo.toml").string();
    const std::string syntax = (root_ / "in" / "syntax.toml").string();
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{"run", "--design", "missing.toml"}, "--design: missing.toml: cannot read"},
        {{"settle", "--design", typo}, "sensors2: unknown key"},
        {{"map", "--design", syntax}, "syntax.toml:1: syntax error"},
        {{"scale", "--design", typo}, "--design: "},
        {{"wordlength", "--design", syntax}, "--design: "},
        {{"tables", "--design", typo}, "--design: "},
        {{"scale", "--headroom", "-1"}, "--headroom"},
        {{"scale", "--headroom", "nan"}, "--headroom: not a finite number"},
        {{"scale", "--headroom", "inf"}, "--headroom: not a finite number"},
        {{"scale", "--up-to", "0.5"}, "--up-to: 0.500000 is below the reference"},
        {{"scale", "--reference", "1.2", "--up-to", "1.1"}, "--up-to: 1.100000 is below"},
        {{"scale", "--up-to", "two"}, "--up-to: not a number"},
        {{"scale", "--output", "no/such/dir/s.toml"}, "--output: cannot create"},
        {{"wordlength", "--bits", "1..16"}, "--bits: word lengths must lie within 2..16"},
        {{"wordlength", "--bits", "6..17"}, "--bits: word lengths must lie within 2..16"},
        {{"wordlength", "--bits", "16-6"}, "--bits: not a range LO..HI"},
        {{"wordlength", "--bits", "a..b"}, "--bits: not a range LO..HI"},
        {{"wordlength", "--tolerance", "0"}, "--tolerance"},
        {{"wordlength", "--output", "no/such/dir/w.toml"}, "--output: cannot create"},
        {{"tables", "--output", "no/such/dir/t.h"}, "--output: cannot create"},
        // scale's default design is not written either.
        {{"scale", "--data", "no/such/dir/s.dat"}, "--data: cannot create no/such/dir/s.dat"},
        {{"wordlength", "--output", "w.toml", "--data", "."}, "--data: cannot create ."},
        {{"scale", "--output", "-", "--data", "-"},
         "--data -: standard output already carries another file"},
    };
    for (const Case& c : cases) {
        expect_refused(study(c.args), c.args, 2, "pend_study: ", c.named);
    }
}

// The edges of the ranges are taken: word lengths 2 and 16, either way round, and --up-to at the
// reference itself.
TEST_F(PendStudyDesign, TheRangesEdgesAreTaken) {
    struct Case {
        std::vector<std::string> args;
        const char* shown;  // a line of the table
    };
    const std::vector<Case> cases = {
        {{"wordlength", "--steps", "300", "--bits", "2..2", "--output", ""}, "\n   2 lost"},
        {{"wordlength", "--steps", "300", "--bits", "16..15", "--output", ""}, "\n  15 kept"},
        {{"scale", "--steps", "300", "--up-to", "0.9", "--output", ""},
         "proposal for references up to 0.9 with"},
    };
    for (const Case& c : cases) {
        const Outcome o = study(c.args);
        EXPECT_EQ(o.status, 0) << shown(c.args) << o.err;
        EXPECT_NE(o.out.find(c.shown), std::string::npos) << shown(c.args) << o.out;
    }
}

}  // namespace
