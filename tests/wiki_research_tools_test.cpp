/*
 * Checks how a model's free-text reply becomes a tool call, how that call is run against a
 * project's stored documents, and how the result is written as size-limited JSON. Parsing and
 * search-hit formatting are tested on plain values. The fixture tests build a database in a
 * temporary home and send replies through parsing, the query and the serializer in turn. Expected
 * JSON is compared as exact text in several places, so key order and number formatting are part of
 * the contract.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/wiki/research_tools.h"
#include "storage/database.h"
#include "kb/store.h"
#include "support/temp_home.h"
#include "util/text_util.h"

namespace parlova {
namespace {

// Turns the outcome of parsing into a comparable string: empty means the reply was accepted. Only
// WikiToolError is caught, so another exception type escapes and fails the test.
std::string parse_error(const std::string& reply) {
  try {
    parse_wiki_tool_call(reply);
    return "";
  } catch (const WikiToolError& e) {
    return e.what();
  }
}

TEST(WikiResearchTools, CallsAreReadOutOfFreeTextReplies) {
  struct Case {
    std::string reply;
    std::string canonical;  // empty: the reply is not a call
    std::string error;
  };
  const std::string not_json = "respuesta de herramienta no es JSON";
  // The two errors separate two stages. Without an opening brace followed later by a closing one
  // there is nothing to parse; once such a span exists, bad JSON, duplicate keys, wrong types and
  // unknown tools share this message.
  const std::string invalid = "unknown tool or invalid arguments";
  // The span runs from the first opening brace to the last closing one. That is why prose and code
  // fences around a call are harmless, while two calls in one reply, or a stray closing brace
  // after the call, make the span invalid JSON.
  std::vector<Case> cases = {
      {"Let me look.\n```json\n{\"tool\": \"list_documents\"}\n```\nThen I answer.", R"({"tool":"list_documents"})", ""},
      {R"({"query":"precio","tool":"search_wiki","limit":5})", R"({"tool":"search_wiki","query":"precio"})", ""},
      {R"({"tool":"search_wiki","query":""})", R"({"tool":"search_wiki","query":""})", ""},
      {R"({"tool":"read_document","documentId":"d1"})", R"({"tool":"read_document","documentId":"d1","startChunk":0,"count":4})", ""},
      {R"({"tool":"read_document","documentId":"d1","startChunk":0,"count":4})",
       R"({"tool":"read_document","documentId":"d1","startChunk":0,"count":4})", ""},
      {R"({"count":50,"startChunk":18446744073709551615,"documentId":"ñ","tool":"read_document"})",
       R"({"tool":"read_document","documentId":"ñ","startChunk":18446744073709551615,"count":50})", ""},
      // Keys another tool reads are ignored, whatever their type.
      {R"({"tool":"list_documents","query":5,"count":-1})", R"({"tool":"list_documents"})", ""},
      {"no braces at all", "", not_json},
      {"} backwards {", "", not_json},
      {"", "", not_json},
      {R"({"tool":"search_wiki"})", "", invalid},
      {R"({"tool":"Search_Wiki","query":"x"})", "", invalid},
      {R"({"tool":"read_document","documentId":"d","count":-1})", "", invalid},
      {R"({"tool":"read_document","documentId":"d","count":2.0})", "", invalid},
      {R"({"tool":"read_document","documentId":"d","startChunk":"1"})", "", invalid},
      {R"({"tool":"read_document","documentId":"d","count":null})", "", invalid},
      {R"({"tool":"read_document","documentId":7})", "", invalid},
      {R"({"tool":"search_wiki","query":"a","query":"b"})", "", invalid},
      {R"({"tool":"list_documents","tool":"list_documents"})", "", invalid},
      {R"({"tool":"list_documents"} and {"tool":"list_documents"})", "", invalid},
      {R"({"tool":"list_documents"} trailing })", "", invalid},
      {R"({"name":"list_documents"})", "", invalid},
      {R"({"tool":"list_documents",})", "", invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.reply), c.error) << c.reply;
    if (c.error.empty()) {
      // Serializing shows what parsing kept: keys come out in a fixed order, unused ones such as
      // limit are gone, and an omitted startChunk or count appears as its default, 0 or 4.
      EXPECT_EQ(serialize_wiki_tool_call(parse_wiki_tool_call(c.reply)), c.canonical) << c.reply;
    }
  }
}

struct ResearchTools : ::testing::Test {
  testing::TempHome home;
  // Declared after home so that it is destroyed first, releasing this handle before the temporary
  // directory object goes away.
  std::shared_ptr<Db> db = open_database_at(home.path() / "parlova.db");
  kb::RagProject project, other;
  kb::RagDocument doc, broken;

  void SetUp() override {
    db->with([&](sqlite3* c) {
      project = kb::create_rag_project(c, "Sales", std::nullopt, std::nullopt);
      other = kb::create_rag_project(c, "Other", std::nullopt, std::nullopt);
      doc = kb::insert_rag_document(c, project.id, "pricing.md", "/copy/pricing.md", std::nullopt, "h1");
      std::vector<std::string> chunks;
      std::vector<std::vector<float>> vectors;
      // Twelve chunks exceed the largest read of 8, so the tests can reach both the size limit and
      // the end of the document.
      for (int i = 0; i < 12; ++i) {
        chunks.push_back("chunk " + std::to_string(i) + " ñ");
        vectors.push_back({1, 0});
      }
      doc = kb::replace_document_chunks(c, doc, chunks, vectors);
      broken = kb::insert_rag_document(c, project.id, "broken.md", "/copy/broken.md", std::nullopt, "h2");
      // The document gets a real chunk before it is marked as failed, so an empty read of it
      // proves that status is checked, not merely that no text exists.
      kb::replace_document_chunks(c, broken, {"x"}, {{1, 0}});
      kb::mark_document_error(c, broken.id, "could not read");
    });
  }

  WikiToolResult run(const std::string& project_id, const std::string& reply) {
    return db->with([&](sqlite3* c) { return research_tool_query(c, project_id, parse_wiki_tool_call(reply)); });
  }
  // Reduces a read result to its chunk numbers. std::get throws if the result holds another
  // alternative, so a wrong result kind fails the test.
  std::vector<std::uint64_t> indexes(const WikiToolResult& r) {
    std::vector<std::uint64_t> out;
    for (const auto& c : std::get<std::vector<WikiDocumentChunk>>(r)) out.push_back(c.chunk_index);
    return out;
  }
};

TEST_F(ResearchTools, ReadsAreBoundedAndOnlyFromIndexedDocumentsOfTheProject) {
  // args is spliced in after the closing quote of the id, so it must be empty or start with a
  // comma.
  auto read = [&](const std::string& args) {
    return indexes(run(project.id, R"({"tool":"read_document","documentId":")" + doc.id + "\"" + args + "}"));
  };
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(read(""), (V{0, 1, 2, 3}));
  // The count is clamped to 1 through 8 instead of being rejected: 0 yields one chunk, and 50
  // yields chunks 0 to 7.
  EXPECT_EQ(read(R"(,"count":0)"), (V{0}));
  EXPECT_EQ(read(R"(,"count":50)"), (V{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(read(R"(,"startChunk":10,"count":5)"), (V{10, 11}));
  EXPECT_EQ(read(R"(,"startChunk":12)"), V{});
  // The largest unsigned 64-bit value does not fit SQLite's signed integers, and adding a count to
  // it would overflow. It must give an empty result, not wrap round to the first chunks.
  EXPECT_EQ(read(R"(,"startChunk":18446744073709551615)"), V{});
  // A valid document id is not enough: asking through another project gives an empty list, the
  // same answer as for an unknown id, and no error.
  EXPECT_EQ(indexes(run(other.id, R"({"tool":"read_document","documentId":")" + doc.id + "\"}")), V{});
  EXPECT_EQ(indexes(run(project.id, R"({"tool":"read_document","documentId":")" + broken.id + "\"}")), V{});
  EXPECT_EQ(indexes(run(project.id, R"({"tool":"read_document","documentId":"nope"})")), V{});

  auto chunk = std::get<std::vector<WikiDocumentChunk>>(run(project.id, R"({"tool":"read_document","documentId":")" +
                                                                           doc.id + R"(","startChunk":2,"count":1})"));
  ASSERT_EQ(chunk.size(), 1u);
  EXPECT_EQ(wiki_tool_result_json(chunk, 8000),
            R"([{"chunkId":")" + chunk[0].chunk_id + R"(","documentId":")" + doc.id +
                R"(","documentName":"pricing.md","chunkIndex":2,"sourcePath":"/copy/pricing.md","text":"chunk 2 ñ"}])");

  // A stored index below zero reads as 0.
  db->with([&](sqlite3* c) { sqlite3_exec(c, "UPDATE rag_chunks SET chunk_index = -3 WHERE chunk_index = 0", nullptr, nullptr, nullptr); });
  EXPECT_EQ(read(R"(,"count":2)"), (V{0, 1}));

  try {
    // Parsing accepts this call, so the error comes from the query step, which receives only the
    // connection, project and call and has no vector to search with.
    run(project.id, R"({"tool":"search_wiki","query":"precio"})");
    ADD_FAILURE() << "search ran";
  } catch (const WikiToolError& e) {
    EXPECT_STREQ(e.what(), "search requires a prepared query vector");
  }
}

TEST_F(ResearchTools, ListsEveryDocumentWithItsStatusAndCutsTheText) {
  auto listed = run(project.id, R"({"tool":"list_documents"})");
  std::string text = wiki_tool_result_json(listed, 8000);
  EXPECT_NE(text.find(R"({"chunks":12,"documentId":")" + doc.id + R"(","name":"pricing.md","status":"indexed"})"),
            std::string::npos)
      << text;
  // Listing includes failed documents, although their chunks cannot be read.
  EXPECT_NE(text.find(R"("name":"broken.md","status":"error"})"), std::string::npos) << text;
  EXPECT_EQ(wiki_tool_result_json(std::vector<kb::RagDocument>{}, 8000), "[]");

  // Each entry takes over 60 characters before its id is counted, so 200 of them pass 12000 and
  // the 8000 limit is sure to cut.
  std::vector<kb::RagDocument> many(200, std::get<std::vector<kb::RagDocument>>(listed).front());
  many[0].name = "ñandú";  // characters, not bytes, are counted
  std::string cut = wiki_tool_result_json(many, 8000);
  EXPECT_EQ(cut.size(), 8000u + 2);  // two characters of two bytes each
  EXPECT_TRUE(is_valid_utf8(cut));

  WikiToolStep step = wiki_tool_step(parse_wiki_tool_call(R"({"tool":"list_documents"})"), cut);
  // The summary keeps 500 characters of the result. Both two-byte letters of the first name fall
  // within them, hence 502 bytes.
  EXPECT_EQ(step.result_summary, cut.substr(0, 502));
  Json j = to_json(step);
  EXPECT_EQ(j["tool"], "list_documents");
  EXPECT_EQ(j["input"], R"({"tool":"list_documents"})");
  // Sorted keys would put "input" first, so this pins the step's own key order.
  EXPECT_EQ(j.begin().key(), "tool");
}

TEST(WikiResearchTools, SearchHitsAreWrittenWithTheirScoreAsADouble) {
  kb::RagSearchHit full{"c1", "pricing.md", std::string("d1"), 3, std::string("/p"), "text \"q\"", 0.1f};
  // Absent optional fields are still written, as null, and so is an infinite score, since JSON has
  // no infinity. In the other hit, 0.1f widened to double prints as 0.10000000149011612.
  kb::RagSearchHit bare{"c2", "x.md", std::nullopt, std::nullopt, std::nullopt, "t", std::numeric_limits<float>::infinity()};
  EXPECT_EQ(wiki_tool_result_json(std::vector<kb::RagSearchHit>{full, bare}, 8000),
            R"([{"chunkIndex":3,"documentId":"d1","documentName":"pricing.md","score":0.10000000149011612,)"
            R"("sourcePath":"/p","text":"text \"q\""},)"
            R"({"chunkIndex":null,"documentId":null,"documentName":"x.md","score":null,"sourcePath":null,"text":"t"}])");
}

}  // namespace
}  // namespace parlova
