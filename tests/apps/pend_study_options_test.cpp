// pend_study's command line, through the program: every option's default as --help states it and
// as it runs, the ranges' edges, the exit statuses, the progress line (on a terminal only) and
// the scenario line.
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
        d = {{"reference", "0.9"},
             {"initial", "0,0,0,0"},
             {"steps", "2000"},
             {"threads", std::to_string(allowed_cpus().size())},
             {"output", ""}};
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
    if (sub == "run") {
        d["counts"] = "";
    }
    if (sub == "run" || sub == "map") {
        d["yes"] = "off";  // a flag
    }
    return d;
}

// No design means the program's loop, which designs/program.toml is.
const std::string kProgramDesign = DESIGNS_DIR "/program.toml";

// The default each option's help states: V of "(default V)" or of "V (default)", N of
// "(default every core: N)", "" for "(none by default)", "off" for a flag's "(off by
// default...)", "?" when it states none.
Defaults stated_defaults(const std::string& help) {
    static const std::regex option_line(R"(^  (?:-\w,)?--([a-z]+)(.*)$)");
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
// output, standard error and the files written. (The map's thread count does not show in its
// output, so that check cannot tell threads apart: see TheHelpsThreadDefaultIsTheAffinity.)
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
    for (const auto& [option, given_value] : stated) {
        const std::string value = option == "design" ? kProgramDesign : given_value;
        if (value.empty()) {  // no file by default
            if (option == "output") {
                EXPECT_TRUE(base_files.empty())
                    << sub << " --" << option << ": " << names(base_files);
            }
            continue;
        }
        const fs::path dir = root_ / option;
        fs::create_directory(dir);
        // A flag off by default is given alone: at the default work it changes nothing.
        const Outcome given = value == "off" ? study({sub, "--" + option}, dir)
                                             : study({sub, "--" + option, value}, dir);
        EXPECT_EQ(given.status, 0) << sub << " --" << option << " " << value << ": " << given.err;
        EXPECT_EQ(given.out, base.out) << sub << " --" << option << " " << value;
        EXPECT_EQ(given.err, base.err) << sub << " --" << option << " " << value;
        const auto files = contents(dir);
        EXPECT_TRUE(files == base_files) << sub << " --" << option << " " << value << ": "
                                         << names(files) << "against " << names(base_files);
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
        {{"map", "--steps", "10000000", "--grid", "2", "--threads", "2"},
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
        expect_refused(o, c.args, c.status, "pend_study: ", c.shown);
    }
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
