/*
 * Parses JSON by recursive descent over one string. parse_json() clears the result and runs a
 * Reader, whose value() picks a method by the next byte; objects and arrays call value() again for
 * what they hold. The methods share the position at_, which only moves forward, and return false
 * once fail() has recorded a reason, which ends the whole parse. After a failure the result may
 * hold the part already read.
 */
#include "json_read.h"

#include <charconv>
#include <cstdint>

namespace study {

namespace {

// Nesting deeper than this is refused rather than recursed into.
constexpr int kDepthLimit = 200;

// Keeps a reference to the text, which must outlive the reader. One Reader serves one parse, as
// at_ and why_ are not reset.
class Reader {
public:
    explicit Reader(const std::string& text) : s_(text) {}

    std::string document(JsonValue& v) {
        space();
        if (value(v, 0)) {
            space();
        }
        // A failed value() has left its reason in why_, so this speaks only of text left after a
        // complete value, as in "1 2".
        if (why_.empty() && at_ != s_.size()) {
            fail("text after the value");
        }
        return why_;
    }

private:
    bool value(JsonValue& v, int depth) {
        // The outermost value has depth 0, so values down to depth 200 are read and an element at
        // 201 is refused.
        if (depth > kDepthLimit) {
            return fail("nested too deep");
        }
        if (at_ == s_.size()) {
            return fail("a value is missing");
        }
        switch (s_[at_]) {
            case '{':
                return object(v, depth);
            case '[':
                return array(v, depth);
            case '"':
                v.kind = JsonValue::Kind::string;
                return string(v.text);
            case 't':
                // Set before the word is checked; on a misspelling the parse fails anyway.
                v = bool_of(true);
                return word("true");
            case 'f':
                v = bool_of(false);
                return word("false");
            case 'n':
                v = JsonValue{};
                return word("null");
            default:
                return number(v);
        }
    }

    static JsonValue bool_of(bool b) {
        JsonValue v;
        v.kind = JsonValue::Kind::boolean;
        v.boolean = b;
        return v;
    }

    bool object(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::object;
        ++at_;
        space();
        if (take('}')) {
            return true;
        }
        do {
            space();
            std::string key;
            JsonValue member;
            // Also reached after a comma, so {"a":1,} is refused here.
            if (at_ == s_.size() || s_[at_] != '"') {
                return fail("a key is missing");
            }
            if (!string(key)) {
                return false;
            }
            space();
            if (!take(':')) {
                return fail("':' is missing");
            }
            space();
            if (!value(member, depth + 1)) {
                return false;
            }
            // Added together and only once the value is complete, so keys and items keep the same
            // length. A repeated key is kept as another entry.
            v.keys.push_back(std::move(key));
            v.items.push_back(std::move(member));
            space();
        } while (take(','));
        return take('}') || fail("',' or '}' is missing");
    }

    bool array(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::array;
        ++at_;
        space();
        if (take(']')) {
            return true;
        }
        do {
            space();
            v.items.emplace_back();
            // The element is read in place. The reference stays good because deeper levels grow
            // the element's own items, not this vector.
            if (!value(v.items.back(), depth + 1)) {
                return false;
            }
            space();
        } while (take(','));
        return take(']') || fail("',' or ']' is missing");
    }

    bool string(std::string& out) {
        ++at_;  // the opening quote
        while (at_ < s_.size() && s_[at_] != '"') {
            const auto c = static_cast<unsigned char>(s_[at_]);
            if (c < 0x20) {
                return fail("a control character in a string");
            }
            if (c != '\\') {
                out += s_[at_++];
                continue;
            }
            // A backslash as the last byte leaves the loop and is reported below as a string not
            // closed.
            if (++at_ == s_.size()) {
                break;
            }
            const char e = s_[at_++];
            // The two strings match by position: n is at index 5 in the first, and index 5 of the
            // second is the newline.
            const std::string plain = "\"\\/bfnrt";
            const std::string meant = "\"\\/\b\f\n\r\t";
            if (const std::size_t k = plain.find(e); k != std::string::npos) {
                out += meant[k];
            } else if (e == 'u') {
                if (!code_point(out)) {
                    return false;
                }
            } else {
                return fail("an unknown escape");
            }
        }
        return take('"') || fail("a string is not closed");
    }

    // \uXXXX (the u read), as UTF-8.
    bool code_point(std::string& out) {
        std::uint32_t cp = 0;
        // The length is checked first so from_chars stays inside the text. It stops at the first
        // byte that is no hexadecimal digit, so "00g1" ends short of four and is refused.
        if (s_.size() - at_ < 4 ||
            std::from_chars(s_.data() + at_, s_.data() + at_ + 4, cp, 16).ptr !=
                s_.data() + at_ + 4) {
            return fail("\\u needs four hexadecimal digits");
        }
        at_ += 4;
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return true;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(JsonValue& v) {
        const std::size_t start = at_;
        const auto digits = [&] {
            const std::size_t from = at_;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
                ++at_;
            }
            return at_ > from;
        };
        take('-');
        // For "01" only the 0 is read, and the caller then fails on the 1 left over.
        if (!take('0') && !digits()) {  // a leading 0 stands alone
            return fail("not a value");
        }
        if (take('.') && !digits()) {
            return fail("a fraction needs digits");
        }
        if (take('e') || take('E')) {
            if (!take('+')) {
                take('-');
            }
            if (!digits()) {
                return fail("an exponent needs digits");
            }
        }
        v.kind = JsonValue::Kind::number;
        const auto [end, error] = std::from_chars(s_.data() + start, s_.data() + at_, v.number);
        // An exponent such as 1e999 fits the grammar but no double, and is refused here.
        return (error == std::errc() && end == s_.data() + at_) || fail("a number out of range");
    }

    bool word(const char* w) {
        const std::string expected(w);
        // Text that ends early, such as "tru", compares unequal, so no separate length check is
        // needed.
        if (s_.compare(at_, expected.size(), expected) != 0) {
            return fail("not a value");
        }
        at_ += expected.size();
        return true;
    }

    bool take(char c) {
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    void space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
            ++at_;
        }
    }

    // Keeps the first reason and returns false, so callers can write take(c) || fail(...). The
    // offset counts from 0: "[1 2]" fails at byte 3.
    bool fail(const std::string& why) {
        if (why_.empty()) {
            why_ = "at byte " + std::to_string(at_) + ": " + why;
        }
        return false;
    }

    const std::string& s_;
    std::size_t at_ = 0;
    std::string why_;
};

}  // namespace

const JsonValue* JsonValue::find(const std::string& key) const {
    if (kind != Kind::object) {
        return nullptr;
    }
    // Searches in order, so the first of any repeated keys is found. The pointer leads into items
    // and is good only while that vector is unchanged.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) {
            return &items[i];
        }
    }
    return nullptr;
}

std::string parse_json(const std::string& text, JsonValue& value) {
    value = JsonValue{};
    return Reader(text).document(value);
}

}  // namespace study
