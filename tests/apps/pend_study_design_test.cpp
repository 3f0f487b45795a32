// pend_study with --design, run in temporary folders: the program's design changes no byte of any
// subcommand's output, tables regenerates src/controller_tables.h's tables, scale's proposal is
// what margin and settle find for it, wordlength writes its fewest-bits design, and bad input is
// refused with one line. The figures are read from the JSON results (--json FILE) and the data
// files' named columns, never from the tables printed for people.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json_value.h"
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
    // The JSON results of a run given --json FILE.
    json_value::Value results(const std::string& file) const {
        return json_value::Value::parse(slurp(work_ / file));
    }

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
        {"wordlength", "--steps", "1000", "--bits", "13..16", "--output", "w.toml"},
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
    const Outcome o =
        study({"tables", "--design", kProgram, "--output", "tables.h", "--json", "t.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string expected =
        from_line(slurp(CONTROLLER_TABLES_H), "namespace controller_tables {");
    ASSERT_NE(expected, "");
    EXPECT_EQ(from_line(slurp(work_ / "tables.h"), "namespace controller_tables {"), expected);
    // The bound of each row, as the kernel's static_assert computes it.
    const auto row = results("t.json")["rows"][2];
    EXPECT_EQ(row["row"].string(), "state row 2");
    EXPECT_EQ(row["largest_sum"].integer(), 1073709056);
    EXPECT_NEAR(row["of_int32_percent"].number(), 50.00, 0.005);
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

// scale's figures after are what margin and settle report for the design it wrote; the default
// proposal keeps the reference past 2.3 with a band at most twice the program's.
TEST_F(PendStudyDesign, TheScaleProposalIsWhatMarginAndSettleFind) {
    const Outcome scale = study({"scale", "--json", "scale.json"});
    ASSERT_EQ(scale.status, 0) << scale.err;
    ASSERT_TRUE(fs::exists(work_ / "pend_scaled.toml"));
    const auto s = results("scale.json");
    const auto& before = s["before"];
    const auto& after = s["after"];
    const double after_margin = after["reference_margin"]["kept"].number();
    EXPECT_GT(after_margin, 2.3);
    EXPECT_LT(before["reference_margin"]["kept"].number(), 1.2);
    EXPECT_LE(after["band_width"].number(), 2.0 * before["band_width"].number());

    // Their runs are margin's and settle's defaults: the same figures, bit for bit.
    const Outcome margin =
        study({"margin", "--design", "pend_scaled.toml", "--json", "margin.json"});
    ASSERT_EQ(margin.status, 0) << margin.err;
    const auto m = results("margin.json");
    EXPECT_EQ(m["rows"][0]["controller"].string(), "wrap/floor");
    EXPECT_EQ(m["rows"][0]["reference"]["kept"].number(), after_margin);
    EXPECT_EQ(m["rows"][0]["angle"]["kept"].number(), after["angle_margin"]["kept"].number());
    EXPECT_EQ(m["scenario"]["steps"].integer(), after["margin_steps"].integer());
    const Outcome settle =
        study({"settle", "--design", "pend_scaled.toml", "--json", "settle.json"});
    ASSERT_EQ(settle.status, 0) << settle.err;
    const auto t = results("settle.json");
    EXPECT_EQ(t["rows"][0]["offset"].number(), after["offset"].number());
    EXPECT_EQ(t["rows"][0]["bands"]["position"]["min"].number(),
              after["position_band"]["min"].number());
    EXPECT_EQ(t["scenario"]["steps"].integer(), after["settle_steps"].integer());
    // Its every count keeps half a bit over the references it names.
    const auto& counts = s["proposal"]["counts"];
    for (const std::size_t c : {0U, 3U, 6U, 7U}) {  // sensor angle, state 0, state 3, command
        EXPECT_GE(counts[c]["headroom_bits"].number(), 0.5) << counts[c]["channel"].string();
    }
}

// scale on a design of another shape (quad_tank: four levels sensed, two pumps, two controller
// states): its counts by the design's names, a proposal written as a design that run, settle,
// margin, map and scale itself read, whose own run peaks as the proposal said; --initial of the
// program's four states is refused for it.
TEST_F(PendStudyDesign, ScaleTakesADesignOfAnotherShape) {
    const std::string tank = DESIGNS_DIR "/quad_tank.toml";
    const Outcome o = study({"scale", "--design", tank, "--steps", "300", "--up-to", "0.95",
                             "--output", "tank.toml", "--json", "s.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto s = results("s.json");
    const auto counts = s["counts"];
    ASSERT_EQ(counts.size(), 8U);
    EXPECT_EQ(counts[0]["channel"].string(), "sensor level1");
    EXPECT_EQ(counts[4]["channel"].string(), "state 0");
    EXPECT_EQ(counts[7]["channel"].string(), "command pump2");
    EXPECT_EQ(s["proposal"]["state_scaling"].size(), 2U);
    EXPECT_EQ(s["proposal"]["sensor_range"].size(), 4U);
    EXPECT_EQ(s["before"]["angle_margin"]["state"].string(), "level1");
    EXPECT_EQ(s["before"]["band_output"].string(), "level1");
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"run", "--steps", "300", "--output", ""},
          {"settle", "--steps", "300"},
          {"margin", "--steps", "200"},
          {"map", "--grid", "3", "--steps", "100", "--output", ""},
          {"scale", "--steps", "300", "--up-to", "0.95", "--output", ""}}) {
        std::vector<std::string> args = command;
        args.insert(args.begin() + 1, {"--design", "tank.toml", "--json", "r.json"});
        const Outcome r = study(args);
        EXPECT_EQ(r.status, 0) << command[0] << r.err;
    }
    // The proposal's own sweep, run again on the file written: the peaks it reported.
    const auto again = results("r.json");
    for (std::size_t c = 0; c < 8; ++c) {
        EXPECT_EQ(again["counts"][c]["sweep"]["count"].number(),
                  s["proposal"]["counts"][c]["count"].number())
            << c;
    }
    const Outcome refused =
        study({"scale", "--design", tank, "--initial", "0.1,0,0", "--output", "x.toml"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--initial: " + tank + " has 4 plant states: takes 4 numbers"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(work_ / "x.toml"));
}

// A scale of the JSON (one integer, or a list of each row's) as `separator` joins them, as a
// design file's list and the tables' text do ("," in both).
std::string scales_text(const json_value::Value& v, const std::string& separator) {
    if (v.type() != json_value::Value::Type::array) {
        return std::to_string(v.integer());
    }
    std::string text;
    for (std::size_t i = 0; i < v.size(); ++i) {
        text += (i > 0 ? separator : "") + std::to_string(v[i].integer());
    }
    return text;
}
// A design file's scale: the one number, or the rows' list.
std::string scale_in_file(const json_value::Value& v) {
    const std::string text = scales_text(v, ",");
    return v.type() == json_value::Value::Type::array ? "[" + text + "]" : text;
}

TEST_F(PendStudyDesign, WordlengthWritesTheFewestBitsDesign) {
    const Outcome o = study({"wordlength", "--bits", "10..16", "--steps", "3000", "--output",
                             "few.toml", "--json", "w.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto w = results("w.json");
    const std::int64_t bits = w["fewest_bits"].integer();
    EXPECT_GE(bits, 10);
    EXPECT_EQ(w["written"]["file"].string(), "few.toml");
    // The design written has the scales of that row.
    const auto& row = w["rows"][static_cast<std::size_t>(16 - bits)];
    ASSERT_EQ(row["bits"].integer(), bits);
    const std::string design = slurp(work_ / "few.toml");
    EXPECT_NE(design.find("state_scale = " + scale_in_file(row["state_scale"]) + "\n"),
              std::string::npos)
        << design;
    EXPECT_NE(design.find("output_scale = " + scale_in_file(row["output_scale"]) + "\n"),
              std::string::npos)
        << design;
    EXPECT_EQ(study({"run", "--design", "few.toml"}).status, 0);
    // Its counts keep their word length, through scale too, and both are tables' to take.
    if (bits < 16) {
        EXPECT_NE(design.find("word_length = " + std::to_string(bits) + " "), std::string::npos)
            << design;
    }
    const Outcome scaled =
        study({"scale", "--design", "few.toml", "--output", "scaled.toml", "--json", "s.json"});
    ASSERT_EQ(scaled.status, 0) << scaled.err;
    const Outcome again = study({"run", "--design", "scaled.toml", "--json", "r.json"});
    ASSERT_EQ(again.status, 0) << again.err;
    // (The reader refuses counts that are not multiples of 2^(16 - word_length).)
    EXPECT_EQ(results("r.json")["arithmetic"]["word_length"].integer(), bits);
    for (const char* file : {"few.toml", "scaled.toml"}) {
        const Outcome header = study({"tables", "--design", file, "--output", "t.h"});
        EXPECT_EQ(header.status, 0) << file << ": " << header.err;
    }
    // The second table: Q31 counts, a run for every row that fits.
    EXPECT_NE(o.out.find("32-bit states and 64-bit sums"), std::string::npos);
    EXPECT_TRUE(row["q31"]["kept"].boolean());
}

// A data file's columns by the names of its first line: each column's fields in order.
std::map<std::string, std::vector<std::string>> named_columns(const std::string& text,
                                                              std::vector<std::string>& names) {
    std::istringstream in(text);
    std::map<std::string, std::vector<std::string>> columns;
    std::string line;
    std::getline(in, line);
    std::istringstream header(line);
    names.clear();
    for (std::string name; header >> name;) {
        names.push_back(name);
    }
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; fields >> field;) {
            f.push_back(field);
        }
        if (f.empty()) {
            continue;
        }
        EXPECT_EQ(f.size(), names.size()) << line;
        for (std::size_t i = 0; i < f.size() && i < names.size(); ++i) {
            columns[names[i]].push_back(f[i]);
        }
    }
    return columns;
}

// A data file's field is the JSON's figure, bit for bit: NaN where the JSON holds null (a figure
// the tables show as "-", "lost" or "unbounded").
::testing::AssertionResult holds(const std::string& field, const json_value::Value& v) {
    if (v.is_null() ? field == "NaN" : field != "NaN" && std::stod(field) == v.number()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << field << " against " << (v.is_null() ? "null" : v.text());
}

// wordlength --data: a line per word length under a line naming the columns, each figure the
// JSON's own, NaN where the tables show "-" or "lost"; the fewest bits and the tolerance in the
// JSON.
TEST_F(PendStudyDesign, WordlengthDataHoldsTheTablesFigures) {
    const Outcome o =
        study({"wordlength", "--data", "w.dat", "--tolerance", "0.02", "--json", "w.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> names;
    auto d = named_columns(slurp(work_ / "w.dat"), names);
    EXPECT_EQ(names, (std::vector<std::string>{"bits", "reference_margin", "q15_kept", "q15_offset",
                                               "q15_band_low", "q15_band_high", "q15_band_width",
                                               "q31_kept", "q31_offset", "q31_band_low",
                                               "q31_band_high", "q31_band_width"}));
    const auto w = results("w.json");
    EXPECT_EQ(w["tolerance"].number(), 0.02);
    EXPECT_GE(w["fewest_bits"].integer(), 6);
    const auto& rows = w["rows"];
    ASSERT_EQ(rows.size(), 11U);
    ASSERT_EQ(d["bits"].size(), 11U);
    int nan_seen = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(d["bits"][i], std::to_string(16 - static_cast<int>(i)));
        EXPECT_EQ(r["bits"].integer(), 16 - static_cast<int>(i));
        for (const std::string counts : {"q15", "q31"}) {
            const auto& run = r[counts];
            EXPECT_EQ(d[counts + "_kept"][i], run["kept"].boolean() ? "1" : "0");
            EXPECT_TRUE(holds(d[counts + "_offset"][i], run["offset"])) << i;
            const bool band = !run["position_band"].is_null();
            EXPECT_TRUE(band ? holds(d[counts + "_band_low"][i], run["position_band"]["min"])
                             : d[counts + "_band_low"][i] == "NaN");
            EXPECT_TRUE(band ? holds(d[counts + "_band_high"][i], run["position_band"]["max"])
                             : d[counts + "_band_high"][i] == "NaN");
            EXPECT_TRUE(holds(d[counts + "_band_width"][i], run["band_width"])) << i;
            nan_seen += static_cast<int>(run["offset"].is_null());
        }
        const auto& margin = r["reference_margin"];
        const bool edge = margin["outcome"].string() == "edge";
        EXPECT_TRUE(edge ? holds(d["reference_margin"][i], margin["kept"])
                         : d["reference_margin"][i] == "NaN");
        nan_seen += static_cast<int>(!edge);
    }
    EXPECT_GT(nan_seen, 0) << o.out;  // the lost rows are among them
}

// wordlength of another shape (the levitated ball): --output writes the fewest bits' design,
// which run reads back and runs as that row's loop; --data names each figure after the judged
// output; --initial is refused, the design starting at its own plant.initial.
TEST_F(PendStudyDesign, WordlengthOfAnotherShape) {
    const std::string maglev = DESIGNS_DIR "/maglev.toml";
    const Outcome o =
        study({"wordlength", "--design", maglev, "--reference", "1", "--steps", "300", "--bits",
               "8..10", "--output", "few.toml", "--data", "w.dat", "--json", "w.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto w = results("w.json");
    const std::int64_t bits = w["fewest_bits"].integer();
    EXPECT_EQ(bits, 9);  // 8 bits move the rest point past a fifth of the judge's tolerance
    EXPECT_EQ(w["judged"]["position"]["tolerance"].number(), (0.02 * 0.004) / 5.0);
    EXPECT_EQ(w["written"]["file"].string(), "few.toml");
    const auto& row = w["rows"][static_cast<std::size_t>(10 - bits)];
    const Outcome back = study({"run", "--design", "few.toml", "--reference", "1", "--steps", "300",
                                "--output", "", "--json", "r.json"});
    ASSERT_EQ(back.status, 0) << back.err;
    const auto r = results("r.json");
    EXPECT_EQ(r["design"]["shape"]["controller_states"].integer(), 3);
    EXPECT_TRUE(r["verdict"]["kept"].boolean());
    const auto& band = row["q15"]["judged"]["position"]["band"];
    EXPECT_EQ(r["tail"]["position"]["min"].number(), band["min"].number());
    EXPECT_EQ(r["tail"]["position"]["max"].number(), band["max"].number());
    std::vector<std::string> names;
    auto d = named_columns(slurp(work_ / "w.dat"), names);
    EXPECT_EQ(
        names,
        (std::vector<std::string>{
            "bits", "reference_margin", "q15_kept", "q15_position_offset", "q15_position_band_low",
            "q15_position_band_high", "q15_position_band_width", "q31_kept", "q31_position_offset",
            "q31_position_band_low", "q31_position_band_high", "q31_position_band_width"}));
    ASSERT_EQ(d["bits"].size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        for (const std::string counts : {"q15", "q31"}) {
            const auto& run = w["rows"][i][counts]["judged"]["position"];
            EXPECT_TRUE(holds(d[counts + "_position_offset"][i], run["offset"])) << i;
            EXPECT_TRUE(holds(d[counts + "_position_band_low"][i], run["band"]["min"])) << i;
            EXPECT_TRUE(holds(d[counts + "_position_band_width"][i], run["band_width"])) << i;
        }
    }
    const Outcome refused =
        study({"wordlength", "--design", maglev, "--initial", "0,0,0,0", "--output", "x.toml"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--initial: " + maglev + " has 3 plant states: takes 3 numbers"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(work_ / "x.toml"));
}

// scale --data: a line per count under a line naming the columns, each figure the JSON's own;
// the references and headroom the proposal is sized for in the JSON.
TEST_F(PendStudyDesign, ScaleDataHoldsTheTablesFigures) {
    const Outcome o = study({"scale", "--data", "s.dat", "--headroom", "0.75", "--json", "s.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> names;
    auto d = named_columns(slurp(work_ / "s.dat"), names);
    EXPECT_EQ(names,
              (std::vector<std::string>{"index", "channel", "scenario_count", "scenario_headroom",
                                        "sweep_count", "sweep_headroom", "bound_count",
                                        "bound_headroom", "proposal_count", "proposal_headroom"}));
    const auto s = results("s.json");
    EXPECT_EQ(s["headroom"].number(), 0.75);
    EXPECT_GT(s["up_to"].number(), s["scenario"]["reference"].number());
    const char* channels[] = {"sensor angle", "sensor position", "sensor drive", "state 0",
                              "state 1",      "state 2",         "state 3",      "command"};
    ASSERT_EQ(d["index"].size(), 8U);
    for (std::size_t c = 0; c < 8; ++c) {
        const auto& counts = s["counts"][c];
        std::string name = channels[c];
        EXPECT_EQ(counts["channel"].string(), name);
        EXPECT_EQ(d["index"][c], std::to_string(c));
        std::replace(name.begin(), name.end(), ' ', '_');
        EXPECT_EQ(d["channel"][c], name);
        for (const std::string figures : {"scenario", "sweep", "bound"}) {
            EXPECT_TRUE(holds(d[figures + "_count"][c], counts[figures]["count"])) << name;
            EXPECT_TRUE(holds(d[figures + "_headroom"][c], counts[figures]["headroom_bits"]))
                << name;
        }
        const auto& proposal = s["proposal"]["counts"][c];
        EXPECT_TRUE(holds(d["proposal_count"][c], proposal["count"])) << name;
        EXPECT_TRUE(holds(d["proposal_headroom"][c], proposal["headroom_bits"])) << name;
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
        EXPECT_TRUE(
            dash.out.starts_with(sub == "scale" ? "index channel " : "bits reference_margin "))
            << sub;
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
    const Outcome o = study({"run", "--design", design, "--json", "r.json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(o.out.starts_with(design + ": real gains quantized to 12-bit coefficients"))
        << o.out;
    // The JSON says the same: the note and the word length and scales it chose.
    const auto r = results("r.json");
    EXPECT_EQ(design + ": " + r["design"]["quantization"].string() + "\n",
              o.out.substr(0, o.out.find('\n') + 1));
    EXPECT_EQ(r["design"]["file"].string(), design);
    EXPECT_EQ(r["arithmetic"]["word_length"].integer(), 12);
    // Each state row's scale from its own gains (0.1 to 0.4): four scales, the smallest row's
    // the smallest.
    const auto& scales = r["arithmetic"]["state_scale"];
    ASSERT_EQ(scales.size(), 4U);
    EXPECT_LT(scales[0].integer(), scales[3].integer());
    EXPECT_NE(o.out.find("state scales " + scales_text(scales, ",") + ", output scales " +
                         scales_text(r["arithmetic"]["output_scale"], ",")),
              std::string::npos)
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
        {{"scale", "--headroom", "-1"}, "--headroom: -1 is outside 0 to 15"},
        {{"scale", "--headroom", "16"}, "--headroom: 16 is outside 0 to 15"},
        {{"scale", "--headroom", "nan"}, "--headroom: not a finite number"},
        {{"scale", "--headroom", "inf"}, "--headroom: not a finite number"},
        {{"scale", "--up-to", "0.5"}, "--up-to: 0.5 is below the reference, 0.9"},
        {{"scale", "--reference", "1.2", "--up-to", "1.1"},
         "--up-to: 1.1 is below the reference, 1.2"},
        {{"scale", "--up-to", "two"}, "--up-to: not a number"},
        {{"scale", "--output", "no/such/dir/s.toml"}, "--output: cannot create"},
        {{"wordlength", "--bits", "1..16"}, "--bits: word lengths must lie within 2..16"},
        {{"wordlength", "--bits", "6..17"}, "--bits: word lengths must lie within 2..16"},
        {{"wordlength", "--bits", "16-6"}, "--bits: not a range LO..HI"},
        {{"wordlength", "--bits", "a..b"}, "--bits: not a range LO..HI"},
        {{"wordlength", "--bits", "16..15"},
         "--bits: 16..15 is reversed: LO comes first, as in 15..16"},
        {{"wordlength", "--tolerance", "0"}, "--tolerance: 0 is not above 0"},
        {{"wordlength", "--output", "no/such/dir/w.toml"}, "--output: cannot create"},
        {{"tables", "--output", "no/such/dir/t.h"}, "--output: cannot create"},
        // scale's default design is not written either.
        {{"scale", "--data", "no/such/dir/s.dat"}, "--data: cannot create no/such/dir/s.dat"},
        {{"wordlength", "--output", "w.toml", "--data", "."}, "--data: cannot create ."},
        {{"scale", "--output", "-", "--data", "-"},
         "--data -: standard output already carries another file"},
    };
    for (const Case& c : cases) {
        expect_refused(study(c.args), c.args, 2, study_refusal(c.args), c.named);
    }
}

// A copy of the design file `name` in root_/in, with `from` replaced by `to` (each must occur):
// the path of the copy.
std::string edited_design(const fs::path& root, const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& edits,
                          const std::string& as) {
    std::string text = slurp(DESIGNS_DIR "/" + name);
    for (const auto& [from, to] : edits) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) {
            text.replace(at, from.size(), to);
        }
    }
    fs::create_directories(root / "in");
    const fs::path path = root / "in" / as;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// --initial on a design of another shape: its plant states in the order of its states names,
// the same run, byte for byte, as the design with those values as its plant.initial; the JSON
// names each value by its state.
TEST_F(PendStudyDesign, InitialTakesADesignsPlantStates) {
    struct Case {
        std::string design;
        std::string values;   // --initial's text
        std::string initial;  // the same as the file's plant.initial
        std::vector<std::string> names;
        std::vector<double> numbers;
    };
    const std::vector<Case> cases = {
        {"maglev.toml",
         "0.0015,-0.02,0.25",
         "[0.0015, -0.02, 0.25]",
         {"position", "velocity", "current"},
         {0.0015, -0.02, 0.25}},
        {"dc_motor.toml", "3,-150", "[3.0, -150.0]", {"current", "speed"}, {3.0, -150.0}},
    };
    for (const Case& c : cases) {
        const std::string started = edited_design(
            root_, c.design, {{"[plant]\n", "[plant]\ninitial = " + c.initial + "\n"}},
            "started_" + c.design);
        for (const std::string controller : {"fixed", "ideal"}) {
            const std::vector<std::string> common = {"--reference",  "1",       "--steps", "300",
                                                     "--controller", controller};
            std::vector<std::string> given = {"run",       "--design", DESIGNS_DIR "/" + c.design,
                                              "--initial", c.values,   "--output",
                                              "given.txt", "--json",   "given.json"};
            std::vector<std::string> filed = {"run",       "--design", started,     "--output",
                                              "filed.txt", "--json",   "filed.json"};
            given.insert(given.end(), common.begin(), common.end());
            filed.insert(filed.end(), common.begin(), common.end());
            const Outcome a = study(given);
            const Outcome b = study(filed);
            ASSERT_EQ(a.status, 0) << shown(given) << a.err;
            ASSERT_EQ(b.status, 0) << shown(filed) << b.err;
            EXPECT_EQ(slurp(work_ / "given.txt"), slurp(work_ / "filed.txt")) << shown(given);
            // The same JSON but for the file it names and its digest.
            const auto ga = results("given.json");
            const auto fa = results("filed.json");
            std::string given_json = slurp(work_ / "given.json");
            for (const std::string key : {"file", "sha256"}) {
                const std::string from = "\"" + ga["design"][key].string() + "\"";
                const std::size_t at = given_json.find(from);
                ASSERT_NE(at, std::string::npos) << key;
                given_json.replace(at, from.size(), "\"" + fa["design"][key].string() + "\"");
            }
            EXPECT_EQ(given_json, slurp(work_ / "filed.json")) << shown(given);
            const auto& initial = ga["scenario"]["initial"];
            EXPECT_EQ(initial.keys(), c.names);
            for (std::size_t i = 0; i < c.names.size(); ++i) {
                EXPECT_EQ(initial[c.names[i]].number(), c.numbers[i]) << c.names[i];
            }
            // Not the design's own start: the option took effect.
            const Outcome own =
                study({"run", "--design", DESIGNS_DIR "/" + c.design, "--reference", "1", "--steps",
                       "300", "--controller", controller, "--output", "own.txt"});
            ASSERT_EQ(own.status, 0) << own.err;
            EXPECT_NE(slurp(work_ / "own.txt"), slurp(work_ / "given.txt")) << c.design;
            for (const char* f :
                 {"given.txt", "filed.txt", "own.txt", "given.json", "filed.json"}) {
                fs::remove(work_ / f);
            }
        }
    }
    // settle and margin start there too.
    for (const std::string sub : {"settle", "margin"}) {
        const std::string maglev = DESIGNS_DIR "/maglev.toml";
        const Outcome o = study({sub, "--design", maglev, "--initial", "0.001,0,0", "--steps",
                                 "200", "--format", "json"});
        ASSERT_EQ(o.status, 0) << sub << o.err;
        const auto j = json_value::Value::parse(o.out);
        EXPECT_EQ(j["scenario"]["initial"]["position"].number(), 0.001) << sub;
    }
}

// A wrong count or a value not finite: one line naming --initial and the reason, status 2,
// nothing written. For the program and designs of its shape, the program's words.
TEST_F(PendStudyDesign, InitialRefusesAWrongCountForTheDesign) {
    const std::string maglev = DESIGNS_DIR "/maglev.toml";
    const std::string motor = DESIGNS_DIR "/dc_motor.toml";
    const std::string takes3 =
        "has 3 plant states: takes 3 numbers, position,velocity,current, "
        "separated by commas: ";
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{"run", "--design", maglev, "--initial", "0,0"},
         "--initial: " + maglev + " " + takes3 + "0,0"},
        {{"run", "--design", maglev, "--initial", "0,0,0,0"}, takes3 + "0,0,0,0"},
        {{"settle", "--design", maglev, "--initial", "0,0,0,"}, takes3 + "0,0,0,"},
        {{"margin", "--design", maglev, "--initial", "0,0,0,0,0,0"}, takes3 + "0,0,0,0,0,0"},
        {{"run", "--design", motor, "--initial", "1"},
         "has 2 plant states: takes 2 numbers, current,speed, separated by commas: 1"},
        {{"run", "--design", maglev, "--initial", "0,inf,0"},
         "--initial: not a finite number: inf"},
        {{"margin", "--design", maglev, "--initial", "nan,0,0"}, "--initial: not a finite number"},
        {{"run", "--design", motor, "--initial", "1e999,0"}, "--initial: out of range"},
        {{"run", "--design", motor, "--initial", "0,,0"}, "--initial: "},
        {{"run", "--design", kProgram, "--initial", "0,0,0"},
         "--initial: takes 4 numbers, A,P,W,V, separated by commas: 0,0,0"},
        {{"scale", "--design", kProgram, "--initial", "0,0,0,0,0"},
         "--initial: takes 4 numbers, A,P,W,V, separated by commas: 0,0,0,0,0"},
        {{"wordlength", "--design", kProgram, "--initial", "0"},
         "--initial: takes 4 numbers, A,P,W,V, separated by commas: 0"},
    };
    for (const Case& c : cases) {
        expect_refused(study(c.args), c.args, 2, study_refusal(c.args), c.named);
    }
    // The order of the options does not matter: --initial before --design is counted by it.
    const std::vector<std::string> before = {"run", "--initial", "0,0", "--design", maglev};
    expect_refused(study(before), before, 2, study_refusal(before), takes3 + "0,0");
}

// A design's long state and output names widen the tables' name columns: every row of a table
// keeps its columns under its heading's.
TEST_F(PendStudyDesign, LongNamesWidenTheColumns) {
    const std::string state = "ball_gap_deviation_from_rest";
    const std::string output = "ball_gap_deviation_from_rest_in_metres";
    const std::string design =
        edited_design(root_, "maglev.toml",
                      {{"states = [\"position\"", "states = [\"" + state + "\""},
                       {"outputs = [\"position\"]",
                        "outputs = [\"" + output + "\", \"coil_current_in_amperes\"]"},
                       {"C = [[1.0, 0.0, 0.0]]", "C = [[1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]"},
                       {"D = [[0.0]]", "D = [[0.0], [0.0]]"},
                       {"range = [0.004]", "range = [0.004, 2.0]"},
                       {"reference = [-0.0005]", "reference = [-0.0005, 0.0]"},
                       {"B_real = [[0.258172], [31.4464], [-73.332]]",
                        "B_real = [[0.258172, 0.0], [31.4464, 0.0], [-73.332, 0.0]]"},
                       {"D_real = [[15757.1]]", "D_real = [[15757.1, 0.0]]"},
                       {"bound = { position = 0.008 }", "bound = { " + output + " = 0.008 }"}},
                      "long_names.toml");
    // The lines of `text` from the one that starts with `from` up to the next empty line.
    const auto table = [](const std::string& text, const std::string& from) {
        std::vector<std::string> lines;
        std::istringstream in(text.substr(std::min(text.find("\n" + from) + 1, text.size())));
        for (std::string line; std::getline(in, line) && !line.empty();) {
            lines.push_back(line);
        }
        return lines;
    };
    const Outcome run =
        study({"run", "--design", design, "--reference", "1", "--steps", "300", "--output", ""});
    ASSERT_EQ(run.status, 0) << run.err;
    // The tail band: every band's " .. " at one column.
    const auto bands = table(run.out, output);
    ASSERT_EQ(bands.size(), 2U) << run.out;
    EXPECT_TRUE(bands[1].starts_with("coil_current_in_amperes "));
    EXPECT_EQ(bands[0].find(" .. "), bands[1].find(" .. ")) << run.out;
    // The count table: the name column as wide as its longest, "sensor " + output; every row as
    // long as the heading, so each figure stands right-aligned under it.
    const auto counts = table(run.out, "count ");
    ASSERT_EQ(counts.size(), 7U) << run.out;
    EXPECT_TRUE(counts[1].starts_with("sensor " + output + " ")) << run.out;
    for (const std::string& line : counts) {
        EXPECT_EQ(line.size(), counts[0].size()) << line;
    }
    // margin of the long-named state: each row's value ends where the heading's name does.
    const Outcome margin =
        study({"margin", "--design", design, "--state", state, "--steps", "100", "--threads", "2"});
    ASSERT_EQ(margin.status, 0) << margin.err;
    const auto rows = table(margin.out, "controller ");
    ASSERT_EQ(rows.size(), 6U) << margin.out;
    const std::size_t end = rows[0].find(state) + state.size();
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_NE(rows[i][end - 1], ' ') << rows[i];
        EXPECT_EQ(rows[i][end], ' ') << rows[i];
    }
}

// The edges of the ranges are taken: word lengths 2 and 16, a range of one, and --up-to at the
// reference itself.
TEST_F(PendStudyDesign, TheRangesEdgesAreTaken) {
    const auto json = [this](std::vector<std::string> args) {
        args.insert(args.end(), {"--format", "json"});
        const Outcome o = study(args);
        EXPECT_EQ(o.status, 0) << shown(args) << o.err;
        return json_value::Value::parse(o.out);
    };
    const auto two = json({"wordlength", "--steps", "300", "--bits", "2..2", "--output", ""});
    ASSERT_EQ(two["rows"].size(), 1U);
    EXPECT_EQ(two["rows"][0]["bits"].integer(), 2);
    EXPECT_FALSE(two["rows"][0]["q15"]["kept"].boolean());
    const auto both = json({"wordlength", "--steps", "300", "--bits", "15..16", "--output", ""});
    ASSERT_EQ(both["rows"].size(), 2U);
    EXPECT_EQ(both["rows"][1]["bits"].integer(), 15);
    EXPECT_TRUE(both["rows"][1]["q15"]["kept"].boolean());
    const auto scale = json({"scale", "--steps", "300", "--up-to", "0.9", "--output", ""});
    EXPECT_EQ(scale["up_to"].number(), 0.9);
}

}  // namespace

namespace {

const std::string kCartPole = DESIGNS_DIR "/cart_pole.toml";

// linearize writes the cart-pole's linear plant as a design that run, settle, margin and map
// read: the plant run runs is the one linearize reports.
TEST_F(PendStudyDesign, LinearizeWritesADesignEverySubcommandReads) {
    const Outcome made = study({"linearize", "--design", kCartPole, "--output", "linear.toml",
                                "--json", "linearize.json"});
    ASSERT_EQ(made.status, 0) << made.err;
    const json_value::Value lin = results("linearize.json");
    EXPECT_EQ(lin["file"].string(), "linear.toml");
    const Outcome ran = study({"run", "--design", "linear.toml", "--reference", "0.2", "--steps",
                               "300", "--output", "", "--json", "run.json"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const json_value::Value run = results("run.json");
    // Each entry's text: the shortest that reads back to its double, so equal text is equal bits.
    const auto entries = [](const json_value::Value& m) {
        std::vector<std::string> out;
        for (const json_value::Value& row : m.array()) {
            for (const json_value::Value& v : row.array()) {
                out.push_back(v.text());
            }
        }
        return out;
    };
    for (const char* key : {"A", "B", "C", "D"}) {
        EXPECT_EQ(entries(run["design"]["plant"][key]), entries(lin["design"]["plant"][key]))
            << key;
    }
    EXPECT_FALSE(run["design"].has("cart_pole"));
    EXPECT_TRUE(lin["design"].has("cart_pole"));
    const Outcome nonlinear = study({"run", "--design", kCartPole, "--reference", "0.2", "--steps",
                                     "300", "--output", "", "--json", "nonlinear.json"});
    ASSERT_EQ(nonlinear.status, 0) << nonlinear.err;
    EXPECT_EQ(results("nonlinear.json")["design"]["cart_pole"]["substeps"].number(), 10.0);
    for (const char* sub : {"settle", "margin", "map"}) {
        const Outcome o = study({sub, "--design", "linear.toml", "--steps", "100"});
        EXPECT_EQ(o.status, 0) << sub << ": " << o.err;
    }
}

// A linear design is no cart-pole to linearize; nothing is written. scale sizes a cart-pole's
// counts on the nonlinear plant's own runs.
TEST_F(PendStudyDesign, LinearizeRefusesALinearDesignAndScaleTakesACartPole) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{"linearize", "--design", kProgram}, "not a cart-pole design"},
        {{"linearize"}, "--design is required"},
    };
    for (const Case& c : cases) {
        expect_refused(study(c.args), c.args, 2, study_refusal(c.args), c.named);
    }
    // Kept up to 0.23 (wrap/floor): a proposal for references up to 0.15 keeps it.
    const Outcome scaled = study({"scale", "--design", kCartPole, "--reference", "0.1", "--up-to",
                                  "0.15", "--output", "", "--json", "scaled.json"});
    ASSERT_EQ(scaled.status, 0) << scaled.err;
    const auto scale = results("scaled.json");
    EXPECT_EQ(scale["design"]["cart_pole"]["substeps"].number(), 10.0);
    EXPECT_TRUE(scale["after"]["kept"].boolean());
}

// A JSON value as one line, each number as written: equal lines, equal values bit for bit.
std::string flat(const json_value::Value& v) {
    using Type = json_value::Value::Type;
    switch (v.type()) {
        case Type::null:
            return "null";
        case Type::boolean:
            return v.boolean() ? "true" : "false";
        case Type::number:
            return v.text();
        case Type::string:
            return "\"" + v.string() + "\"";
        case Type::array: {
            std::string s = "[";
            for (const json_value::Value& item : v.array()) {
                s += flat(item) + ",";
            }
            return s + "]";
        }
        case Type::object: {
            std::string s = "{";
            for (const std::string& key : v.keys()) {
                s += key + ":" + flat(v[key]) + ",";
            }
            return s + "}";
        }
    }
    return "";
}

// scale's proposal of a noisy, late, disturbed cart-pole is that loop with the new counts: run
// reads it as the same nonlinear plant with the same effects, not its linearization.
TEST_F(PendStudyDesign, AWrittenCartPoleKeepsItsModelAndEffects) {
    std::string text = slurp(kCartPole);
    const auto add_after = [&](const std::string& line, const std::string& more) {
        text.insert(text.find(line) + line.size(), more);
    };
    add_after("reference = [0.0, 1.0]\n", "noise = [1e-5, 2e-5]\nadc_bits = [15, 16]\n");
    add_after("reference_gain = 0.0\n", "delay = 0.2\n");
    text += "\n[disturbance]\nkind = \"pulse\"\nsize = 0.05\nat = 0.5\nwidth = 0.05\n";
    std::ofstream(work_ / "noisy.toml") << text;
    const Outcome scaled = study({"scale", "--design", "noisy.toml", "--reference", "0.1",
                                  "--up-to", "0.15", "--steps", "500", "--output", "s.toml"});
    ASSERT_EQ(scaled.status, 0) << scaled.err;
    for (const char* design : {"noisy.toml", "s.toml"}) {
        const Outcome o = study({"run", "--design", design, "--reference", "0.1", "--steps", "50",
                                 "--output", "", "--json", std::string(design) + ".json"});
        ASSERT_EQ(o.status, 0) << design << ": " << o.err;
    }
    const json_value::Value given = results("noisy.toml.json")["design"];
    const json_value::Value written = results("s.toml.json")["design"];
    ASSERT_TRUE(written.has("cart_pole"));
    ASSERT_TRUE(written.has("effects"));
    EXPECT_EQ(flat(written["cart_pole"]), flat(given["cart_pole"]));
    EXPECT_EQ(flat(written["effects"]), flat(given["effects"]));
    EXPECT_EQ(flat(written["plant"]), flat(given["plant"]));
    EXPECT_EQ(written["effects"]["delay"].number(), 0.2);
    EXPECT_EQ(written["effects"]["adc_bits"][0].integer(), 15);
}

}  // namespace
