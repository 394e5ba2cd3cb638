#include <gtest/gtest.h>

#include <string>

#include "support/test_core.h"

namespace parlova {
namespace {

using testing::TestCore;

// A title holding a control character is refused in words, whether a stop or a rename gives
// it, and nothing is stored: the session stays open and the stored title stays as it was.
TEST(TitleRule, ControlCharactersAreRefusedAtTheStopAndAtARename) {
  TestCore core;
  const Json refusal =
      "The title holds a control character (such as a line break), which a title may not hold. Change the title and "
      "try again.";
  auto finalize = [&](const std::string& id, const std::string& title) {
    return core.invoke("finalize_recording", {{"sessionId", id}, {"duration", 0.0}, {"title", title}, {"folderId", nullptr}});
  };
  const std::string bad[] = {
      std::string("a\0b", 3), "line\nbreak", "tab\there", "\r", "bell\x07", "del\x7f", "next\xC2\x85line", "\x1B[31m",
  };

  auto started = core.invoke("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
  ASSERT_EQ(started.status, 200) << to_json_text(started.value);
  const std::string id = started.value.get<std::string>();
  for (const auto& title : bad) {
    auto r = finalize(id, title);
    EXPECT_EQ(r.status, 400) << to_json_text(Json(title)) << " gave " << to_json_text(r.value);
    EXPECT_EQ(r.value, refusal) << to_json_text(Json(title));
  }
  EXPECT_EQ(core.invoke("load_recordings").value, Json::array());
  // The session was left open: it still takes audio and finishes under a title that passes.
  EXPECT_EQ(core.invoke("write_audio_chunk", {{"sessionId", id}, {"chunk", {0, 0}}}).status, 200);
  auto done = finalize(id, "Café con el equipo ☕");
  ASSERT_EQ(done.status, 200) << to_json_text(done.value);
  EXPECT_EQ(done.value["title"], "Café con el equipo ☕");

  for (const auto& title : bad) {
    auto r = core.invoke("rename_recording", {{"id", id}, {"newTitle", title}});
    EXPECT_EQ(r.status, 400) << to_json_text(Json(title));
    EXPECT_EQ(r.value, refusal) << to_json_text(Json(title));
  }
  EXPECT_EQ(core.invoke("load_recordings").value[0]["title"], "Café con el equipo ☕");
  EXPECT_EQ(core.invoke("rename_recording", {{"id", id}, {"newTitle", "Retro"}}).value["title"], "Retro");
}

}  // namespace
}  // namespace parlova
