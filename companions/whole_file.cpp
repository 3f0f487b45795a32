/*
 * Writes a file through a temporary beside its target and renames it into place on commit. A null
 * stream_ means nothing can be written any more, and a non-empty temporary_ means a file the
 * destructor still has to unlink, so a failed or abandoned write cleans up after itself.
 */
#include "whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "float_rules.h"

namespace study {

WholeFile::WholeFile(std::string path) : path_(std::move(path)), temporary_(path_ + ".XXXXXX") {
    // mkstemp replaces the X's in place, so it needs a writable, terminated copy.
    std::vector<char> name(temporary_.begin(), temporary_.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error_ = "cannot create " + path_ + ": " + std::strerror(errno);
        temporary_.clear();
        return;
    }
    temporary_ = name.data();
    // mkstemp gives 0600; the file gets what a plain create would: 0666 less the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    static_cast<void>(::fchmod(fd, 0666 & ~mask));
    stream_ = ::fdopen(fd, "wb");
    if (stream_ == nullptr) {
        error_ = "cannot create " + path_ + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

WholeFile::~WholeFile() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

bool WholeFile::commit() {
    if (stream_ == nullptr) {
        return false;
    }
    // The error flag is read first because fclose ends the stream's life even when it fails.
    const bool write_failed = std::ferror(stream_) != 0;
    const bool close_failed = std::fclose(stream_) != 0;
    stream_ = nullptr;
    if (write_failed || close_failed) {
        error_ = "writing " + path_ + " failed";
        return false;
    }
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error_ = "cannot replace " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // The name now belongs to the target: the destructor has nothing left to unlink.
    temporary_.clear();
    return true;
}

}  // namespace study
