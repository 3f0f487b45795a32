// A file a user gets, written whole: into a temporary file beside the target, renamed onto it
// only once every byte is written and closed, so the target is either the old file or the
// complete new one, never a part.
#pragma once

#include <cstdio>
#include <string>

namespace study {

class WholeFile {
public:
    // Creates the temporary file beside `path`; when it cannot, ok() is false and error() says why.
    explicit WholeFile(std::string path);
    ~WholeFile();
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    [[nodiscard]] bool ok() const { return stream_ != nullptr; }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::FILE* stream() const { return stream_; }
    // Closes the temporary and renames it onto the path: false (with error()) when a write, the
    // close or the rename failed; the temporary is then removed and the target left as it was.
    [[nodiscard]] bool commit();

private:
    std::string path_;
    std::string temporary_;
    std::FILE* stream_ = nullptr;
    std::string error_;
};

}  // namespace study
