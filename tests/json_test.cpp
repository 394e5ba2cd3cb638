#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>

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

// Peers' and disk texts: a key twice in one object is refused, or noted for the readers that
// refuse it only where they read it; the same key in two objects is no repeat.
TEST(JsonText, RepeatedKeys) {
  struct Case {
    const char* text;
    const char* refusal;  // nullptr: read
    std::set<std::string> repeated;
  } cases[] = {
      {R"({"a":{"k":1},"b":{"k":2}})", nullptr, {}},
      {R"({"a":1,"b":2,"a":3})", "duplicate field `a`", {"a"}},
      {R"([{"x":[{"k":1,"k":1}]},{"k":2}])", "duplicate field `k`", {"k"}},
      {R"({"a":{"k":1,"j":2},"k":3,"j":{"m":1,"m":2}})", "duplicate field `m`", {"m"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> repeated;
    EXPECT_NO_THROW(parse_json_noting_repeats(c.text, repeated)) << c.text;
    EXPECT_EQ(repeated, c.repeated) << c.text;
    if (!c.refusal) {
      EXPECT_EQ(parse_json_strict(c.text), parse_json(c.text)) << c.text;
      continue;
    }
    try {
      parse_json_strict(c.text);
      ADD_FAILURE() << c.text;
    } catch (const JsonReadError& e) {
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
  // Both read no deeper than parse_json, and fail as it does on what is not JSON.
  std::set<std::string> repeated;
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_THROW(parse_json_strict(deep), JsonReadError);
  EXPECT_THROW(parse_json_noting_repeats(deep, repeated), JsonReadError);
  EXPECT_THROW(parse_json_strict("{\"a\":"), JsonReadError);

  // A peer's line: an object, or nothing.
  EXPECT_EQ(parse_json_object(R"({"a":[1]})"), parse_json(R"({"a":[1]})"));
  for (const char* line : {"[1]", "\"text\"", "null", "data: {}", "", R"({"a":1,"a":2})"})
    EXPECT_EQ(parse_json_object(line), std::nullopt) << line;
}

}  // namespace

void PrintTo(const RepeatedKey& r, std::ostream* out) { *out << "{\"" << r.object << "\", \"" << r.key << "\"}"; }

namespace {

// Each repeat with the object it was met in, as a JSON pointer, in text order; the value
// read is the one parse_json reads.
TEST(JsonText, RepeatedKeysAndWhereTheyWereMet) {
  struct Case {
    const char* text;
    std::vector<RepeatedKey> repeated;
  } cases[] = {
      {R"({"a":1,"b":{"a":2}})", {}},
      {R"({"a":1,"a":2,"a":3})", {{"", "a"}, {"", "a"}}},
      {R"({"cfg":{"kind":"x","kind":"y"},"cfg":null})", {{"/cfg", "kind"}, {"", "cfg"}}},
      {R"([0,{"k":[5,{"m":1,"m":2}],"k":1}])", {{"/1/k/1", "m"}, {"/1", "k"}}},
      {R"({"a/b":{"~":{"z":1,"z":2}}})", {{"/a~1b/~0", "z"}}},
      {R"({"":{"":1,"":2}})", {{"/", ""}}},
      {R"([[],[],{"k":1,"k":1}])", {{"/2", "k"}}},
      {R"({"ab":1,"ab":2})", {{"", "ab"}}},
      {"[1,2]", {}},
      {"7", {}},
  };
  for (const auto& c : cases) {
    RepeatedKeys repeated;
    EXPECT_EQ(parse_json_noting_repeats(c.text, repeated), parse_json(c.text)) << c.text;
    EXPECT_EQ(repeated.list(), c.repeated) << c.text;
  }
  RepeatedKeys repeated;
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_THROW(parse_json_noting_repeats(deep, repeated), JsonReadError);
  // Each reader refuses what is not JSON with the parser's own text: where the fault is, and
  // what was met there instead of what was expected.
  auto refusal = [](auto read) -> std::optional<std::string> {
    try {
      read();
    } catch (const JsonReadError& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  };
  const std::string at = "[json.exception.parse_error.101] parse error at line 1, column ";
  const std::string value = ": syntax error while parsing value - unexpected ";
  const std::string literal = "; expected '[', '{', or a literal";
  struct Bad {
    const char* text;
    std::string said;
  } bad_texts[] = {
      {"{\"a\":", at + "6" + value + "end of input" + literal},
      {"{\"a\":1} 2", at + "9" + value + "number literal; expected end of input"},
      {"", at + "1" + value + "end of input" + literal},
      {"{\"a\":1,}", at + "8: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"[1,,2]", at + "4" + value + "','" + literal},
      {"{\"a\" 1}", at + "6: syntax error while parsing object separator - unexpected number literal; expected ':'"},
  };
  for (const auto& [bad, said] : bad_texts) {
    std::set<std::string> names;
    EXPECT_EQ(refusal([&] { parse_json(bad); }), said) << bad;
    EXPECT_EQ(refusal([&] { parse_json_noting_repeats(bad, repeated); }), said) << bad;
    EXPECT_EQ(refusal([&] { parse_json_noting_repeats(bad, names); }), said) << bad;
    EXPECT_EQ(refusal([&] { parse_json_strict(bad); }), said) << bad;
  }
}

// Objects past a few keys are searched by hash: what is read is still what the library's own
// reader reads (a key met again keeps its first place and takes the last value), and every
// repeat is still met, in a large object and under one.
TEST(JsonText, LargeObjectsReadAsTheLibraryReadsThem) {
  auto object = [](int keys, const std::string& tail) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + (tail.empty() ? "" : ",") + tail + "}";
  };
  struct Case {
    std::string text;
    std::vector<RepeatedKey> repeated;
  } cases[] = {
      {object(40, R"("k3":"x","k39":[1],"k3":{"a":1,"a":2})"), {{"", "k3"}, {"", "k39"}, {"", "k3"}, {"/k3", "a"}}},
      {object(15, R"("k0":1,"k15":2,"k15":3)"), {{"", "k0"}, {"", "k15"}}},
      {R"({"list":[)" + object(100, R"("k99":0)") + "," + object(20, R"("z":{"y":1,"y":1})") + "]}",
       {{"/list/0", "k99"}, {"/list/1/z", "y"}}},
      {object(1000, ""), {}},
  };
  for (const auto& c : cases) {
    RepeatedKeys repeated;
    const Json value = parse_json_noting_repeats(c.text, repeated);
    EXPECT_EQ(value, Json::parse(c.text)) << c.text;
    EXPECT_EQ(to_json_text(value), to_json_text(Json::parse(c.text)));  // the same order of keys
    EXPECT_EQ(repeated.list(), c.repeated) << c.text;
    EXPECT_EQ(parse_json(c.text), value);
  }
}

// A reader walks the repeats down the values it reads, and refuses the first key that the
// object it reads held twice; a path with no repeat under it has nothing to refuse.
TEST(JsonText, RepeatsAreRefusedWhereTheyAreRead) {
  const std::string text =
      R"({"cfg":{"kind":"a","model":"m","kind":"b","model":"n"},"list":[{"k":1},{"k":1,"k":2}],"ok":{"x":1},)"
      R"("top":1,"top":2})";
  RepeatedKeys repeated;
  parse_json_noting_repeats(text, repeated);
  auto refusal = [](const JsonRepeats& at) -> std::string {
    try {
      at.refuse();
    } catch (const JsonReadError& e) {
      return e.what();
    }
    return "";
  };
  const JsonRepeats all(repeated);
  EXPECT_EQ(refusal(all), "duplicate field `top`");
  EXPECT_EQ(refusal(all.member("cfg")), "duplicate field `kind`");
  EXPECT_EQ(refusal(all.member("list").element(1)), "duplicate field `k`");
  for (const auto& clean : {all.member("list").element(0), all.member("ok"), all.member("none"), all.member("cfg").member("kind"),
                            all.element(1), JsonRepeats()}) {
    EXPECT_EQ(refusal(clean), "");
  }
  EXPECT_TRUE(repeated.at_top("top"));
  EXPECT_FALSE(repeated.at_top("kind"));
  EXPECT_FALSE(repeated.at_top("cfg"));
  // Read again, the notes are those of the new text alone.
  parse_json_noting_repeats(R"({"a":1})", repeated);
  EXPECT_TRUE(repeated.empty());
}

TEST(JsonReaders, MembersGivenOrNot) {
  const Json v = parse_json(R"({"text":"hi","empty":"","none":null,"number":5,"list":[]})");
  EXPECT_EQ(json_member(v, "text"), &v["text"]);
  EXPECT_EQ(json_member(v, "number"), &v["number"]);
  EXPECT_EQ(json_member(v, "none"), nullptr);  // null is "not given"
  EXPECT_EQ(json_member(v, "missing"), nullptr);
  EXPECT_EQ(json_member(Json::array({1}), "text"), nullptr);
  EXPECT_EQ(json_member(Json("text"), "text"), nullptr);

  EXPECT_EQ(json_text_member(v, "text"), "hi");
  EXPECT_EQ(json_text_member(v, "empty"), "");
  for (const char* key : {"none", "number", "list", "missing"}) EXPECT_EQ(json_text_member(v, key), std::nullopt) << key;
  EXPECT_EQ(json_text_member(Json(nullptr), "text"), std::nullopt);

  EXPECT_EQ(&json_object_or_throw(v, "a map"), &v);
  EXPECT_EQ(&json_array_or_throw(v["list"]), &v["list"]);
  try {
    json_object_or_throw(v["list"], "struct Answer");
    ADD_FAILURE();
  } catch (const JsonReadError& e) {
    EXPECT_STREQ(e.what(), "invalid type: sequence, expected struct Answer");
  }
  try {
    json_array_or_throw(v["number"]);
    ADD_FAILURE();
  } catch (const JsonReadError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `5`, expected a sequence");
  }
}

}  // namespace
}  // namespace parlova
