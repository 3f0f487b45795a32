#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

std::string written(void (*write)(study::JsonWriter&)) {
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
