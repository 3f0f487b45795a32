// A small JSON writer for the study's machine-readable results: objects, arrays, numbers (the
// shortest form that reads back as the same double; null for an infinity or a NaN), integers,
// booleans and strings, two spaces of indent per level. The text is held and handed to the
// stream in large pieces: at finish(), when held text passes 64 KiB, and when the writer ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace study {

class JsonWriter {
public:
    explicit JsonWriter(std::FILE* out) : out_(out) {}
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;
    ~JsonWriter();

    // Inside an object each value takes a key; inside an array (or at the top) none.
    JsonWriter& key(const std::string& name);
    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& number(double v);
    JsonWriter& integer(std::int64_t v);
    JsonWriter& boolean(bool v);
    JsonWriter& string(const std::string& v);
    JsonWriter& null();
    // A whole JSON document as another writer wrote it (its final newline dropped), indented to
    // this level: one result's JSON inside another.
    JsonWriter& document(const std::string& json);
    // Ends the document with a newline.
    void finish();

private:
    static constexpr std::size_t kHeld = std::size_t{64} * 1024;

    void flush();
    void new_line();  // and the indent of the level open
    void before_value();
    void close(char bracket);
    void write_string(const std::string& v);

    std::FILE* out_;
    std::string text_;             // written, not yet handed to out_
    std::vector<bool> has_items_;  // per open level: whether it has an item yet
    bool after_key_ = false;
};

}  // namespace study
