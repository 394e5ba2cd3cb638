// Figures for a coach suggestion from the transcript to the provider call: the query
// embedding on a warm model, the project snapshot, ranking a project of 20,000 chunks and
// building the prompts. The provider is a stand-in that answers at once, so only the core's
// own work is timed (goal: under 50 ms). The embedding model is the generated tiny one, whose
// query embedding costs almost nothing, unless PARLOVA_E5_DIR names a folder with the files of
// the real model (intfloat/multilingual-e5-small); the figures say which one ran.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "ai/coach/coach.h"
#include "ai/coach/runs.h"
#include "app.h"
#include "storage/database.h"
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

// Parsing the project's vectors on the build before they were kept per document and parsed
// on several threads, measured once with this program on the shared build machine under a
// load of about 40.
constexpr double kBeforeParseMs = 3405;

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
  std::string model_name = "generated tiny model";
  std::string model_dir = PARLOVA_TINY_E5_DIR;
  if (const char* real = std::getenv("PARLOVA_E5_DIR"); real && *real) {
    model_name = "intfloat/multilingual-e5-small";
    model_dir = real;
    **engine->model.lock() = kb::EmbeddingModel::load(model_dir, kb::default_model_manifest());
  } else {
    **engine->model.lock() = kb::EmbeddingModel::load(model_dir, tiny_manifest());
  }
  auto warm = Clock::now();
  const std::size_t dim = embed_query(*engine, "warm up").size();
  std::printf("coach context: embedding model: %s (%s), %zu values, first query embedded in %.0f ms\n",
              model_name.c_str(), model_dir.c_str(), dim, ms_between(warm, Clock::now()));
  if (model_name == "generated tiny model") {
    std::printf("coach context: the tiny model's query embedding costs almost nothing; set PARLOVA_E5_DIR to a "
                "folder with the real model's files for figures that include it\n");
  }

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
  // The parsed vectors of the wiki chosen for the coach are kept by the knowledge base between
  // searches; fill that cache first so the figures below are those of a meeting in progress.
  engine->choose_project(project_id);
  t = Clock::now();
  engine->search_cache.index_for(*db, project_id);
  std::printf("coach context: parsing the project's vectors once took %.0f ms (before: %.0f ms)\n",
              ms_between(t, Clock::now()), kBeforeParseMs);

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
  std::printf("coach context: %d chunks, warm %s: median %.1f ms, best %.1f ms, worst %.1f ms from transcript "
              "to the provider call (goal < 50 ms)\n",
              kDocuments * kChunksPerDocument, model_name.c_str(), times[times.size() / 2], times.front(),
              times.back());
  app.events().close_all();
  return 0;
}
