// A small JSON reader, for the results other tools write (make pil's cycles.json and the
// tables' JSON beside it): the whole grammar of RFC 8259, numbers as doubles, \u escapes of the
// Basic Multilingual Plane as UTF-8.
#pragma once

#include <string>
#include <vector>

namespace study {

struct JsonValue {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    // An array's elements, or an object's values in order, keys[i] naming items[i] (a vector of
    // pairs would hold the incomplete JsonValue in a pair, which libstdc++ refuses under Clang).
    std::vector<JsonValue> items;
    std::vector<std::string> keys;

    // The member `key` of an object; null when there is none or this is no object.
    [[nodiscard]] const JsonValue* find(const std::string& key) const;
};

// Reads `text`, one value with nothing but white space around it: "" or why not ("at byte N:
// ...").
[[nodiscard]] std::string parse_json(const std::string& text, JsonValue& value);

}  // namespace study
