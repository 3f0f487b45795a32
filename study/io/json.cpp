/*
 * Builds indented JSON text in memory and passes it to the stream in pieces. Values and keys first
 * go through before_value(), which adds whatever comma, line break and indent the place needs, so
 * callers state only the structure. It relies on a stack with one flag per open level and on
 * after_key_, so each begin needs its matching end and each key its value.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "float_rules.h"
#include "numbers.h"

namespace study {

JsonWriter::~JsonWriter() {
    flush();
}

void JsonWriter::flush() {
    std::fwrite(text_.data(), 1, text_.size(), out_);
    text_.clear();
}

void JsonWriter::new_line() {
    text_.push_back('\n');
    text_.append(2 * has_items_.size(), ' ');
}

void JsonWriter::before_value() {
    // The key has already placed the comma and the indent, so its value stays on the same line.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) {
            text_.push_back(',');
        }
        new_line();
        has_items_.back() = true;
    }
    // Held text goes out in large pieces: between values, so a long document needs no more.
    if (text_.size() >= kHeld) {
        flush();
    }
}

JsonWriter& JsonWriter::key(const std::string& name) {
    before_value();
    write_string(name);
    text_.append(": ");
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    text_.push_back('{');
    has_items_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    text_.push_back('[');
    has_items_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::document(const std::string& json) {
    before_value();
    std::string_view rest(json);
    if (rest.ends_with('\n')) {
        rest.remove_suffix(1);
    }
    // Line by line, each after the first indented to this level.
    for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        text_.append(rest.substr(0, end));
        // Stands in for the newline cut out: with one level open, each later line moves two spaces
        // right.
        new_line();
        rest.remove_prefix(end + 1);
    }
    text_.append(rest);
    return *this;
}

void JsonWriter::close(char bracket) {
    // A level must be open here. It is popped before new_line(), so the bracket lines up with the
    // line that opened it; an empty level closes at once, as {} or [].
    const bool items = has_items_.back();
    has_items_.pop_back();
    if (items) {
        new_line();
    }
    text_.push_back(bracket);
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
    // Tested before before_value(), since null() makes that call itself and a second one would add
    // another separator.
    if (!std::isfinite(v)) {
        return null();
    }
    before_value();
    text_.append(shortest(v));
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
    before_value();
    char digits[24];  // 19 digits and a sign at most
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    text_.append(digits, end);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    before_value();
    text_.append(v ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    text_.append("null");
    return *this;
}

JsonWriter& JsonWriter::string(const std::string& v) {
    before_value();
    write_string(v);
    return *this;
}

void JsonWriter::write_string(const std::string& v) {
    text_.push_back('"');
    // Each run with nothing to escape appended whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Unsigned, so that bytes of 0x80 and up do not compare as negative and UTF-8 passes
        // unescaped.
        const auto u = static_cast<unsigned char>(v[i]);
        if (v[i] != '"' && v[i] != '\\' && u >= 0x20) {
            continue;
        }
        text_.append(v, run, i - run);
        run = i + 1;
        if (u < 0x20) {
            constexpr const char* kHex = "0123456789abcdef";
            text_.append("\\u00");
            text_.push_back(kHex[u >> 4]);
            text_.push_back(kHex[u & 0xf]);
        } else {
            text_.push_back('\\');
            text_.push_back(v[i]);
        }
    }
    text_.append(v, run);
    text_.push_back('"');
}

void JsonWriter::finish() {
    text_.push_back('\n');
    flush();
}

}  // namespace study
