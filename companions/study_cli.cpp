/*
 * Builds the command line, checks its first word, parses it and runs the one subcommand it names.
 * Each cli::add_* call registers a subcommand on the app and hands back its App pointer with the
 * function that executes it, so that list must be complete before the first-word check and the
 * parse.
 */
#include "study_cli.h"

#include <iostream>
#include <string>
#include <vector>

#include "cli_common.h"
#include "float_rules.h"

namespace study {

int study_main(int argc, char** argv) {
    CLI::App app{
        "The study of the fixed-point loop: does it settle, how far is it from losing "
        "the pendulum, and what saturation or rounding to nearest would change.",
        cli::kName};
    app.require_subcommand(1);
    const std::vector<cli::Subcommand> subcommands = {
        cli::add_run(app),   cli::add_settle(app),     cli::add_margin(app), cli::add_map(app),
        cli::add_scale(app), cli::add_wordlength(app), cli::add_tables(app)};

    // A first word that is neither an option nor a subcommand is named as such.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string word = argv[1];
        std::string names;
        bool known = false;
        for (const cli::Subcommand& s : subcommands) {
            // No break on a match: the loop also collects the list of names for the message.
            known = known || s.app->get_name() == word;
            names += (names.empty() ? "" : ", ") + s.app->get_name();
        }
        if (!known) {
            return cli::bad_input("unknown subcommand '" + word + "': one of " + names);
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help by throwing too, with exit code 0; that is a success unless
        // standard output cannot be flushed.
        if (e.get_exit_code() == 0) {
            (void)app.exit(e);  // --help, on std::cout
            return std::cout.flush() ? cli::finish(0) : cli::write_failed("standard output");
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
