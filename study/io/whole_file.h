// A file a user gets, written whole: into a temporary file beside the target, renamed onto it
// only once every byte is written and closed, so the target is either the old file or the
// complete new one, never a part. An OutputFile (output_file.h) underneath: "-" is standard
// output, a device is written in place, an interrupt removes the temporary.
#pragma once

#include <cstdio>
#include <string>

#include "output_file.h"

namespace study {

class WholeFile {
public:
    // Creates the temporary file beside `path`; when it cannot, ok() is false and error() says why.
    // An empty path is no file: the stream discards what is written.
    explicit WholeFile(std::string path);
    ~WholeFile();
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::FILE* stream() const;
    // Closes the temporary and renames it onto the path: false (with error()) when a write, the
    // close or the rename failed; the temporary is then removed and the target left as it was.
    [[nodiscard]] bool commit();

private:
    std::string path_;
    OutputFile file_;
    std::string error_;
};

}  // namespace study
