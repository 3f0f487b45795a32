#include "study_cli.h"

#include <iostream>
#include <string>
#include <vector>

#include "cli_common.h"
#include "float_rules.h"

namespace study {

namespace {

// The app whose arguments were left over: a subcommand that ran, or the top one.
const CLI::App* with_extras(const CLI::App& app, const std::vector<cli::Subcommand>& subcommands) {
    for (const cli::Subcommand& s : subcommands) {
        if (s.app->parsed() && !s.app->remaining().empty()) {
            return s.app;
        }
    }
    return &app;
}

// An argument that looks like an option but is none, or a word where only options go.
std::string extras_message(const CLI::App& where) {
    const std::vector<std::string> left = where.remaining();
    const std::string name = where.get_parent() != nullptr ? where.get_name() : cli::kName;
    for (const std::string& a : left) {
        if (a.size() > 1 && a[0] == '-') {
            return "unknown option " + a.substr(0, a.find('=')) + " for " + name + " (" +
                   cli::kName + (where.get_parent() != nullptr ? " " + name : "") +
                   " --help lists them)";
        }
    }
    return "unexpected argument '" + (left.empty() ? std::string() : left.front()) + "': " + name +
           " takes options only";
}

// An option given without its value, or more than once: says what it takes.
std::string mismatch_message(const std::vector<cli::Subcommand>& subcommands,
                             const std::string& what) {
    const std::string name = what.substr(0, what.find(':'));
    if (what.find("At Most") != std::string::npos) {
        return name + ": given more than once";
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
        cli::add_run(app),   cli::add_settle(app),     cli::add_margin(app), cli::add_map(app),
        cli::add_scale(app), cli::add_wordlength(app), cli::add_tables(app)};

    std::string names;
    for (const cli::Subcommand& s : subcommands) {
        names += (names.empty() ? "" : ", ") + s.app->get_name();
    }
    // A first word that is neither an option nor a subcommand is named as such.
    if (argc == 1) {
        return cli::bad_input("a subcommand is required: one of " + names + " (" +
                              std::string(cli::kName) + " --help)");
    }
    if (const std::string first = argv[1];
        first[0] == '-' && first != "-h" && first != "--help" && first != "--version") {
        return cli::bad_input("unknown option " + first.substr(0, first.find('=')) + " for " +
                              cli::kName + " (" + cli::kName + " --help lists them)");
    }
    if (argv[1][0] != '-') {
        const std::string word = argv[1];
        bool known = false;
        for (const cli::Subcommand& s : subcommands) {
            known = known || s.app->get_name() == word;
        }
        if (!known) {
            return cli::bad_input("unknown subcommand '" + word + "': one of " + names);
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ExtrasError&) {
        return cli::bad_input(extras_message(*with_extras(app, subcommands)));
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
