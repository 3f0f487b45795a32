// What every program of the study does alike with its command line, beyond what it parses:
// -h (--help) and --version stand alone.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace study {

// "" when `args` (the words after the program, or after a subcommand, up to a "--") hold none
// of `flags`, or one of them alone; else the refusal, "unexpected argument 'WORD': FLAG takes
// no other argument", WORD the first other argument.
[[nodiscard]] inline std::string alone_flag_refusal(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& flags) {
    const auto end = std::find(args.begin(), args.end(), "--");
    const auto flag = std::find_first_of(args.begin(), end, flags.begin(), flags.end());
    if (flag == end || args.size() == 1) {
        return {};
    }
    const std::string& other = flag == args.begin() ? args[1] : args.front();
    return "unexpected argument '" + other + "': " + *flag + " takes no other argument";
}

}  // namespace study
