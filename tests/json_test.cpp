#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json.h"
#include "util/text_util.h"

namespace parlova {
namespace {

TEST(JsonText, FloatsRoundTripInShortestForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {5.0, "5.0"}, {3.5, "3.5"}, {0.1, "0.1"}, {-0.0, "-0.0"}, {1e21, "1e+21"}, {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(Json(c.value)), c.text) << c.value;
    if (std::isfinite(c.value)) {
      EXPECT_EQ(parse_json(c.text).get<double>(), c.value);
    }
  }
}

TEST(JsonText, KeepsKeyOrderAndEscapes) {
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = "line\nbreak \"quoted\" \x01";
  j["m"] = Json::array({true, nullptr});
  EXPECT_EQ(to_json_text(j), R"({"z":1,"a":"line\nbreak \"quoted\" \u0001","m":[true,null]})");
  EXPECT_EQ(to_json_pretty(Json::object({{"a", 1}})), "{\n  \"a\": 1\n}");
}

// Long texts are scanned a word at a time; a byte that matters must be seen wherever it
// falls in the word, and bytes past the end of the text never looked at.
TEST(JsonText, EveryByteThatMattersIsSeenAtEveryOffset) {
  struct Case {
    std::string inner;
    std::string escaped;  // empty: the text is not UTF-8
  } cases[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xf0\x9f\x8e\x99", "\xf0\x9f\x8e\x99"},
      {"\xc3", ""}, {"\xff", ""}, {"\xed\xa0\x80", ""}, {"\xc0\xaf", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < 20; ++at) {
      for (std::size_t after : {0, 1, 7, 8, 13}) {
        const std::string text = std::string(at, 'a') + c.inner + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), !c.escaped.empty()) << at << "+" << after;
        if (c.escaped.empty()) continue;
        EXPECT_EQ(to_json_text(Json(text)), "\"" + std::string(at, 'a') + c.escaped + std::string(after, 'b') + "\"");
        EXPECT_EQ(json_plain_run_end(text, 0), c.escaped == c.inner ? text.size() : at);
      }
    }
  }
}

TEST(JsonReaders, NameWhatTheyFound) {
  struct Case {
    const char* input;
    std::string (*read)(const Json&);
    const char* message;
  } cases[] = {
      {"5", [](const Json& v) { return read_json<std::string>(v); }, "invalid type: integer `5`, expected a string"},
      {"null", [](const Json& v) { return std::to_string(read_json<bool>(v)); }, "invalid type: null, expected a boolean"},
      {"\"x\"", [](const Json& v) { return std::to_string(read_json<double>(v)); },
       "invalid type: string \"x\", expected f64"},
      {"1.5", [](const Json& v) { return std::to_string(read_json<std::int64_t>(v)); },
       "invalid type: floating point `1.5`, expected i64"},
      {"-1", [](const Json& v) { return std::to_string(read_json<std::uint64_t>(v)); },
       "invalid value: integer `-1`, expected u64"},
      {"[1,300]", [](const Json& v) { return std::to_string(read_json<std::vector<std::uint8_t>>(v).size()); },
       "invalid value: integer `300`, expected u8"},
      {"{}", [](const Json& v) { return std::to_string(read_json<std::vector<std::string>>(v).size()); },
       "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    try {
      c.read(parse_json(c.input));
      ADD_FAILURE() << c.input << " was accepted";
    } catch (const JsonReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(read_json<std::vector<std::uint8_t>>(parse_json("[0,255]")), (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(read_json<double>(parse_json("5")), 5.0);
}


TEST(JsonText, NestingIsBoundedWhenReadAndUnboundedWhenWritten) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse_json(nested(kMaxJsonDepth)));
  EXPECT_NO_THROW(parse_json(R"({"a":")" + std::string(1000, '[') + R"("})"));  // brackets in a string do not count
  EXPECT_NO_THROW(parse_json(R"(["\"[[[[", {"b":[]}])"));
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100'000}}) {
    try {
      parse_json(nested(depth));
      ADD_FAILURE() << depth;
    } catch (const JsonReadError& e) {
      EXPECT_STREQ(e.what(), "nesting deeper than 128 levels");
    }
  }
  // A value built in memory may be deeper than any stack would follow.
  Json root = Json::array();
  Json* at = &root;
  for (int i = 0; i < 200'000; ++i) {
    at->push_back(Json::object());
    at = &at->back();
    (*at)["k"] = Json::array();
    at = &(*at)["k"];
  }
  const std::string text = to_json_text(root);
  EXPECT_EQ(text.size(), 2 + 200'000 * std::string(R"({"k":[]})").size());
  EXPECT_EQ(text.substr(0, 9), R"([{"k":[{")");
  EXPECT_EQ(to_json_pretty(parse_json(R"({"a":[1,{"b":[]}],"c":{}})")),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}");
}

}  // namespace
}  // namespace parlova
