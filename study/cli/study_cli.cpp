#include "study_cli.h"

#include <iostream>
#include <string>
#include <vector>

#include "cli_common.h"
#include "command_line.h"
#include "float_rules.h"

namespace study {

namespace {

// The rule every number of the command line is read by (numbers.h), below each subcommand's
// options.
constexpr const char* kNumbers =
    "Numbers are decimal, as 0.9, -5 or 1e-3, with nothing around them: no spaces, no\n"
    "hexadecimal; R is any finite number, N an integer, each within the limits its option states.";

// An argument that looks like an option but is none, or a word where only options go: the
// first of those CLI11 left over (`subcommand` the one given, "" for none).
std::string extras_message(const CLI::App& app, const std::string& subcommand) {
    const std::vector<std::string> left = app.remaining(true);
    const std::string help =
        std::string(cli::kName) + (subcommand.empty() ? "" : " " + subcommand) + " --help";
    for (const std::string& a : left) {
        if (a.size() > 1 && a[0] == '-') {
            return "unknown option " + a.substr(0, a.find('=')) + " (" + help + " lists them)";
        }
    }
    return "unexpected argument '" + (left.empty() ? std::string() : left.front()) +
           "': takes options only";
}

bool is_help(const std::string& a) {
    return a == "-h" || a == "--help";
}

// An option given without its value, or more than once: says what it takes.
std::string mismatch_message(const std::vector<cli::Subcommand>& subcommands,
                             const std::string& what) {
    const std::string name = what.substr(0, what.find(':'));
    if (what.find("At Most") != std::string::npos) {
        return name + ": given more than once";
    }
    if (const std::size_t end = what.find(" was given a disallowed flag override");
        end != std::string::npos) {
        // A flag given as --yes=VALUE; CLI11 names it without its dashes.
        const std::string flag = what.substr(0, end);
        return (flag.starts_with('-') ? flag : "--" + flag) + ": takes no value";
    }
    for (const cli::Subcommand& s : subcommands) {
        const CLI::Option* o = s.app->parsed() ? s.app->get_option_no_throw(name) : nullptr;
        if (o == nullptr) {
            continue;
        }
        const int n = o->get_items_expected_max();
        if (n > 1) {
            return name + ": takes " + std::to_string(n) + " numbers, " + o->get_type_name() +
                   ", separated by commas";
        }
        return name + ": needs a value, " + o->get_type_name();
    }
    return what;
}

}  // namespace

int study_main(int argc, char** argv) {
    CLI::App app{
        "The study of the fixed-point loop: does it settle, how far is it from losing "
        "the pendulum, and what saturation or rounding to nearest would change.",
        cli::kName};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(cli::kName) + " " + PEND_VERSION);
    const std::vector<cli::Subcommand> subcommands = {
        cli::add_run(app),    cli::add_settle(app),    cli::add_margin(app),
        cli::add_map(app),    cli::add_scale(app),     cli::add_wordlength(app),
        cli::add_tables(app), cli::add_linearize(app), cli::add_realize(app),
        cli::add_deploy(app), cli::add_report(app)};
    for (const cli::Subcommand& s : subcommands) {
        s.app->footer(kNumbers);
    }

    std::string names;
    for (const cli::Subcommand& s : subcommands) {
        names += (names.empty() ? "" : ", ") + s.app->get_name();
    }
    // A first word that is neither an option nor a subcommand is named as such.
    if (argc == 1) {
        return cli::bad_input("a subcommand is required: one of " + names + " (" +
                              std::string(cli::kName) + " --help)");
    }
    const std::string first = argv[1];
    std::string subcommand;  // the one given: every refusal from here on names it
    if (!first.starts_with('-')) {
        bool known = false;
        for (const cli::Subcommand& s : subcommands) {
            known = known || s.app->get_name() == first;
        }
        if (!known) {
            return cli::bad_input("unknown subcommand '" + first + "': one of " + names);
        }
        subcommand = first;
        cli::name_subcommand(subcommand);
    } else if (!is_help(first) && first != "--version") {
        return cli::bad_input("unknown option " + first.substr(0, first.find('=')) + " (" +
                              cli::kName + " --help lists them)");
    }
    // --help and --version alone after the program; --help alone after a subcommand.
    const std::vector<std::string> args(argv + (subcommand.empty() ? 1 : 2), argv + argc);
    if (const std::string why = alone_flag_refusal(
            args, subcommand.empty() ? std::vector<std::string>{"-h", "--help", "--version"}
                                     : std::vector<std::string>{"-h", "--help"});
        !why.empty()) {
        return cli::bad_input(why);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ExtrasError&) {
        return cli::bad_input(extras_message(app, subcommand));
    } catch (const CLI::ArgumentMismatch& e) {
        return cli::bad_input(mismatch_message(subcommands, e.what()));
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            static_cast<void>(app.exit(e));  // --help, --version, on std::cout
            if (!std::cout.flush()) {
                return cli::write_failed("standard output");
            }
            return cli::finish(0);
        }
        return cli::bad_input(e.what());
    }
    for (const cli::Subcommand& s : subcommands) {
        if (s.app->parsed()) {
            return s.execute();
        }
    }
    return cli::bad_input("a subcommand is required");
}

}  // namespace study
