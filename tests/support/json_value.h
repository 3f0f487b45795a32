// A JSON document read for the tests: the values pend_study writes (objects, arrays, strings
// with their escapes, numbers, true, false, null). A malformed document, a missing key or a
// value of another type throws std::runtime_error naming it, so a test fails on it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace json_value {

// Parses JSON text into a tree of nodes and gives out their contents through accessors that check
// the type first. One cursor, an offset passed by reference, runs from parse through read,
// read_string, expect and skip, and each moves it past what it consumed; read calls itself for
// nested items. A node has storage for several types, and its type tag says which part holds the
// content. The accessors that return references point into the tree, so the parsed root must
// outlive what is taken from it.
class Value {
public:
    enum class Type { null, boolean, number, string, array, object };

    [[nodiscard]] Type type() const { return type_; }
    [[nodiscard]] bool is_null() const { return type_ == Type::null; }
    [[nodiscard]] bool boolean() const { return as(Type::boolean).boolean_; }
    [[nodiscard]] double number() const { return as(Type::number).number_; }
    // A number that must be an integer.
    [[nodiscard]] std::int64_t integer() const {
        const double v = number();
        // The range test comes first because casting a double outside int64 is undefined; 9.2e18
        // lies just inside 2^63, and the negated form also turns away NaN. The round trip then
        // rejects fractions: 2.5 casts to 2, which differs, while 1e3 passes as 1000.
        if (!(v >= -9.2e18 && v <= 9.2e18) ||
            static_cast<double>(static_cast<std::int64_t>(v)) != v) {
            throw std::runtime_error("json: not an integer: " + text_);
        }
        return static_cast<std::int64_t>(v);
    }
    [[nodiscard]] const std::string& string() const { return as(Type::string).text_; }
    // The number as written in the document.
    [[nodiscard]] const std::string& text() const { return as(Type::number).text_; }
    [[nodiscard]] const std::vector<Value>& array() const { return as(Type::array).items_; }
    [[nodiscard]] std::size_t size() const { return array().size(); }
    [[nodiscard]] const Value& operator[](std::size_t i) const {
        // array() also checks the type, so items_ can be read directly below.
        if (i >= array().size()) {
            throw std::runtime_error("json: no item " + std::to_string(i));
        }
        return items_[i];
    }
    // A linear search in document order: if a key is repeated, the first one wins.
    [[nodiscard]] const Value& operator[](const std::string& key) const {
        const auto& members = as(Type::object).members_;
        for (const auto& [k, v] : members) {
            if (k == key) {
                return v;
            }
        }
        throw std::runtime_error("json: no key " + key);
    }
    // Throws on a value that is not an object instead of answering false; a key whose value is
    // null counts as present.
    [[nodiscard]] bool has(const std::string& key) const {
        for (const auto& [k, v] : as(Type::object).members_) {
            if (k == key) {
                return true;
            }
        }
        return false;
    }
    // The keys in the order written.
    [[nodiscard]] std::vector<std::string> keys() const {
        std::vector<std::string> k;
        for (const auto& member : as(Type::object).members_) {
            k.push_back(member.first);
        }
        return k;
    }

    // The whole of `text`, which must hold one value and nothing after it but white space.
    [[nodiscard]] static Value parse(const std::string& text) {
        std::size_t at = 0;
        Value v = read(text, at);
        skip(text, at);
        // Only white space may follow: for "{} x" the cursor stops at 3, short of the size 4, and
        // this throws.
        if (at != text.size()) {
            throw std::runtime_error("json: text after the value at " + std::to_string(at));
        }
        return v;
    }

private:
    // The gate for the typed accessors: it returns this same node, so a field is read only once
    // the tag has matched.
    const Value& as(Type t) const {
        if (type_ != t) {
            throw std::runtime_error("json: a value of another type");
        }
        return *this;
    }

    static void skip(const std::string& s, std::size_t& at) {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\r' || s[at] == '\t')) {
            ++at;
        }
    }
    // The cursor may stand at the end of the text: the comparison then sees an empty rest and
    // throws the usual error.
    static void expect(const std::string& s, std::size_t& at, const std::string& word) {
        if (s.compare(at, word.size(), word) != 0) {
            throw std::runtime_error("json: expected " + word + " at " + std::to_string(at));
        }
        at += word.size();
    }
    // Expects the cursor on the opening quote and leaves it just past the closing one; the result
    // has its escapes decoded.
    static std::string read_string(const std::string& s, std::size_t& at) {
        expect(s, at, "\"");
        std::string out;
        while (at < s.size() && s[at] != '"') {
            char c = s[at++];
            if (c == '\\') {
                if (at >= s.size()) {
                    // A backslash ending the text leaves the loop, and the check for the closing
                    // quote below reports it.
                    break;
                }
                const char e = s[at++];
                if (e == 'u') {
                    // The writer escapes only control characters: one byte each.
                    const unsigned long code = std::strtoul(s.substr(at, 4).c_str(), nullptr, 16);
                    if (code > 0x7f) {
                        throw std::runtime_error("json: \\u beyond ASCII");
                    }
                    c = static_cast<char>(code);
                    at += 4;
                } else {
                    // The two strings are parallel and must stay in step: 'n' is at index 5 in the
                    // first, and index 5 of the second is the newline.
                    const std::string from = "\"\\/bfnrt";
                    const std::string to = "\"\\/\b\f\n\r\t";
                    const std::size_t k = from.find(e);
                    if (k == std::string::npos) {
                        throw std::runtime_error("json: bad escape");
                    }
                    c = to[k];
                }
            }
            out.push_back(c);
        }
        expect(s, at, "\"");
        return out;
    }
    // Chooses the kind of value by its first characters and, for nested values, returns with the
    // cursor just past the value, where the caller looks for a comma or a closing bracket.
    static Value read(const std::string& s, std::size_t& at) {
        skip(s, at);
        Value v;
        if (at >= s.size()) {
            throw std::runtime_error("json: no value");
        }
        const char c = s[at];
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            v.type_ = object ? Type::object : Type::array;
            ++at;
            skip(s, at);
            // Empty containers are handled before the loop, since each pass of it demands an item.
            if (at < s.size() && s[at] == (object ? '}' : ']')) {
                ++at;
                return v;
            }
            while (true) {
                skip(s, at);
                if (object) {
                    std::string key = read_string(s, at);
                    skip(s, at);
                    expect(s, at, ":");
                    v.members_.emplace_back(std::move(key), read(s, at));
                } else {
                    v.items_.push_back(read(s, at));
                }
                skip(s, at);
                // After a comma another item is required, so "[1,]" throws: the bracket is read as
                // a number with no characters.
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                expect(s, at, object ? "}" : "]");
                return v;
            }
        }
        if (c == '"') {
            v.type_ = Type::string;
            v.text_ = read_string(s, at);
        } else if (s.compare(at, 4, "true") == 0 || s.compare(at, 5, "false") == 0) {
            v.type_ = Type::boolean;
            v.boolean_ = s[at] == 't';
            at += v.boolean_ ? 4 : 5;
        } else if (s.compare(at, 4, "null") == 0) {
            // The tag needs no setting, as a new node starts as null.
            at += 4;
        } else {
            // Takes the longest run of characters a number may contain, which is looser than the
            // grammar. The test that strtod used the whole run rejects the rest: "1-2" stops after
            // the 1. An unknown word such as nan gives an empty run and also throws.
            const std::size_t end = s.find_first_not_of("+-0123456789.eE", at);
            v.type_ = Type::number;
            v.text_ = s.substr(at, end - at);
            char* stop = nullptr;
            v.number_ = std::strtod(v.text_.c_str(), &stop);
            if (v.text_.empty() || stop != v.text_.c_str() + v.text_.size()) {
                throw std::runtime_error("json: not a number at " + std::to_string(at));
            }
            at = end;
        }
        return v;
    }

    Type type_ = Type::null;
    bool boolean_ = false;
    double number_ = 0.0;
    // A string's decoded characters or a number's spelling, depending on type_; the spelling keeps
    // digits that the double may round away.
    std::string text_;
    std::vector<Value> items_;
    // Pairs in a vector, not a map, so that keys() can give the order written; repeated keys are
    // all kept.
    std::vector<std::pair<std::string, Value>> members_;
};

}  // namespace json_value
