// Files a user gets, written whole: each goes to a temporary file beside its target and is renamed
// over the target only once it is complete and closed without error. A failure or an interrupt
// leaves the old file as it was and no temporary behind.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <span>
#include <string>

namespace study {

// What `write` prints on a stream, as text (an in-memory stream; bad_alloc when none can be made).
[[nodiscard]] std::string printed_text(const std::function<void(std::FILE*)>& write);

// On every catchable signal whose default ends the process (SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGABRT, the real-time signals...): removes every temporary
// still open (unlink(2) only), then ends the process, with status 128 + the signal's number (130
// for SIGINT, 143 for SIGTERM), or, for the signals whose default leaves a core dump (SIGQUIT,
// SIGABRT, SIGXCPU, SIGXFSZ), by the signal itself. Only signals still at their default are
// taken: one ignored where the program was started (nohup) stays ignored, a handler set before
// stays. The faults of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL) are left alone.
// Each companion's main installs it first.
void install_interrupt_cleanup();

// What the interrupt handler writes on standard error before it exits: a newline when a progress
// line is up, so the shell's prompt starts on a line of its own.
void set_progress_line_up(bool up);

// Which file a path leads to, to tell whether two paths name one file: the path made absolute
// with its links resolved, and the device and inode of the file there, if there is one.
class FileIdentity {
public:
    explicit FileIdentity(const std::string& path);
    // Both are one existing file (the same device and inode: a hard link too), or both lead to
    // the same path (a file not made yet).
    [[nodiscard]] bool same_file(const FileIdentity& other) const;

private:
    std::string resolved_;
    bool exists_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    ~OutputFile();  // discards a temporary not yet renamed

    // Opens `path` for writing: "-" is standard output, and so is the file or pipe standard
    // output goes to (/dev/stdout; the FILE of `> FILE`), which a rename would take from under
    // it; a character device (/dev/null) or a pipe with a reader is written in place, never
    // replaced; a regular file, or a new path, gets a new temporary beside it (beside the file a
    // symbolic link leads to, so the link stays). Refused, with the reason: a folder, a block
    // device, a socket, a pipe with no reader, a loop of links, and the file standard error goes
    // to. Gives "" or the reason, "cannot create PATH: why" or "cannot replace PATH: why".
    [[nodiscard]] std::string open(const std::string& path);

    [[nodiscard]] std::FILE* stream() const { return stream_; }
    [[nodiscard]] bool is_standard_output() const { return standard_output_; }
    // Whether commit renames a temporary over the target (false for standard output and for a
    // file written in place).
    [[nodiscard]] bool replaces() const { return !temporary_.empty(); }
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

    friend std::string commit_all(std::span<OutputFile> files);

private:
    // "" when the target can still be replaced by the temporary, else the reason.
    [[nodiscard]] std::string replaceable() const;

    std::string path_;       // as given
    std::string target_;     // the file renamed over: the path, or where its links lead
    std::string temporary_;  // empty when written in place
    std::FILE* stream_ = nullptr;
    int slot_ = -1;  // the interrupt handler's record of the temporary
    bool standard_output_ = false;
};

// A folder written whole: built as PATH.tmp-XXXXXX beside its target, then renamed into place
// (exchanged with a folder there before, which is then removed with what it holds). Until then
// it is removed, with everything in it, when the value goes; the interrupt handler removes it too,
// after the temporaries of the files being written in it.
class TemporaryFolder {
public:
    TemporaryFolder() = default;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder();

    // Makes the folder beside `target` (its trailing slashes dropped): "" or "cannot create
    // PATH: why".
    [[nodiscard]] std::string make(const std::string& target);
    [[nodiscard]] const std::string& path() const { return path_; }
    // Renames it over the target: "" or "cannot replace TARGET: why" (it is then removed).
    [[nodiscard]] std::string install();

private:
    void remove();

    std::string target_;
    std::string path_;
    int slot_ = -1;
};

// Renames the closed temporaries of `files` over their targets, every one or none: each
// target is first checked to be still a regular file or absent, and a rename that fails
// after others were made undoes them (the old file exchanged back where the file system can
// exchange two names, renameat2's RENAME_EXCHANGE; elsewhere a file already renamed
// stays). Gives "" or the reason of the first that cannot be replaced, "cannot replace
// PATH: why"; every temporary is gone either way.
[[nodiscard]] std::string commit_all(std::span<OutputFile> files);

}  // namespace study
