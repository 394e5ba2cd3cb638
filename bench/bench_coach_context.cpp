// Figures for a coach suggestion from the transcript to the provider call: the query
// embedding on a warm model, the project snapshot, ranking a project of 20,000 chunks and
// building the prompts. The model itself is a stand-in that answers at once, so only the
// core's own work is timed (goal: under 50 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "ai/coach.h"
#include "ai/coach_runs.h"
#include "app.h"
#include "commands/db.h"
#include "kb/embedding.h"
#include "kb/search.h"
#include "rag.h"
#include "support/temp_home.h"

using namespace parlova;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Notes when it is called and answers with one piece.
class InstantProvider final : public ai::ChatProvider {
 public:
  explicit InstantProvider(Clock::time_point* called) : called_(called) {}
  ai::ChatResult stream_chat(ai::ChatRequest, ai::ChatSender events, ai::CancelReceiver) const override {
    *called_ = Clock::now();
    events.send(ai::ChatEvent::delta("- ok"));
    return std::nullopt;
  }

 private:
  Clock::time_point* called_;
};

kb::ModelManifest tiny_manifest() {
  kb::ModelManifest m;
  m.files = {{"", "model.onnx", "", 0}, {"", "tokenizer.json", "", 0}, {"", "sentencepiece.bpe.model", "", 0}};
  return m;
}

}  // namespace

int main() {
  constexpr int kDocuments = 200, kChunksPerDocument = 100;
  testing::TempHome home;
  auto db = open_database_at(home.path() / "parlova.db");
  auto engine = std::make_shared<RagEngine>();
  **engine->model.lock() = kb::EmbeddingModel::load(PARLOVA_TINY_E5_DIR, tiny_manifest());
  const std::size_t dim = embed_query(*engine, "warm up").size();

  std::mt19937 rng(7);
  std::normal_distribution<float> dist;
  const char* words[] = {"pricing", "support", "contract", "meeting", "warranty", "install", "invoice", "team"};
  std::string project_id;
  auto t = Clock::now();
  db->with([&](sqlite3* c) {
    auto p = kb::create_rag_project(c, "Bench", std::nullopt, std::string("Answer with the contract terms."));
    project_id = p.id;
    for (int d = 0; d < kDocuments; ++d) {
      auto doc = kb::insert_rag_document(c, p.id, "doc" + std::to_string(d) + ".md", "/docs/doc.md", std::nullopt,
                                         "hash" + std::to_string(d));
      std::vector<std::string> chunks;
      std::vector<std::vector<float>> vectors;
      for (int i = 0; i < kChunksPerDocument; ++i) {
        std::string text;
        for (int w = 0; w < 40; ++w) text += std::string(words[(i + w * 7 + d) % 8]) + " words" + std::to_string(w % 13) + " ";
        chunks.push_back(text);
        std::vector<float> v(dim);
        for (auto& x : v) x = dist(rng);
        kb::normalize_in_place(v);
        vectors.push_back(std::move(v));
      }
      kb::replace_document_chunks(c, doc, chunks, vectors);
    }
    return 0;
  });
  std::printf("coach context: built a project of %d chunks in %.0f ms\n", kDocuments * kChunksPerDocument,
              ms_between(t, Clock::now()));

  App app;
  CoachState coach;
  Clock::time_point called;
  CoachRunDeps deps;
  deps.app = &app;
  deps.coach = &coach;
  deps.db = db.get();
  deps.rag = engine.get();
  deps.providers = [&](const ai::ProviderConfig&) { return std::make_shared<InstantProvider>(&called); };

  std::string transcript =
      "We went over the renewal. The customer asked about the support contract. What does the warranty cover "
      "after the second year, and is installation included in the pricing?";
  // The parsed vectors are kept by the knowledge base between searches; fill that cache first
  // so the figures below are those of a meeting in progress.
  t = Clock::now();
  engine->search_cache.index_for(*db, project_id);
  std::printf("coach context: parsing the project's vectors once took %.0f ms\n", ms_between(t, Clock::now()));

  std::vector<double> times;
  int missed = 0;
  for (int run = 0; run < 31; ++run) {
    CoachSuggestRequest r;
    r.run_id = "bench-" + std::to_string(run);
    r.provider.kind = ai::ProviderKind::Ollama;
    r.system_doc = "I am the account manager.";
    r.transcript = transcript;
    r.project_id = project_id;
    r.timeout_ms = 120000;
    auto start = Clock::now();
    called = Clock::time_point{};
    run_coach_suggestion(r, deps);
    if (called == Clock::time_point{}) {
      ++missed;
      continue;
    }
    double ms = ms_between(start, called);
    if (run == 0) {
      std::printf("coach context: first run %.1f ms to the provider call\n", ms);
    } else {
      times.push_back(ms);
    }
  }
  if (missed > 0) std::printf("coach context: %d runs never reached the provider\n", missed);
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  std::printf("coach context: %d chunks, warm embedder: median %.1f ms, best %.1f ms, worst %.1f ms from transcript "
              "to the provider call (goal < 50 ms)\n",
              kDocuments * kChunksPerDocument, times[times.size() / 2], times.front(), times.back());
  app.events().close_all();
  return 0;
}
