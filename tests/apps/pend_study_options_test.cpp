// pend_study's command line, through the program: every option's default as --help states it and
// as it runs, the ranges' edges, the exit statuses, the progress line (on a terminal only) and
// the scenario line.
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_test.h"

namespace {

using namespace program_test;

using Defaults = std::map<std::string, std::string>;

// The CPUs this process may run on, in order.
std::vector<std::size_t> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<std::size_t> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (std::size_t c = 0; c < std::size_t{CPU_SETSIZE}; ++c) {
            if (CPU_ISSET(c, &set)) {
                cpus.push_back(c);
            }
        }
    }
    return cpus;
}

// The defaults the README gives, option by option ("" for "no file by default"); the map's and
// the margin's threads default to every core this process may run on. Every subcommand prints
// its table unless --format json, and writes no JSON file unless --json FILE.
Defaults documented(const std::string& sub) {
    Defaults d;
    if (sub == "run") {
        d = {{"reference", "0.9"},      {"initial", "0,0,0,0"}, {"steps", "71"},
             {"controller", "fixed"},   {"overflow", "wrap"},   {"rounding", "floor"},
             {"output", "pend_run.txt"}};
    } else if (sub == "settle") {
        d = {{"reference", "0.9"}, {"initial", "0,0,0,0"}, {"steps", "10000"}, {"output", ""}};
    } else if (sub == "margin") {
        d = {{"reference", "0.9"}, {"initial", "0,0,0,0"},
             {"steps", "2000"},    {"threads", std::to_string(allowed_cpus().size())},
             {"output", ""},       {"state", "angle"}};
    } else {
        d = {{"reference", "0.9"},
             {"steps", "1000"},
             {"grid", "201"},
             {"x", "angle:-0.6:1.8"},
             {"y", "rate:-20:35"},
             {"controllers", "wrap/floor,saturate/floor,ideal"},
             {"threads", std::to_string(allowed_cpus().size())},
             {"output", "pend_map.dat"}};
    }
    d["format"] = "table";
    d["json"] = "";
    d["design"] = "";
    d["seed"] = "1";
    if (sub == "margin" || sub == "map") {
        d["trials"] = "1";
    }
    if (sub == "run") {
        d["counts"] = "";
    }
    if (sub == "run" || sub == "margin" || sub == "map") {
        d["yes"] = "off";  // a flag
    }
    return d;
}

// No design means the program's loop, which designs/program.toml is.
const std::string kProgramDesign = DESIGNS_DIR "/program.toml";

// The default each option's help states: V of "(default V)" or of "V (default)", N of
// "(default every core: N)", "" for "(none by default)", "off" for a flag's "(off by
// default...)", "?" when it states none.
// Each option's help text, by name (without its dashes), its continuation lines joined.
std::map<std::string, std::string> option_help(const std::string& help) {
    static const std::regex option_line(R"(^  (?:-\w,)?--([a-z-]+)(.*)$)");
    std::map<std::string, std::string> text;
    std::string current;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, option_line)) {
            current = m[1];
            text[current] = m[2];
        } else if (!current.empty() && line.starts_with("    ")) {
            text[current] += " " + line;
        } else {
            current.clear();
        }
    }
    return text;
}

Defaults stated_defaults(const std::string& help) {
    std::map<std::string, std::string> text = option_help(help);
    text.erase("help");
    static const std::regex cores(R"(\(default every core: (\d+)\))");
    static const std::regex value(R"(\(default ([^)]+)\))");
    static const std::regex word(R"((\S+) \(default\))");
    Defaults defaults;
    for (const auto& [name, t] : text) {
        std::smatch m;
        std::string& d = defaults[name];
        if (std::regex_search(t, m, cores) || std::regex_search(t, m, value) ||
            std::regex_search(t, m, word)) {
            d = m[1];
        } else if (t.find("(off by default") != std::string::npos) {
            d = "off";
        } else if (t.find("(none by default)") == std::string::npos) {
            d.push_back('?');
        }
    }
    return defaults;
}

// Every file in a folder, by name.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        files[e.path().filename().string()] = slurp(e.path());
    }
    return files;
}

std::string names(const std::map<std::string, std::string>& files) {
    std::string s;
    for (const auto& f : files) {
        s += f.first + " ";
    }
    return s;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

class PendStudyOptions : public ProgramTest {
protected:
    Outcome study(std::vector<std::string> args, const fs::path& dir = {},
                  const fs::path& stdout_path = {}) const {
        return run(PEND_STUDY_PATH, dir.empty() ? work_ : dir, false, std::move(args), {},
                   stdout_path);
    }

    // Runs pend_study in the work folder with its standard error on a pseudo-terminal (caught
    // in Outcome::err) when `terminal`, or in a file, and on the first `cpus` CPUs this process
    // may run on when `cpus` > 0.
    Outcome launch(std::vector<std::string> args, bool terminal, std::size_t cpus = 0) const {
        const fs::path out = root_ / "stdout";
        const fs::path err = root_ / "stderr";
        int master = -1;
        int slave = -1;
        if (terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return {};
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        const std::vector<std::size_t> allowed = allowed_cpus();
        for (std::size_t i = 0; i < cpus && i < allowed.size(); ++i) {
            CPU_SET(allowed[i], &set);
        }
        std::vector<char*> argv{const_cast<char*>(PEND_STUDY_PATH)};
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        char* envp[] = {nullptr};

        const pid_t pid = ::fork();
        if (pid == 0) {
            const bool err_ok = terminal ? ::dup2(slave, STDERR_FILENO) == STDERR_FILENO
                                         : freopen(err.c_str(), "wb", stderr) != nullptr;
            if (!err_ok || freopen(out.c_str(), "wb", stdout) == nullptr ||
                ::chdir(work_.c_str()) != 0 ||
                (cpus > 0 && ::sched_setaffinity(0, sizeof set, &set) != 0)) {
                ::_exit(127);
            }
            ::execve(argv[0], argv.data(), envp);
            ::_exit(127);
        }
        Outcome outcome;
        if (terminal) {
            ::close(slave);
            // Read until the child's side closes (EIO), so it never blocks on a full terminal.
            char buffer[4096];
            for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
                outcome.err.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(master);
        }
        int wstatus = 0;
        if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
            outcome.status = WEXITSTATUS(wstatus);
        }
        outcome.out = slurp(out);
        if (!terminal) {
            outcome.err = slurp(err);
        }
        return outcome;
    }
};

class EachSubcommand : public PendStudyOptions,
                       public ::testing::WithParamInterface<std::string> {};

TEST_P(EachSubcommand, HelpStatesTheDocumentedDefaultOfEveryOption) {
    const Outcome help = study({GetParam(), "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(stated_defaults(help.out), documented(GetParam())) << help.out;
}

// Each option given at the default its help states changes nothing, byte for byte: standard
// output, standard error and the files written. Every stated default is given in one run, which
// costs one default run, not one per option; only when that run differs is each option given
// alone, to name the one that changes it. (The map's thread count does not show in its output,
// so that check cannot tell threads apart: see TheHelpsThreadDefaultIsTheAffinity.)
TEST_P(EachSubcommand, EveryStatedDefaultIsTheDefaultRun) {
    const std::string sub = GetParam();
    const Outcome help = study({sub, "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const Defaults stated = stated_defaults(help.out);
    ASSERT_FALSE(stated.empty()) << help.out;

    const fs::path base_dir = root_ / "default";
    fs::create_directory(base_dir);
    const Outcome base = study({sub}, base_dir);
    ASSERT_EQ(base.status, 0) << base.err;
    EXPECT_EQ(base.err, "");
    const auto base_files = contents(base_dir);

    // Each option with its stated value as given on the command line.
    std::map<std::string, std::vector<std::string>> given;
    for (const auto& [option, stated_value] : stated) {
        const std::string value = option == "design" ? kProgramDesign : stated_value;
        if (value.empty()) {  // no file by default
            if (option == "output") {
                EXPECT_TRUE(base_files.empty())
                    << sub << " --" << option << ": " << names(base_files);
            }
            continue;
        }
        // A flag off by default is given alone: at the default work it changes nothing.
        given[option] = value == "off" ? std::vector<std::string>{"--" + option}
                                       : std::vector<std::string>{"--" + option, value};
    }
    // Runs the subcommand with these options in a folder of its own; true when it gives what the
    // default run gives, otherwise the checks fail, naming the options.
    const auto same_as_base = [&](const std::string& name,
                                  const std::vector<std::string>& options) {
        const fs::path dir = root_ / name;
        fs::create_directory(dir);
        std::vector<std::string> args{sub};
        args.insert(args.end(), options.begin(), options.end());
        const Outcome o = study(args, dir);
        const auto files = contents(dir);
        if (o.status == 0 && o.out == base.out && o.err == base.err && files == base_files) {
            return true;
        }
        EXPECT_EQ(o.status, 0) << shown(args) << ": " << o.err;
        EXPECT_EQ(o.out, base.out) << shown(args);
        EXPECT_EQ(o.err, base.err) << shown(args);
        EXPECT_TRUE(files == base_files)
            << shown(args) << ": " << names(files) << "against " << names(base_files);
        return false;
    };
    std::vector<std::string> all;
    for (const auto& [option, args] : given) {
        all.insert(all.end(), args.begin(), args.end());
    }
    if (same_as_base("every-default", all)) {
        return;
    }
    for (const auto& [option, args] : given) {
        same_as_base(option, args);
    }
}

INSTANTIATE_TEST_SUITE_P(PendStudy, EachSubcommand,
                         ::testing::Values("run", "settle", "margin", "map"));

// The help's thread count follows the CPU affinity the program is started with. It is the value
// the map runs with by default; the number of threads is not visible in what the map prints,
// so the library's test checks available_cores() against the affinity itself.
TEST_F(PendStudyOptions, TheHelpsThreadDefaultIsTheAffinity) {
    const std::size_t allowed = allowed_cpus().size();
    ASSERT_GE(allowed, 1U);
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, allowed}) {
        if (n > allowed) {
            continue;
        }
        const Outcome help = launch({"map", "--help"}, false, n);
        ASSERT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(stated_defaults(help.out)["threads"], std::to_string(n)) << help.out;
    }
}

// A run cut short is as cheap as a run can be; the costly edges (10,000,000 steps, a grid of
// 4001) are shown accepted by a refusal that only comes after every option's check: the output
// that cannot be created.
constexpr const char* kNoFolder = "no/such/folder/x";

TEST_F(PendStudyOptions, RangesAreAcceptedAtTheirEdgesAndRefusedJustPast) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string shown;  // in standard output (status 0) or in the diagnostic (status 2)
    };
    const std::string map_range = "angle -0.6..1.8, angle rate -20..35, ";
    const std::vector<Case> cases = {
        {{"run", "--steps", "1"}, 0, ", 1 steps\n"},
        {{"settle", "--steps", "1"}, 0, ", 1 steps\n"},
        {{"margin", "--steps", "1"}, 0, ", 1 steps\n"},
        {{"map", "--steps", "1", "--grid", "2"}, 0, "2 x 2 initial states, " + map_range + "1 "},
        // wrap/floor loses every cell at once, so the longest map accepted runs in no time.
        {{"map", "--steps", "10000000", "--grid", "2", "--threads", "2", "--controllers",
          "wrap/floor"},
         0,
         map_range + "10000000 steps each\n"},
        {{"map", "--grid", "2", "--steps", "5", "--threads", "1"}, 0, "5 steps each\n"},
        {{"map", "--grid", "2", "--steps", "5", "--threads", "1024"}, 0, "5 steps each\n"},
        {{"run", "--steps", "10000000", "--output", kNoFolder}, 2, "--output: cannot create"},
        {{"settle", "--steps", "10000000", "--output", kNoFolder}, 2, "--output: cannot create"},
        {{"margin", "--steps", "10000000", "--output", kNoFolder}, 2, "--output: cannot create"},
        {{"map", "--steps", "10000000", "--output", kNoFolder}, 2, "--output: cannot create"},
        {{"map", "--grid", "4001", "--output", kNoFolder}, 2, "--output: cannot create"},
        {{"run", "--steps", "0"}, 2, "--steps"},
        {{"run", "--steps", "10000001"}, 2, "--steps"},
        {{"settle", "--steps", "0"}, 2, "--steps"},
        {{"settle", "--steps", "10000001"}, 2, "--steps"},
        {{"margin", "--steps", "0"}, 2, "--steps"},
        {{"margin", "--steps", "10000001"}, 2, "--steps"},
        {{"map", "--steps", "0"}, 2, "--steps"},
        {{"map", "--steps", "10000001"}, 2, "--steps"},
        {{"map", "--grid", "1"}, 2, "--grid"},
        {{"map", "--grid", "4002"}, 2, "--grid"},
        {{"map", "--threads", "0"}, 2, "--threads"},
        {{"map", "--threads", "1025"}, 2, "--threads"},
        {{"map", "--initial", "0,0,0,0"}, 2, "--initial"},  // the map sets the initial state
        {{"scale", "--headroom", "0", "--output", kNoFolder}, 2, "--output: cannot create"},
        {{"scale", "--headroom", "15", "--output", kNoFolder}, 2, "--output: cannot create"},
        {{"scale", "--up-to", "0.9", "--output", kNoFolder}, 2, "--output: cannot create"},
        {{"wordlength", "--tolerance", "4.9e-324", "--output", kNoFolder},
         2,
         "--output: cannot create"},
        {{"wordlength", "--bits", "2..16", "--output", kNoFolder}, 2, "--output: cannot create"},
        {{"wordlength", "--bits", "16..16", "--output", kNoFolder}, 2, "--output: cannot create"},
        {{"run", "--reference", "1e-310", "--output", kNoFolder}, 2, "--output: cannot create"},
        {{"run", "--reference", "-1.7976931348623157e308", "--output", kNoFolder},
         2,
         "--output: cannot create"},
        {{"scale", "--headroom", "15.0000000000001"}, 2, "--headroom"},
        {{"scale", "--headroom", "-1e-300"}, 2, "--headroom"},
        {{"wordlength", "--tolerance", "-0"}, 2, "--tolerance"},
        {{"wordlength", "--bits", "17..17"}, 2, "--bits"},
    };
    for (const Case& c : cases) {
        fs::remove_all(work_);
        fs::create_directory(work_);
        const Outcome o = study(c.args);
        EXPECT_EQ(o.status, c.status) << shown(c.args) << o.err;
        if (c.status == 0) {
            EXPECT_EQ(o.err, "") << shown(c.args);
            EXPECT_NE(o.out.find(c.shown), std::string::npos) << shown(c.args) << o.out;
            continue;
        }
        expect_refused(o, c.args, c.status, study_refusal(c.args), c.shown);
    }
}

// Bad options, each refused before any work with one whole line in the program's words, "pend_study
// SUBCOMMAND: --option: the value and the reason", and status 2: ranges and choices, numbers by
// the one rule of numbers (decimal, nothing around them, nothing the type cannot hold), --help
// and --version alone, words where only options go.
TEST_F(PendStudyOptions, BadOptionsAreRefusedInTheProgramsWords) {
    struct Case {
        std::vector<std::string> args;
        std::string err;  // the whole of standard error, without "pend_study" and the line's end
    };
    const std::vector<Case> cases = {
        {{"wordlength", "--tolerance", "-1"}, " wordlength: --tolerance: -1 is not above 0"},
        {{"wordlength", "--tolerance", "0"}, " wordlength: --tolerance: 0 is not above 0"},
        {{"wordlength", "--tolerance", "1e-400"},
         " wordlength: --tolerance: underflows to 0 (nearer 0 than 4.9e-324): 1e-400"},
        {{"scale", "--headroom", "16"}, " scale: --headroom: 16 is outside 0 to 15"},
        {{"scale", "--headroom", "15.000001"}, " scale: --headroom: 15.000001 is outside 0 to 15"},
        {{"scale", "--headroom", "-0.5"}, " scale: --headroom: -0.5 is outside 0 to 15"},
        {{"run", "--controller", "Ideal"}, " run: --controller: Ideal is not one of fixed, ideal"},
        {{"run", "--overflow", "clip"}, " run: --overflow: clip is not one of wrap, saturate"},
        {{"run", "--rounding", "up"}, " run: --rounding: up is not one of floor, nearest"},
        {{"settle", "--format", "JSON"}, " settle: --format: JSON is not one of table, json"},
        {{"run", "--reference", "  5"},
         " run: --reference: spaces around a number are not taken:   5"},
        {{"run", "--reference", "5 "},
         " run: --reference: spaces around a number are not taken: 5 "},
        {{"run", "--reference", "1e-400"},
         " run: --reference: underflows to 0 (nearer 0 than 4.9e-324): 1e-400"},
        {{"run", "--reference", "-1e400"},
         " run: --reference: out of range (beyond 1.8e308): -1e400"},
        {{"run", "--reference", "0x10"},
         " run: --reference: hexadecimal is not taken, only decimal: 0x10"},
        {{"run", "--reference", "nan"}, " run: --reference: not a finite number: nan"},
        {{"run", "--reference", ""}, " run: --reference: not a number: "},
        {{"margin", "--initial", "0,0,1e-400,0"},
         " margin: --initial: underflows to 0 (nearer 0 than 4.9e-324): 1e-400"},
        {{"settle", "--initial", "0, 0,0,0"},
         " settle: --initial: spaces around a number are not taken:  0"},
        {{"map", "--x", "angle:0x1:2"}, " map: --x: hexadecimal is not taken, only decimal: 0x1"},
        {{"map", "--y", "rate:-1:1e999"}, " map: --y: out of range (beyond 1.8e308): 1e999"},
        {{"scale", "--up-to", "5 "}, " scale: --up-to: spaces around a number are not taken: 5 "},
        {{"run", "--steps", "0x10"}, " run: --steps: hexadecimal is not taken, only decimal: 0x10"},
        {{"run", "--steps", "5 "}, " run: --steps: spaces around a number are not taken: 5 "},
        {{"map", "--grid", " 9"}, " map: --grid: spaces around a number are not taken:  9"},
        {{"map", "--threads", "1e400"}, " map: --threads: out of range: 1e400"},
        {{"wordlength", "--bits", "16..2"},
         " wordlength: --bits: 16..2 is reversed: LO comes first, as in 2..16"},
        {{"wordlength", "--bits", "0x2..16"},
         " wordlength: --bits: hexadecimal is not taken, only decimal: 0x2"},
        {{"wordlength", "--bits", "2..17"},
         " wordlength: --bits: word lengths must lie within 2..16: 2..17"},
        {{"run", "--yes=maybe"}, " run: --yes: takes no value"},
        {{"--version", "extra"},
         ": unexpected argument 'extra': --version takes no other argument"},
        {{"--help", "run"}, ": unexpected argument 'run': --help takes no other argument"},
        {{"-h", "x"}, ": unexpected argument 'x': -h takes no other argument"},
        {{"run", "--help", "extra"},
         " run: unexpected argument 'extra': --help takes no other argument"},
        {{"map", "--grid", "3", "-h"},
         " map: unexpected argument '--grid': -h takes no other argument"},
        {{"run", "--", "extra"}, " run: unexpected argument 'extra': takes options only"},
        {{"tables", "extra"}, " tables: unexpected argument 'extra': takes options only"},
        {{"scale", "--steps"}, " scale: --steps: needs a value, N"},
        {{"tables", "--steps", "5"},
         " tables: unknown option --steps (pend_study tables --help lists them)"},
        {{"--steps", "5"}, ": unknown option --steps (pend_study --help lists them)"},
    };
    for (const Case& c : cases) {
        const Outcome o = study(c.args);
        EXPECT_EQ(o.status, 2) << shown(c.args);
        EXPECT_EQ(o.err, "pend_study" + c.err + "\n") << shown(c.args);
        EXPECT_EQ(o.out, "") << shown(c.args);
        EXPECT_TRUE(fs::is_empty(work_)) << shown(c.args);
    }
}

// Every limit a refusal names is one the option's --help states.
TEST_F(PendStudyOptions, TheLimitsRefusedAreTheLimitsHelpStates) {
    struct Case {
        std::vector<std::string> args;
        std::string option;   // whose help states the limit
        std::string refused;  // the end of the refusal
        std::string stated;   // in the option's help
    };
    const std::vector<Case> cases = {
        {{"run", "--steps", "0"}, "steps", "0 is outside 1 to 10000000", "1 to 10000000"},
        {{"map", "--grid", "4002"}, "grid", "4002 is outside 2 to 4001", "2 to 4001"},
        {{"margin", "--threads", "0"}, "threads", "0 is outside 1 to 1024", "1 to 1024"},
        {{"scale", "--headroom", "16"}, "headroom", "16 is outside 0 to 15", "0 to 15"},
        {{"wordlength", "--tolerance", "0"}, "tolerance", "0 is not above 0", "above 0"},
        {{"wordlength", "--bits", "1..16"}, "bits", "within 2..16: 1..16", "within 2..16"},
        {{"wordlength", "--bits", "9..8"}, "bits", "LO comes first, as in 8..9", "LO at most HI"},
        {{"run", "--controller", "x"},
         "controller",
         "x is not one of fixed, ideal",
         "fixed (default) or ideal"},
        {{"run", "--overflow", "x"},
         "overflow",
         "x is not one of wrap, saturate",
         "wrap (default) or saturate"},
        {{"run", "--rounding", "x"},
         "rounding",
         "x is not one of floor, nearest",
         "floor (default) or nearest"},
        {{"run", "--format", "x"},
         "format",
         "x is not one of table, json",
         "the table (default) or json"},
        {{"scale", "--up-to", "0.5"},
         "up-to",
         "0.5 is below the reference, 0.9",
         "at least the reference"},
        {{"map", "--x", "angle:1:0"}, "x", "FROM must be below TO: angle:1:0", "FROM below TO"},
        {{"map", "--x", "rate:0:1"}, "y", "both set the angle rate", "on another value"},
        {{"map", "--controllers", "ideal,ideal"},
         "controllers",
         "named twice: ideal",
         "each at most once"},
        {{"run", "--reference", "inf"}, "reference", "not a finite number: inf", "R"},
    };
    for (const Case& c : cases) {
        const Outcome o = study(c.args);
        EXPECT_EQ(o.status, 2) << shown(c.args);
        EXPECT_TRUE(o.err.ends_with(c.refused + "\n")) << shown(c.args) << o.err;
        const Outcome help = study({c.args.front(), "--help"});
        ASSERT_EQ(help.status, 0) << help.err;
        const std::string text = option_help(help.out)[c.option];
        EXPECT_NE(text.find(c.stated), std::string::npos) << c.option << ": " << text;
        // R is any finite number, as every subcommand's help says below its options.
        EXPECT_NE(help.out.find("R is any finite number"), std::string::npos) << help.out;
    }
}

// -h is --help, on the program and on every subcommand; --version gives the version.
TEST_F(PendStudyOptions, HelpAndVersionAlike) {
    for (const std::string sub :
         {"", "run", "settle", "margin", "map", "scale", "wordlength", "tables"}) {
        std::vector<std::string> h = {"-h"};
        std::vector<std::string> help = {"--help"};
        if (!sub.empty()) {
            h.insert(h.begin(), sub);
            help.insert(help.begin(), sub);
        }
        const Outcome a = study(h);
        const Outcome b = study(help);
        EXPECT_EQ(a.status, 0) << shown(h) << a.err;
        EXPECT_EQ(a.err, "") << shown(h);
        EXPECT_EQ(a.out, b.out) << shown(h);
        EXPECT_TRUE(a.out.find("Usage: pend_study" + (sub.empty() ? "" : " " + sub)) !=
                    std::string::npos)
            << a.out;
    }
    const Outcome version = study({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pend_study " PEND_VERSION "\n");
    EXPECT_TRUE(fs::is_empty(work_));
}

// tables with --output "" writes no file and says so, as "" is no file for every subcommand.
TEST_F(PendStudyOptions, TablesWithNoOutputWriteNoFile) {
    const Outcome o = study({"tables", "--output", ""});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out.starts_with("the controller tables, in no file (--output \"\")\n\nrow"))
        << o.out;
    EXPECT_TRUE(fs::is_empty(work_));
    const Outcome named = study({"tables", "--output", "t.h"});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(named.out.starts_with("t.h: the controller tables\n\nrow")) << named.out;
    // The same table below the first line.
    EXPECT_EQ(o.out.substr(o.out.find('\n')), named.out.substr(named.out.find('\n')));
}

// A write that fails, to the output file or to standard output (help included), gives 1 and
// one line naming what was being written and why.
TEST_F(PendStudyOptions, AFailedWriteGivesOne) {
    struct Case {
        std::vector<std::string> args;
        fs::path stdout_path;
        std::string err;
    };
    const std::string file = "pend_study: writing /dev/full failed: No space left on device\n";
    const std::string out = "pend_study: writing standard output failed: No space left on device\n";
    const std::vector<Case> cases = {
        {{"run", "--output", "/dev/full"}, {}, file},
        {{"settle", "--steps", "50", "--output", "/dev/full"}, {}, file},
        {{"margin", "--steps", "50", "--output", "/dev/full"}, {}, file},
        {{"map", "--grid", "3", "--steps", "10", "--output", "/dev/full"}, {}, file},
        {{"run"}, "/dev/full", out},
        {{"settle", "--steps", "50"}, "/dev/full", out},
        {{"margin", "--steps", "50"}, "/dev/full", out},
        {{"map", "--grid", "3", "--steps", "10"}, "/dev/full", out},
        {{"--help"}, "/dev/full", out},
        {{"map", "--help"}, "/dev/full", out},
    };
    for (const Case& c : cases) {
        const Outcome o = study(c.args, {}, c.stdout_path);
        EXPECT_EQ(o.status, 1) << shown(c.args) << "> " << c.stdout_path;
        EXPECT_EQ(o.err, c.err) << shown(c.args) << "> " << c.stdout_path;
        // A history that could not be written gets no summary.
        if (c.stdout_path.empty()) {
            EXPECT_EQ(o.out, "") << shown(c.args);
        }
    }
}

// settle, margin and map keep a progress line on standard error when it is a terminal, and
// clear it at the end; on a file they print only their tables. So does run, for its
// controller.
TEST_F(PendStudyOptions, ProgressOnlyOnATerminal) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> progress;
    };
    const std::vector<std::string> variants = {"wrap/floor", "wrap/nearest", "saturate/floor",
                                               "saturate/nearest", "ideal"};
    std::vector<std::string> settle;
    std::vector<std::string> margin;
    for (const std::string& v : variants) {
        settle.push_back("\rsettle: " + v + " ");
        margin.push_back("\rmargin: " + v + " ");
    }
    const std::vector<Case> cases = {
        {{"settle", "--steps", "100"}, settle},
        {{"margin", "--steps", "100"}, margin},
        {{"map", "--grid", "5", "--steps", "10", "--output", "m.dat"}, {"\rmap: ", "% of 5 rows"}},
        {{"run", "--output", "h.txt"}, {"\rrun: wrap/floor "}},
    };
    for (const Case& c : cases) {
        const Outcome to_file = launch(c.args, false);
        ASSERT_EQ(to_file.status, 0) << shown(c.args) << to_file.err;
        EXPECT_EQ(to_file.err, "") << shown(c.args);
        const Outcome on_terminal = launch(c.args, true);
        ASSERT_EQ(on_terminal.status, 0) << shown(c.args);
        EXPECT_EQ(on_terminal.out, to_file.out) << shown(c.args);
        for (const std::string& p : c.progress) {
            EXPECT_NE(on_terminal.err.find(p), std::string::npos) << shown(c.args) << p;
        }
        if (c.progress.empty()) {
            EXPECT_EQ(on_terminal.err, "") << shown(c.args);
        } else {
            EXPECT_TRUE(on_terminal.err.ends_with(" \r")) << shown(c.args) << on_terminal.err;
        }
    }
}

// pend_study in the work folder, as start() runs it, waited for at most `seconds`: a run that
// would hang or go on for minutes is ended and reported, never waited for.
Outcome bounded(pid_t pid, const fs::path& root, int seconds) {
    Outcome o;
    for (int waited = 0; waited < 100 * seconds; ++waited) {
        int wstatus = 0;
        if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
            o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
            o.out = slurp(root / "stdout");
            o.err = slurp(root / "stderr");
            return o;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    o.err = "still running after " + std::to_string(seconds) + " s\n";
    return o;
}

// Values out of a subcommand's domain, work past the limits and designs that are no regular
// file are refused at once with one line, status 2, before any work and with nothing written;
// a proposal that would be of no use is none: status 1, one line, no file. Each case ends in
// well under a second when the guard holds (and quickly too, for most, when it does not).
TEST_F(PendStudyOptions, DomainsLimitsAndUselessResultsAreRefused) {
    const fs::path fifo = root_ / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = root_ / "big.toml";
    std::ofstream(big, std::ios::binary) << std::string(std::size_t{2} * 1024 * 1024, '#');
    const std::string folder = root_.string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string named;
    };
    std::vector<Case> cases = {
        {{"scale", "--reference", "1e17"},
         2,
         "--reference: 1e+17 is outside -10 to 10, the references scale sizes for"},
        {{"scale", "--reference", "-1e17"}, 2, "--reference: -1e+17 is outside -10 to 10"},
        {{"scale", "--up-to", "1e308"}, 2, "--up-to: 1e+308 is outside -10 to 10"},
        {{"scale", "--up-to", "1e7"}, 2, "--up-to: 1e+07 is outside -10 to 10"},
        {{"scale", "--up-to", "1000"}, 2, "--up-to: 1000 is outside -10 to 10"},
        {{"scale", "--up-to", "10.01"}, 2, "--up-to: 10.01 is outside -10 to 10"},
        // Every reference from -10 to 10 (2001) in the ideal loop's search, then in the ideal
        // sweep and 12 passes of four proposals, then in the tables, and the scenario's run:
        // 2001 + 4 x 13 x 2001 + 2001 + 1, each of 10,000,000 steps.
        {{"scale", "--reference", "-10", "--steps", "10000000"},
         2,
         "scale: up to 108055 runs of 10000000 steps"},
        {{"margin", "--steps", "10000000", "--threads", "1", "--reference", "-10", "--initial",
          "-4,0,0,0", "--output", "s.dat"},
         2,
         "over the limit of 10 minutes: give --yes to run it"},
        {{"run", "--initial", "1e308,1e308,1e308,1e308", "--steps", "10000000"},
         2,
         "run: up to 9.7 GB of files for 10000000 steps (969 bytes a step at most)"},
        {{"map", "--x", "angle:-1.7e308:1.7e308"},
         2,
         "--x: angle:-1.7e308:1.7e308: on a grid of 201, its cells' values or width are not "
         "finite"},
        {{"map", "--y", "rate:0:1.7e308", "--grid", "3"}, 2, "--y: rate:0:1.7e308: on a grid of 3"},
        {{"scale", "--reference", "3"},
         1,
         "no proposal: none of the 12 scalings tried keeps the loop for 2000 steps at every "
         "reference from 3 to 3"},
        {{"scale", "--reference", "10", "--output", "p.toml", "--data", "p.dat"},
         1,
         "no proposal: "},
        {{"scale", "--up-to", "3", "--steps", "300"}, 1, "no proposal: "},
        // The ideal controller has no overflow and no rounding: either given with it is refused.
        {{"run", "--controller", "ideal", "--overflow", "wrap"},
         2,
         "--overflow: applies to the fixed-point controller only, not to --controller ideal"},
        {{"run", "--controller", "ideal", "--rounding", "floor"},
         2,
         "--rounding: applies to the fixed-point controller only, not to --controller ideal"},
        // Kept in the sweep's 200 steps, lost in the figures' own runs.
        {{"scale", "--steps", "200", "--headroom", "6", "--output", "p.toml", "--data", "p.dat"},
         1,
         "no proposal: the scaled design loses the loop at reference 0.9 (in margin's 2000 "
         "steps)"},
    };
    for (const std::string sub :
         {"run", "settle", "margin", "map", "scale", "wordlength", "tables"}) {
        cases.push_back({{sub, "--design", folder},
                         2,
                         "--design: " + folder + ": cannot read: a directory, not a regular file"});
        cases.push_back({{sub, "--design", fifo.string()}, 2, "a FIFO, not a regular file"});
        cases.push_back({{sub, "--design", "/dev/zero"}, 2, "a device, not a regular file"});
        cases.push_back({{sub, "--design", big.string()}, 2, "larger than 1048576 bytes (1 MiB)"});
    }
    for (const Case& c : cases) {
        fs::remove_all(work_);
        fs::create_directory(work_);
        const Outcome o = bounded(start(PEND_STUDY_PATH, work_, c.args), root_, 60);
        // Bad input (2) names the subcommand; a result of no use (1) is the program's failure.
        expect_refused(o, c.args, c.status,
                       c.status == 2 ? study_refusal(c.args) : "pend_study: ", c.named);
    }
    // The estimates name the rate they were made at, measured here: at least a nanosecond a loop
    // step and less than a millisecond, whatever the machine.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"scale", "--reference", "-10", "--steps", "10000000"},
          // The sweep's runs double the estimate: the searches' alone, at about 13 minutes,
          // come within the limit on a fast core.
          std::vector<std::string>{"margin", "--steps", "10000000", "--threads", "1", "--reference",
                                   "-10", "--initial", "-4,0,0,0", "--output", "sweep.dat"}}) {
        const Outcome o = bounded(start(PEND_STUDY_PATH, work_, args), root_, 60);
        std::smatch rate;
        ASSERT_TRUE(std::regex_search(o.err, rate, std::regex(" at ([0-9]+) ns a step")))
            << shown(args) << o.err;
        const long ns = std::stol(rate[1].str());
        EXPECT_GE(ns, 1) << shown(args) << o.err;
        EXPECT_LT(ns, 1000000) << shown(args) << o.err;
    }
}

// The first line gives the scenario: reference, angle, position, angle rate, velocity, steps.
TEST_F(PendStudyOptions, TheScenarioLineGivesEveryValueInItsPlace) {
    const std::vector<std::string> given = {"--reference", "0.7", "--initial",
                                            "0.01,-0.02,0.03,-0.04"};
    const std::string state =
        "reference 0.7, initial angle 0.01, position -0.02, angle rate 0.03, velocity -0.04, ";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"run"}, "run of wrap/floor: " + state + "71 steps"},
        {{"run", "--controller", "ideal", "--steps", "30"}, "run of ideal: " + state + "30 steps"},
        {{"run", "--overflow", "saturate", "--rounding", "nearest"},
         "run of saturate/nearest: " + state + "71 steps"},
        {{"settle", "--steps", "100"}, "settle: " + state + "100 steps"},
        {{"margin", "--steps", "100"}, "margin: " + state + "100 steps"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), given.begin(), given.end());
        const Outcome o = study(args);
        ASSERT_EQ(o.status, 0) << shown(args) << o.err;
        EXPECT_EQ(first_line(o.out), c.line) << shown(args);
    }
    const Outcome map = study({"map", "--reference", "0.7", "--grid", "3", "--steps", "5"});
    ASSERT_EQ(map.status, 0) << map.err;
    EXPECT_EQ(first_line(map.out),
              "map: reference 0.7, 3 x 3 initial states, angle -0.6..1.8, angle rate -20..35, "
              "5 steps each");
}

}  // namespace
