#include <gtest/gtest.h>

#include <fstream>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "errors.h"
#include "kb/tokenizer.h"
#include "rag.h"
#include "support/rag_fixtures.h"
#include "support/temp_home.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;

TEST(RagTokenizer, IdsMatchTheSentencePieceTools) {
  const fs::path dir = PARLOVA_TINY_E5_DIR;
  auto tokenizer = kb::Tokenizer::load(dir / "sentencepiece.bpe.model", dir / "tokenizer.json");
  auto table = parse_json(testing::read_bytes(dir / "expected-ids.json"));
  // An empty table would let the loop below pass without comparing anything.
  ASSERT_GE(table.size(), 8u);
  for (const auto& row : table) {
    auto text = row["text"].get<std::string>();
    EXPECT_EQ(tokenizer->encode(text, 512), row["ids"].get<std::vector<std::int64_t>>()) << text;
  }
  // Inputs are cut at the limit, markers included.
  std::string long_text;
  // 800 words, far more than fit in 512 ids. The first and last ids are markers, so the cut must
  // leave 510 for the text and still close with the end marker.
  for (int i = 0; i < 400; ++i) long_text += "plan costs ";
  auto ids = tokenizer->encode(long_text, 512);
  EXPECT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids.front(), 0);
  EXPECT_EQ(ids.back(), 2);
}

TEST(RagTokenizer, BrokenFilesAreReported) {
  testing::TempHome home;
  testing::write_bytes(home.path() / "bad.model", "not a model");
  testing::write_bytes(home.path() / "tokenizer.json", "{}");
  EXPECT_THROW(kb::Tokenizer::load(home.path() / "bad.model", home.path() / "tokenizer.json"), std::runtime_error);
  const fs::path dir = PARLOVA_TINY_E5_DIR;
  // The model file is good here, so only the empty JSON can cause the throw.
  EXPECT_THROW(kb::Tokenizer::load(dir / "sentencepiece.bpe.model", home.path() / "tokenizer.json"), std::runtime_error);
}

// Built anew for each test. home comes first, so it exists before the hub and engine and outlives
// them.
struct RagEmbedding : ::testing::Test {
  testing::TempHome home;
  testing::TinyModelHub hub;
  RagEngine engine;
  RagEmbedding() { hub.attach(engine); }
};

TEST_F(RagEmbedding, FetchesOnceAndReturnsUnitVectors) {
  EXPECT_TRUE(embed_with_prefix(engine, "passage: ", {}).empty());
  auto [chunks, vectors] = embed_passages(engine, "   \n ");
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(hub.server.hits(hub.path("onnx/model.onnx")), 0);  // nothing to embed, nothing loaded

  auto v = embed_with_prefix(engine, "passage: ", {"the Team plan", "precios y planes"});
  ASSERT_EQ(v.size(), 2u);
  for (const auto& vec : v) {
    ASSERT_EQ(vec.size(), 384u);
    double sum = 0;
    for (float x : vec) sum += double(x) * x;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5);
  }
  // The prefix is part of the input, and results come in input order.
  auto same = embed_with_prefix(engine, "", {"passage: precios y planes"});
  EXPECT_EQ(same[0], v[1]);
  auto q = embed_query(engine, "the Team plan");
  // Same text as v[0] under a different prefix, so the vectors must differ.
  EXPECT_NE(q, v[0]);

  // Another engine in the same home finds the files in the cache.
  RagEngine second;
  hub.attach(second);
  EXPECT_EQ(embed_query(second, "the Team plan"), q);
  for (const auto& f : hub.manifest.files) EXPECT_EQ(hub.server.hits(hub.path(f.remote_path)), 1) << f.remote_path;
  // Batches of 32 give the same vectors as single calls.
  std::vector<std::string> many(70, "costs");
  // 70 texts split into 32, 32 and 6. Index 69 is the last of the short batch and the only
  // different text, so a dropped tail or shifted offset shows.
  many[69] = "plan";
  auto batch = embed_with_prefix(engine, "query: ", many);
  ASSERT_EQ(batch.size(), 70u);
  EXPECT_EQ(batch[69], embed_with_prefix(engine, "query: ", {"plan"})[0]);
}

TEST_F(RagEmbedding, WrongDigestIsRefusedAndRetried) {
  // A copy, so hub.manifest keeps the right digests for the later attach.
  auto manifest = hub.manifest;
  manifest.files[0].sha256 = std::string(64, '0');
  engine.configure(hub.server.url(), manifest);
  try {
    embed_query(engine, "hello");
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not load the local RAG model (intfloat/multilingual-e5-small): ", 0), 0u)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("checksum mismatch"), std::string::npos);
  }
  // Nothing half-downloaded stays to be used later.
  auto dir = model_cache_dir(manifest);
  for (const auto& entry : fs::directory_iterator(dir)) EXPECT_NE(entry.path().filename(), "model.onnx");
  // This rules out partial files under temporary names with an extension, as well as finished
  // ones.
  for (const auto& entry : fs::directory_iterator(dir)) EXPECT_EQ(entry.path().extension(), "");

  // The hub down: the load fails and the next call tries again.
  engine.configure("http://127.0.0.1:1", hub.manifest);
  EXPECT_THROW(embed_query(engine, "hello"), CommandError);
  hub.attach(engine);
  EXPECT_EQ(embed_query(engine, "hello").size(), 384u);
}

TEST_F(RagEmbedding, TheFirstDownloadIsToldAndADamagedFileIsFetchedAgain) {
  std::vector<Json> told;
  engine.on_model_progress = [&](const Json& record) { told.push_back(record); };
  EXPECT_EQ(engine.model_download_status()["state"], "absent");
  ASSERT_EQ(embed_query(engine, "hello").size(), 384u);
  std::uint64_t total = 0;
  for (const auto& f : hub.manifest.files) total += f.size;
  // Start, full count and ready make three records. The check also keeps the told.size() - 2 index
  // in range.
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(told.front(), Json({{"state", "downloading"}, {"downloaded", 0}, {"total", total}}));
  EXPECT_EQ(told[told.size() - 2], Json({{"state", "downloading"}, {"downloaded", total}, {"total", total}}));
  EXPECT_EQ(told.back()["state"], "ready");
  EXPECT_EQ(engine.model_download_status()["state"], "ready");

  // The tokenizer damaged on disk (cut short): the model does not load, the digests find the
  // file at fault, and only that file is fetched again.
  const auto dir = model_cache_dir(hub.manifest);
  const auto file = dir / "tokenizer.json";
  fs::resize_file(file, fs::file_size(file) / 2);
  ASSERT_EQ(kb::damaged_model_files(dir, hub.manifest).size(), 1u);
  // The first engine is already ready, so a new one is needed to make the damaged file be read.
  RagEngine second;
  hub.attach(second);
  EXPECT_EQ(embed_query(second, "hello").size(), 384u);
  EXPECT_EQ(hub.server.hits(hub.path("onnx/tokenizer.json")), 2);
  EXPECT_EQ(hub.server.hits(hub.path("onnx/model.onnx")), 1);
  EXPECT_TRUE(kb::damaged_model_files(dir, hub.manifest).empty());
}

TEST_F(RagEmbedding, PoisonedLockIsReported) {
  engine.model.poison();
  try {
    embed_query(engine, "x");
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "rag embedding model poisoned");
  }
}

// A model that notes what it is asked for and can hold a call of passages until released.
struct GatedModel : kb::EmbeddingModel {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> calls;
  // Guarded by m. Only the first passages call stops: it sets held, then waits for released.
  // Waiting gives up m, so the test can set the flag.
  bool hold_next_passages = true, held = false, released = false;

  std::vector<std::vector<float>> embed(const std::vector<std::string>& inputs) override {
    std::unique_lock l(m);
    bool query = inputs.front().rfind("query: ", 0) == 0;
    calls.push_back(query ? "query" : "passages");
    if (!query && hold_next_passages) {
      hold_next_passages = false;
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
    // Four values of 0.5 give a unit vector, as 4 * 0.25 = 1.
    return std::vector<std::vector<float>>(inputs.size(), std::vector<float>(4, 0.5f));
  }
};

TEST_F(RagEmbedding, AQueryGoesBeforeTheNextBatchOfPassages) {
  auto model = std::make_shared<GatedModel>();
  **engine.model.lock() = model;
  // Three full batches, hence three passages calls.
  std::vector<std::string> texts(3 * kb::kEmbeddingBatch, "a passage");
  std::thread passages([&] { EXPECT_EQ(embed_with_prefix(engine, "passage: ", texts).size(), texts.size()); });
  {
    // The query thread must not start before the first batch is inside embed, or the query could
    // run first.
    std::unique_lock l(model->m);
    model->cv.wait(l, [&] { return model->held; });
  }
  // A query arrives while the first batch holds the model, and waits for it.
  std::thread query([&] { EXPECT_EQ(embed_query(engine, "how much").size(), 4u); });
  // Polls until the query has counted itself as waiting. Releasing the batch earlier could let the
  // second batch go ahead of it. The mutex is dropped on each pass so the query thread can take
  // it.
  for (;;) {
    std::lock_guard turn(engine.turn_mutex);
    if (engine.queries_waiting == 1) break;
  }
  {
    std::lock_guard l(model->m);
    model->released = true;
  }
  model->cv.notify_all();
  passages.join();
  query.join();
  // Both threads are joined, so calls is read without m. The query comes right after the batch
  // that was running, ahead of the two still to come.
  EXPECT_EQ(model->calls, (std::vector<std::string>{"passages", "query", "passages", "passages"}));
}

}  // namespace
}  // namespace parlova
