// The JSON reader: what it reads, and the documents it refuses, against JsonWriter's output.
#include "json_read.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json.h"

namespace study {
namespace {

// parse_json returns an empty string on success and the reason otherwise, so each test compares
// that text first. The ASSERT lines stop the test before a missing member or a short array is
// dereferenced or indexed.
TEST(JsonRead, ReadsEveryKindOfValue) {
    JsonValue v;
    ASSERT_EQ(parse_json(" {\"a\": [1, -2.5e3, 0.125], \"b\": {\"c\": true, \"d\": null},"
                         " \"e\": \"x\\\"\\n\\u00e9\\u20ac\", \"f\": false} \n",
                         v),
              "");
    ASSERT_EQ(v.kind, JsonValue::Kind::object);
    ASSERT_EQ(v.keys.size(), 4U);
    // An object holds its names in keys and its values in items, one of each per member; an
    // array's elements are in items too.
    ASSERT_EQ(v.items.size(), 4U);
    const JsonValue* a = v.find("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->items.size(), 3U);
    EXPECT_EQ(a->items[0].number, 1.0);
    EXPECT_EQ(a->items[1].number, -2500.0);
    EXPECT_EQ(a->items[2].number, 0.125);
    EXPECT_TRUE(v.find("b")->find("c")->boolean);
    EXPECT_EQ(v.find("b")->find("d")->kind, JsonValue::Kind::null);
    EXPECT_EQ(v.find("e")->text, "x\"\n\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(v.find("f")->kind, JsonValue::Kind::boolean);
    EXPECT_FALSE(v.find("f")->boolean);
    EXPECT_EQ(v.find("g"), nullptr);
    EXPECT_EQ(a->find("a"), nullptr);  // not an object
}

TEST(JsonRead, RefusesWhatIsNotJson) {
    // Some of these fail on value rather than grammar: 1e999 is well formed but exceeds the range
    // of a double. The tab in "a\tb" is a raw control character inside the string, not an escape.
    const std::vector<std::string> bad = {"",
                                          "{",
                                          "[1,]",
                                          "{\"a\" 1}",
                                          "{\"a\": 1,}",
                                          "01",
                                          "1.",
                                          "-",
                                          "1e",
                                          "tru",
                                          "\"open",
                                          "\"\\x\"",
                                          "\"\\u12\"",
                                          "[1] 2",
                                          "{1: 2}",
                                          "\"a\tb\"",
                                          "1e999",
                                          "nan",
                                          "[" + std::string(300, '[')};
    for (const std::string& text : bad) {
        JsonValue v;
        EXPECT_NE(parse_json(text, v), "") << text;
    }
    JsonValue v;
    // Byte offsets count from 0: [ is 0, 1 is 1, the comma 2, the space 3 and x 4.
    EXPECT_EQ(parse_json("[1, x]", v), "at byte 4: not a value");
}

// What the writer writes, the reader reads back: the same numbers, bit for bit.
TEST(JsonRead, ReadsTheWritersNumbersBack) {
    const std::vector<double> numbers = {0.1, -1e-300, 1.7976931348623157e308, 122955.0,
                                         0.00015747765557050375};
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    JsonWriter w(f);
    w.begin_array();
    for (const double x : numbers) {
        w.number(x);
    }
    w.end_array();
    w.finish();
    // The stream must be closed before text and size are read, since open_memstream only brings
    // them up to date on a flush or close. The buffer then belongs to the caller, hence the free
    // after the copy.
    std::fclose(f);
    const std::string written(text, size);
    std::free(text);
    JsonValue v;
    ASSERT_EQ(parse_json(written, v), "");
    ASSERT_EQ(v.items.size(), numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // Compared with no tolerance, so a writer that dropped a needed digit, or a reader that
        // rounded differently, fails here.
        EXPECT_EQ(v.items[i].number, numbers[i]);
    }
}

}  // namespace
}  // namespace study
