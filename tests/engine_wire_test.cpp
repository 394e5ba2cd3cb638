/*
 * Checks how the engine's JSON replies are decoded and what is worked out from them. Bytes of a
 * stream pass through EngineLineBuffer, which hands out whole lines, and a decoder turns each line
 * into a struct or throws JsonReadError. The later tests cover model names, speed and the report
 * on where a loaded model runs. They use plain values and share no state.
 */
#include <gtest/gtest.h>

#include "ai/engine/models.h"
#include "ai/engine/wire.h"

namespace parlova {
namespace {

using engine::EngineLineBuffer;

// A missing size reads as 0 and a missing or null modified_at as none, but a size that is present
// must be a whole number of at least 0, so null is refused there. Unlisted keys are skipped, while
// a listed key given twice is an error.
TEST(EngineWire, TagsDecodeWithDefaultsAndRefuseBadShapes) {
  auto tags = engine::decode_tags(R"({"models":[{"name":"qwen2.5:3b","size":12,"modified_at":"t","x":[1]},)"
                                  R"({"name":"a:1b"},{"name":"b:2b","modified_at":null}]})");
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].size, 12u);
  EXPECT_EQ(tags[0].modified_at, "t");
  EXPECT_EQ(tags[1].size, 0u);
  EXPECT_FALSE(tags[1].modified_at);
  EXPECT_FALSE(tags[2].modified_at);
  EXPECT_TRUE(engine::decode_tags(R"({"models":[]})").empty());

  for (const char* bad : {R"({})", R"([1])", R"({"models":[{"size":1}]})", R"({"models":[{"name":"a","size":null}]})",
                          R"({"models":[{"name":"a","size":1.5}]})", R"({"models":[{"name":"a","size":-1}]})",
                          R"({"models":[{"name":"a","name":"b"}]})", "not json"}) {
    EXPECT_THROW(engine::decode_tags(bad), JsonReadError) << bad;
  }
  // The loop above has shown that this text throws; here the message must also name the struct
  // that failed.
  try {
    engine::decode_tags(R"({"models":[{"size":1}]})");
  } catch (const JsonReadError& e) {
    EXPECT_NE(std::string(e.what()).find("struct Tag"), std::string::npos) << e.what();
  }
}

TEST(EngineWire, ARepeatedUnlistedKeyIsHarmless) {
  auto tags = engine::decode_tags(R"({"models":[{"name":"a","digest":"x","digest":"y"}]})");
  ASSERT_EQ(tags.size(), 1u);
}

TEST(EngineWire, PsLinesAndTheirReducedForm) {
  auto ps = engine::decode_ps(R"({"models":[{"name":"m","size":10,"size_vram":4}]})");
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].size_vram, 4u);
  // A malformed size does not keep the stop sequence from unloading.
  EXPECT_EQ(engine::decode_ps_names(R"({"models":[{"name":"m","size":"big"}]})"), std::vector<std::string>{"m"});
  EXPECT_THROW(engine::decode_ps(R"({"models":[{"size":1}]})"), JsonReadError);
}

TEST(EngineWire, StreamLines) {
  auto empty = engine::decode_line("{}");
  EXPECT_EQ(empty.response, "");
  EXPECT_FALSE(empty.thinking);
  EXPECT_FALSE(empty.error);
  EXPECT_FALSE(empty.done);
  // A carriage return left at the end of a line counts as white space. Two objects on one line and
  // bytes that are not UTF-8 are refused.
  EXPECT_EQ(engine::decode_line("{\"response\":\"hi\",\"done\":true}\r").response, "hi");
  EXPECT_THROW(engine::decode_line(R"({"a":1}{"b":2})"), JsonReadError);
  EXPECT_THROW(engine::decode_line("{\"response\":\"\xff\"}"), JsonReadError);
  EXPECT_THROW(engine::decode_pull_line(R"({"completed":1.5})"), JsonReadError);
  EXPECT_THROW(engine::decode_pull_line(R"({"completed":-1})"), JsonReadError);
  auto pull = engine::decode_pull_line(R"({"status":"pulling","completed":5,"total":10})");
  EXPECT_EQ(pull.status, "pulling");
  EXPECT_EQ(pull.completed, 5u);
}

// next_line gives a line with its newline, or nothing while the newline is still to come. The last
// line of a stream may lack one, so take_rest hands over what remains.
TEST(EngineWire, LineBufferJoinsSplitLinesAndKeepsTheLastOne) {
  EngineLineBuffer b;
  b.append("{\"a\":");
  EXPECT_FALSE(b.next_line());
  b.append("1}\n{\"b\"");
  EXPECT_EQ(b.next_line(), "{\"a\":1}\n");
  EXPECT_FALSE(b.next_line());
  b.append(":2}");
  EXPECT_EQ(b.take_rest(), "{\"b\":2}");
}

TEST(EngineWire, LineBufferRefusesALineWithoutEnd) {
  EngineLineBuffer b;
  std::string piece(1024 * 1024, 'x');
  // 4 MiB without a newline are accepted and the fifth piece throws, so a stream that never ends
  // its line cannot grow the buffer without bound.
  for (int i = 0; i < 4; ++i) b.append(piece);
  EXPECT_THROW(b.append(piece), std::length_error);
  // Many short lines in one piece are fine, however large the piece.
  EngineLineBuffer c;
  std::string many;
  // 600000 lines of 8 bytes make 4800000 bytes, more than the 4 MiB above, so the limit must apply
  // to a single line and not to the piece.
  for (int i = 0; i < 600000; ++i) many += "{\"n\":1}\n";
  c.append(many);
  int count = 0;
  while (c.next_line()) ++count;
  EXPECT_EQ(count, 600000);
}

TEST(EngineModels, ModelNames) {
  for (const char* ok : {"qwen2.5:3b", "qwen2.5:3b-instruct-q4_K_M", "hf.co/org/model:Q4_K_M", "llama3.2"})
    EXPECT_NO_THROW(check_model_name(ok)) << ok;
  for (const char* bad : {"", "a b", "x;rm", "m\n", "../x?y", "q\"", "名前"}) EXPECT_THROW(check_model_name(bad), EngineError) << bad;
  EXPECT_EQ(with_tag("llama3.2"), "llama3.2:latest");
  EXPECT_EQ(with_tag("qwen2.5:3b"), "qwen2.5:3b");
  // The colon of a port is no tag, because a slash follows it.
  EXPECT_EQ(with_tag("localhost:5000/m"), "localhost:5000/m:latest");
}

// The rate counts from the first piece: 50 pieces in 3700 - 1200 = 2500 ms make 20 per second. A
// span of zero or less counts as 1 ms, so 3 pieces give 3000; an unsigned 50 - 100 would wrap
// instead.
TEST(EngineModels, TokensPerSecond) {
  struct Case {
    std::uint32_t pieces;
    std::uint64_t first, total;
    float want;
  } cases[] = {{50, 1200, 3700, 20.0f}, {1, 40, 40, 1000.0f}, {0, 90, 90, 0.0f}, {3, 100, 50, 3000.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(tokens_per_second(c.pieces, c.first, c.total), c.want);
}

// The percentage is rounded down and capped at 100, and gpu starts at 85: one byte less than
// 3400000000 of 4000000000 gives 84 and partial. 5 of 1000 rounds to 0 and cpu, yet onGpu stays
// true as some VRAM is used. In the last row the product with 100 stops at the type's maximum, so
// the result is 1 and not 100.
TEST(EngineModels, RuntimePlacement) {
  SystemInfo sys;
  sys.vram_mb = 8192;
  sys.vram_available_mb = 6144;
  struct Case {
    std::uint64_t size, vram;
    const char* mode;
    int percent;
    bool on_gpu;
  } cases[] = {
      {4000000000, 3400000000, "gpu", 85, true},     {4000000000, 3399999999, "partial", 84, true},
      {1000, 5, "cpu", 0, true},                     {100, 500, "gpu", 100, true},
      {0, 0, "cpu", 0, false},                       {UINT64_MAX, UINT64_MAX, "partial", 1, true},
  };
  for (const auto& c : cases) {
    auto info = runtime_info_for(7000, {{"m", c.size, c.vram}}, std::nullopt, sys);
    EXPECT_EQ(info["gpuMode"], c.mode) << c.size << "/" << c.vram;
    EXPECT_EQ(info["gpuPercent"], c.percent) << c.size << "/" << c.vram;
    EXPECT_EQ(info["onGpu"], c.on_gpu);
  }
  auto partial = runtime_info_for(7000, {{"m", 100, 50}}, std::nullopt, sys);
  EXPECT_EQ(partial["diagnostic"],
            "Partial offload: 50% in VRAM and the rest in RAM/CPU. Free VRAM: 6.0/8.0 GB. Close apps using the GPU or "
            "pick a smaller tag.");

  // The active model's line wins; otherwise the first.
  auto other = runtime_info_for(7000, {{"llama3.2:3b", 10, 0}, {"b", 10, 10}}, std::string("qwen2.5:3b"), sys);
  EXPECT_EQ(other["model"], "llama3.2:3b");
  auto active = runtime_info_for(7000, {{"llama3.2:3b", 10, 0}, {"b", 10, 10}}, std::string("b"), sys);
  EXPECT_EQ(active["model"], "b");

  // With no model loaded the mode is idle, which differs from cpu. Comparing the text also fixes
  // the order of the keys.
  auto idle = runtime_info_for(7000, {}, std::nullopt, sys);
  EXPECT_EQ(to_json_text(idle),
            R"({"port":7000,"model":null,"onGpu":false,"gpuMode":"idle","gpuPercent":0,)"
            R"("diagnostic":"No model loaded. Run Warm up or Test to measure the real runtime.","sizeVram":0,"size":0})");
}

}  // namespace
}  // namespace parlova
