#include "whole_file.h"

#include "float_rules.h"

namespace study {

WholeFile::WholeFile(std::string path) : path_(std::move(path)) {
    // "" is no file, as for every --output: what is written goes nowhere.
    error_ = file_.open(path_.empty() ? "/dev/null" : path_);
}

WholeFile::~WholeFile() = default;  // the OutputFile removes a temporary not renamed

std::FILE* WholeFile::stream() const {
    return file_.stream();
}

bool WholeFile::commit() {
    if (file_.stream() == nullptr) {
        return false;
    }
    error_ = file_.close();
    if (error_.empty()) {
        error_ = file_.commit();
    }
    if (!error_.empty()) {
        file_.discard();
        return false;
    }
    return true;
}

}  // namespace study
