// The command line of pend_study: its subcommands and options, parsed by CLI11.
#pragma once

namespace study {

// Parses the arguments, runs the subcommand and gives the exit status: 0 when done, 2 for bad
// input (one line on stderr, nothing written), 1 when writing a file failed.
[[nodiscard]] int study_main(int argc, char** argv);

}  // namespace study
