// The line buffer that every streaming client reads its body through.
#include <gtest/gtest.h>

#include "ai/providers/sse.h"

namespace parlova::ai {
namespace {

using Lines = std::vector<std::string>;

TEST(SseLineBuffer, CutsLinesAsTheyComplete) {
  struct Case {
    std::vector<std::string> chunks;
    // Lines are gathered over all the chunks of a row, so a row fixes what comes out but not which
    // push returned it.
    Lines lines;     // from all pushes, in order
    Lines rest;      // from sse_take_rest afterwards
  };
  const Case cases[] = {
      {{"data: a\n"}, {"data: a"}, {}},
      {{"da", "ta: a", "\nb"}, {"data: a"}, {"b"}},
      {{"a\r\n\nb"}, {"a"}, {"b"}},           // CR cut, empty line dropped
      {{"\n"}, {}, {}},
      {{"\r"}, {}, {}},                        // a lone CR is no line
      {{"x\r\r\n"}, {"x\r"}, {}},              // only one CR is cut
      {{"  \n"}, {"  "}, {}},                  // blanks are not empty
      {{"\xC3", "\xA9t\xC3", "\xA9\n"}, {"\xC3\xA9t\xC3\xA9"}, {}},  // é split across pieces
      {{"bad \xFF byte\n"}, {"bad \xEF\xBF\xBD byte"}, {}},
      {{"last line without feed"}, {}, {"last line without feed"}},
      {{"one\ntwo\nthree\n"}, {"one", "two", "three"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh buffer for each row, so an unfinished line from one cannot leak into the next.
    SseLineBuffer buffer;
    Lines got;
    for (const auto& chunk : c.chunks) {
      for (auto& line : sse_push_chunk(buffer, chunk)) got.push_back(std::move(line));
    }
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.chunks);
    // Taking the rest must come after the last push, as it hands over the unfinished line and
    // leaves nothing pending.
    EXPECT_EQ(sse_take_rest(buffer), c.rest) << testing::PrintToString(c.chunks);
    EXPECT_TRUE(buffer.pending.empty());
  }
}

// Tries every pair of cuts, including those between CR and LF and between the two bytes of é. The
// blank line in the body yields nothing, which leaves four lines.
TEST(SseLineBuffer, AnySplitOfABodyGivesTheSameLines) {
  const std::string body = "event: x\r\ndata: {\"t\":\"caf\xC3\xA9\"}\r\n\r\n: comment\ndata: [DONE]\n";
  const Lines whole = {"event: x", "data: {\"t\":\"caf\xC3\xA9\"}", ": comment", "data: [DONE]"};
  for (std::size_t a = 0; a <= body.size(); ++a) {
    for (std::size_t b = a; b <= body.size(); ++b) {
      SseLineBuffer buffer;
      Lines got;
      // The three pieces always join up to the whole body; when a equals b the middle one is
      // empty, so empty pushes are covered too.
      for (auto piece : {body.substr(0, a), body.substr(a, b - a), body.substr(b)}) {
        for (auto& line : sse_push_chunk(buffer, piece)) got.push_back(std::move(line));
      }
      ASSERT_EQ(got, whole) << "split at " << a << " and " << b;
    }
  }
}

TEST(SseLineBuffer, DataPayload) {
  std::string_view payload;
  EXPECT_TRUE(sse_data_payload("data: x", payload));
  EXPECT_EQ(payload, "x");
  EXPECT_TRUE(sse_data_payload("data:x", payload));
  EXPECT_EQ(payload, "x");
  // At most one space after the colon belongs to the prefix; a second one is part of the payload.
  EXPECT_TRUE(sse_data_payload("data:  x", payload));
  EXPECT_EQ(payload, " x");
  // The prefix counts only at the very start of the line, so neither a comment nor another field
  // that mentions data is taken for a payload.
  EXPECT_FALSE(sse_data_payload(": data: x", payload));
  EXPECT_FALSE(sse_data_payload("event: data", payload));
}

}  // namespace
}  // namespace parlova::ai
