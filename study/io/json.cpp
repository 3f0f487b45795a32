#include "json.h"

#include <cmath>

#include "float_rules.h"
#include "numbers.h"

namespace study {

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        std::fprintf(out_, "%s\n%*s", has_items_.back() ? "," : "",
                     static_cast<int>(2 * has_items_.size()), "");
        has_items_.back() = true;
    }
}

JsonWriter& JsonWriter::key(const std::string& name) {
    before_value();
    write_string(name);
    std::fputs(": ", out_);
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    std::fputc('{', out_);
    has_items_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    std::fputc('[', out_);
    has_items_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::document(const std::string& json) {
    before_value();
    std::string indent(1 + 2 * has_items_.size(), ' ');
    indent.front() = '\n';
    const std::size_t end = json.ends_with('\n') ? json.size() - 1 : json.size();
    for (std::size_t i = 0; i < end; ++i) {
        if (json[i] == '\n') {
            std::fputs(indent.c_str(), out_);
        } else {
            std::fputc(json[i], out_);
        }
    }
    return *this;
}

void JsonWriter::close(char bracket) {
    const bool items = has_items_.back();
    has_items_.pop_back();
    if (items) {
        std::fprintf(out_, "\n%*s", static_cast<int>(2 * has_items_.size()), "");
    }
    std::fputc(bracket, out_);
}

JsonWriter& JsonWriter::end_object() {
    close('}');
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    close(']');
    return *this;
}

JsonWriter& JsonWriter::number(double v) {
    if (!std::isfinite(v)) {
        return null();
    }
    before_value();
    std::fputs(shortest(v).c_str(), out_);
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
    before_value();
    std::fprintf(out_, "%lld", static_cast<long long>(v));
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    before_value();
    std::fputs(v ? "true" : "false", out_);
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    std::fputs("null", out_);
    return *this;
}

JsonWriter& JsonWriter::string(const std::string& v) {
    before_value();
    write_string(v);
    return *this;
}

void JsonWriter::write_string(const std::string& v) {
    std::fputc('"', out_);
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            std::fprintf(out_, "\\%c", c);
        } else if (u < 0x20) {
            std::fprintf(out_, "\\u%04x", u);
        } else {
            std::fputc(c, out_);
        }
    }
    std::fputc('"', out_);
}

void JsonWriter::finish() {
    std::fputc('\n', out_);
}

}  // namespace study
