#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

template <class Write>
std::string written(const Write& write) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    study::JsonWriter w(f);
    write(w);
    w.finish();
    std::fclose(f);
    std::string s(text, size);
    std::free(text);
    return s;
}

// Nesting, commas, indent, escapes, and null for the numbers JSON cannot hold.
TEST(JsonWriter, WritesNestedValuesWithTheirCommas) {
    const std::string text = written([](study::JsonWriter& w) {
        w.begin_object();
        w.key("name").string("wrap/\"floor\"\\\n");
        w.key("values")
            .begin_array()
            .number(0.9)
            .number(-HUGE_VAL)
            .number(std::nan(""))
            .end_array();
        w.key("empty").begin_array().end_array();
        w.key("inner")
            .begin_object()
            .key("kept")
            .boolean(true)
            .key("step")
            .integer(-1)
            .key("none")
            .null()
            .end_object();
        w.end_object();
    });
    EXPECT_EQ(text,
              "{\n"
              "  \"name\": \"wrap/\\\"floor\\\"\\\\\\u000a\",\n"
              "  \"values\": [\n"
              "    0.9,\n"
              "    null,\n"
              "    null\n"
              "  ],\n"
              "  \"empty\": [],\n"
              "  \"inner\": {\n"
              "    \"kept\": true,\n"
              "    \"step\": -1,\n"
              "    \"none\": null\n"
              "  }\n"
              "}\n");
}

}  // namespace

// A document written inside another keeps its text, indented to where it goes.
TEST(JsonWriter, EmbedsADocumentAtItsLevel) {
    const std::string text = written([](study::JsonWriter& w) {
        w.begin_object();
        w.key("inner").document("{\n  \"a\": 1\n}\n");
        w.key("after").integer(2);
        w.end_object();
    });
    EXPECT_EQ(text, "{\n  \"inner\": {\n    \"a\": 1\n  },\n  \"after\": 2\n}\n");
}

// What a string needs escaped, wherever it falls in the string: quotes, backslashes and every
// control character; any other byte (UTF-8 among them) as it is.
TEST(JsonWriter, EscapesWhatAStringMustAndKeepsTheRest) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"wrap/floor", R"("wrap/floor")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x1f!", R"("\u001f!")"},
        {"a\tb\rc", R"("a\u0009b\u000dc")"},
        {"\"\"", R"("\"\"")"},
        {"end\\", R"("end\\")"},
        {"\x7f \xc3\xa9", "\"\x7f \xc3\xa9\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(written([&](study::JsonWriter& w) { w.string(c.text); }), c.json + "\n")
            << c.json;
    }
    for (int u = 0; u < 0x20; ++u) {
        const std::string text = std::string("x") + static_cast<char>(u) + "y";
        char json[16];
        std::snprintf(json, sizeof json, "\"x\\u%04xy\"\n", static_cast<unsigned>(u));
        EXPECT_EQ(written([&](study::JsonWriter& w) { w.string(text); }), json) << u;
    }
}

// A document longer than the writer holds comes out whole and in order, and what it holds when
// it ends without finish() still reaches the stream.
TEST(JsonWriter, HandsEveryPieceToTheStream) {
    std::string expected = "[";
    for (int i = 0; i < 20000; ++i) {
        expected += (i == 0 ? "\n  \"item " : ",\n  \"item ") + std::to_string(i) + "\"";
    }
    expected += "\n]\n";
    const std::string text = written([](study::JsonWriter& w) {
        w.begin_array();
        for (int i = 0; i < 20000; ++i) {
            w.string("item " + std::to_string(i));
        }
        w.end_array();
    });
    ASSERT_GT(text.size(), std::size_t{64} * 1024);
    EXPECT_EQ(text, expected);

    char* held = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&held, &size);
    {
        study::JsonWriter w(f);
        w.begin_object().key("a").integer(-9223372036854775807 - 1);
    }
    std::fclose(f);
    EXPECT_EQ(std::string(held, size), "{\n  \"a\": -9223372036854775808");
    std::free(held);
}
