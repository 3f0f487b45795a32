// Files a user gets, written whole: each goes to a temporary file beside its target and is renamed
// over the target only once it is complete and closed without error. A failure or an interrupt
// leaves the old file as it was and no temporary behind.
#pragma once

#include <cstdio>
#include <string>

namespace study {

// On SIGINT, SIGTERM, SIGHUP and SIGPIPE: removes every temporary still open (unlink(2) only) and
// ends the process with status 128 + the signal's number (130 for SIGINT, 143 for SIGTERM).
// Each companion's main installs it first.
void install_interrupt_cleanup();

// What the interrupt handler writes on standard error before it exits: a newline when a progress
// line is up, so the shell's prompt starts on a line of its own.
void set_progress_line_up(bool up);

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    ~OutputFile();  // discards a temporary not yet renamed

    // Opens `path` for writing: "-" is standard output; an existing file that is not a regular
    // one (a device such as /dev/null, a fifo) is written in place; anything else gets a new
    // temporary beside it (beside the file a symbolic link leads to, so the link stays). Gives
    // "" or the reason, "cannot create PATH: why".
    [[nodiscard]] std::string open(const std::string& path);

    [[nodiscard]] std::FILE* stream() const { return stream_; }
    [[nodiscard]] bool is_standard_output() const { return standard_output_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // "standard output", or the path as given.
    [[nodiscard]] std::string name() const;

    // Flushes and closes the stream (standard output is only flushed): "" or the reason,
    // "writing NAME failed: why". Any failed write before it counts.
    [[nodiscard]] std::string close();
    // Renames the closed temporary over the target: "" or "cannot replace PATH: why".
    [[nodiscard]] std::string commit();
    // Closes and removes the temporary, if any; the target stays as it was.
    void discard();

private:
    std::string path_;       // as given
    std::string target_;     // the file renamed over: the path, or where its links lead
    std::string temporary_;  // empty when written in place
    std::FILE* stream_ = nullptr;
    int slot_ = -1;  // the interrupt handler's record of the temporary
    bool standard_output_ = false;
};

}  // namespace study
