#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <functional>
#include <random>

#include "storage/database.h"
#include "kb/search.h"
#include "kb/store.h"
#include "support/temp_home.h"

namespace parlova::kb {
namespace {

// The reader searches used before: each number read as a double, then narrowed.
bool read_through_double(std::string_view s, std::vector<float>& out) {
  out.clear();
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  };
  skip();
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  skip();
  if (i < s.size() && s[i] == ']') {
    ++i;
    skip();
    return i == s.size();
  }
  while (true) {
    skip();
    if (i >= s.size() || !(s[i] == '-' || (s[i] >= '0' && s[i] <= '9'))) return false;
    double d;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), d);
    if (r.ec != std::errc()) return false;
    out.push_back(static_cast<float>(d));
    i = static_cast<std::size_t>(r.ptr - s.data());
    skip();
    if (i >= s.size()) return false;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == ']') {
      ++i;
      skip();
      return i == s.size();
    }
    return false;
  }
}

void expect_same_reading(const std::string& text) {
  std::vector<float> now, before;
  bool ok_now = parse_embedding_json(text, now);
  bool ok_before = read_through_double(text, before);
  ASSERT_EQ(ok_now, ok_before) << text;
  if (!ok_now) return;
  ASSERT_EQ(now.size(), before.size()) << text;
  for (std::size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(now[i]), std::bit_cast<std::uint32_t>(before[i])) << text << " #" << i;
  }
}

TEST(RagFloatReader, ReadsEveryValueAsTheDoubleReaderDid) {
  const char* table[] = {
      "[]", " [ ] ", "[0.0]", "[-0.0]", "[0]", "[1]", "[1.0]", "[-1.0]", "[0.1]", "[0.2]", "[0.3]", "[2.5e+2]",
      "[-2.5E-2]", "[1e-3]", "[0.30000001192092896]", "[0.1000000015]", "[0.33333334]", "[-0.057735026]",
      "[0.123456789012345678901234567890]", "[16777216]", "[16777217]", "[16777219]", "[3.4028235e38]",
      "[-3.4028235e38]", "[1.1754944e-38]", "[1.17549435e-38]", "[1.4e-45]", "[1e-45]", "[7.006492e-46]",
      "[7e-46]", "[1e-50]", "[-1e-50]", "[1e39]", "[1e400]", "[-inf]", "[inf]", "[nan]", "[1,null]", "[1,]",
      "[+1]", "[.5]", "[1 2]", "[1,2", "1,2]", "[\"1\"]", "[1]x", " \n[1,\t2 ,3]\r\n", "[0x10]", "[1.]", "[01]",
      "[-]", "[1e]", "[1e+]",
  };
  for (const char* t : table) expect_same_reading(t);
}

// Random floats of every magnitude an embedding holds, written the ways writers write them:
// this program's shortest form, nine significant digits, and a double's seventeen.
TEST(RagFloatReader, AgreesOnWrittenFloats) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::vector<float> values;
  while (values.size() < 100000) {
    float f = std::bit_cast<float>(bits(rng));
    if (std::isfinite(f)) values.push_back(f);
  }
  std::normal_distribution<float> dist;
  for (int i = 0; i < 100000; ++i) values.push_back(dist(rng) / 20.0f);

  std::string shortest = embedding_to_json(values);
  std::vector<float> read;
  ASSERT_TRUE(parse_embedding_json(shortest, read));
  ASSERT_EQ(read.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(read[i]), std::bit_cast<std::uint32_t>(values[i])) << values[i];
  }
  expect_same_reading(shortest);
  for (const char* format : {"%.9g", "%.17g"}) {
    std::string text = "[";
    char buf[64];
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::snprintf(buf, sizeof buf, format, static_cast<double>(values[i]));
      if (i) text += ',';
      text += buf;
    }
    text += ']';
    expect_same_reading(text);
  }
}

// The cached index of a stored project ranks exactly as the project's rows read afresh.
struct RagSearchCache : ::testing::Test {
  testing::TempHome home;
  std::shared_ptr<Db> db = open_database_at(home.path() / "parlova.db");
  ProjectSearchCache cache;

  RagProject project(const std::string& name) {
    return db->with([&](sqlite3* c) { return create_rag_project(c, name, std::nullopt, std::nullopt); });
  }
  // A document whose chunks are the given texts, each with the given vector.
  RagDocument put(const std::string& project_id, const std::string& name, std::vector<std::string> texts,
                  std::vector<std::vector<float>> vectors) {
    return db->with([&](sqlite3* c) {
      auto existing = find_document_by_hash(c, project_id, name);
      auto doc = existing ? get_rag_document(c, *existing)
                          : insert_rag_document(c, project_id, name, "/docs/" + name, std::nullopt, name);
      return replace_document_chunks(c, doc, texts, vectors);
    });
  }
  void exec(const std::string& sql) {
    db->with([&](sqlite3* c) { Stmt(c, sql).run(); });
  }
  // Every field of the hits of a few queries, from the cache and from rows read afresh.
  void expect_fresh(const std::string& project_id) { expect_fresh(project_id, cache); }
  void expect_fresh(const std::string& project_id, ProjectSearchCache& from) {
    auto rows = db->with([&](sqlite3* c) { return load_indexed_chunks(c, project_id); });
    auto index = from.index_for(*db, project_id);
    EXPECT_EQ(index->size(), rows.size());
    const std::vector<std::vector<float>> queries = {{1, 0, 0}, {0, 1, 0}, {0.6f, 0.8f, 0}, {0, 0, 1}, {1, 0}};
    for (const auto& q : queries) {
      for (const char* text : {"", "pricing support", "zzz"}) {
        auto got = index->rank(q, text, 12);
        auto want = rank_chunks(rows, q, text, 12);
        ASSERT_EQ(got.size(), want.size()) << text;
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(to_json(got[i]).dump(), to_json(want[i]).dump()) << text << " #" << i;
        }
      }
    }
  }
};

const std::vector<float> kX = {1, 0, 0}, kY = {0, 1, 0}, kXY = {0.6f, 0.8f, 0};

TEST_F(RagSearchCache, FollowsAddedReplacedRenamedAndRemovedDocuments) {
  auto p = project("Sales");
  expect_fresh(p.id);  // no documents yet
  put(p.id, "a.md", {"pricing of a", "support of a"}, {kX, kY});
  put(p.id, "b.md", {"pricing of b", "other b"}, {kX, kXY});
  expect_fresh(p.id);
  // Equal vectors in both: a's rows came first and win the ties.
  EXPECT_EQ(cache.index_for(*db, p.id)->rank(kX, "", 1)[0].chunk_id,
            db->with([&](sqlite3* c) { return load_indexed_chunks(c, p.id); })[0].chunk_id);

  put(p.id, "c.md", {"added c"}, {kY});
  expect_fresh(p.id);
  // a written again: its new rows come after b's, so b now wins the ties.
  put(p.id, "a.md", {"pricing of a again", "support again"}, {kX, kY});
  expect_fresh(p.id);
  EXPECT_EQ(cache.index_for(*db, p.id)->rank(kX, "", 1)[0].document_name, "b.md");
  // The last document written again at once with as many rows: the row numbers come back.
  put(p.id, "a.md", {"third a", "third support"}, {kXY, kX});
  put(p.id, "a.md", {"fourth a", "fourth support"}, {kY, kX});
  expect_fresh(p.id);

  exec("UPDATE rag_documents SET name = 'renamed.md', source_path = '/moved/b.md' WHERE name = 'b.md'");
  expect_fresh(p.id);
  EXPECT_EQ(cache.index_for(*db, p.id)->rank(kXY, "", 1)[0].source_path, "/moved/b.md");

  exec("UPDATE rag_documents SET status = 'indexing' WHERE name = 'c.md'");
  expect_fresh(p.id);
  exec("UPDATE rag_documents SET status = 'indexed' WHERE name = 'c.md'");
  expect_fresh(p.id);
  exec("DELETE FROM rag_documents WHERE name = 'renamed.md'");
  expect_fresh(p.id);
  exec("DELETE FROM rag_chunks WHERE document_id IN (SELECT id FROM rag_documents WHERE name = 'c.md')");
  expect_fresh(p.id);
  // A vector of another length and one that does not read are left out, as before.
  put(p.id, "d.md", {"short", "bad", "good"}, {{1, 0}, {1, std::nanf(""), 0}, kY});
  expect_fresh(p.id);
}

TEST_F(RagSearchCache, KeepsEachProjectApart) {
  auto a = project("A");
  auto b = project("B");
  put(a.id, "one.md", {"pricing in A"}, {kX});
  put(b.id, "one.md", {"pricing in B"}, {kX});
  expect_fresh(a.id);
  expect_fresh(b.id);
  auto index_a = cache.index_for(*db, a.id);
  auto index_b = cache.index_for(*db, b.id);

  // A change to B leaves A's index as it was, and the other way round.
  put(b.id, "two.md", {"support in B"}, {kY});
  EXPECT_EQ(cache.index_for(*db, a.id), index_a);
  expect_fresh(b.id);
  EXPECT_NE(cache.index_for(*db, b.id), index_b);
  index_b = cache.index_for(*db, b.id);
  put(a.id, "one.md", {"new pricing in A"}, {kXY});
  EXPECT_EQ(cache.index_for(*db, b.id), index_b);
  expect_fresh(a.id);
  EXPECT_EQ(cache.index_for(*db, a.id)->rank(kX, "", 5).size(), 1u);
  EXPECT_EQ(cache.index_for(*db, a.id)->rank(kX, "", 5)[0].text, "new pricing in A");

  // Nothing of A changed since: the same index comes back after other writes.
  auto again = cache.index_for(*db, a.id);
  exec("UPDATE rag_projects SET prompt = 'be brief' WHERE name = 'A'");
  EXPECT_EQ(cache.index_for(*db, a.id), again);
  exec("DELETE FROM rag_projects WHERE name = 'B'");
  EXPECT_EQ(cache.index_for(*db, b.id)->size(), 0u);
  expect_fresh(a.id);
}

// A project large enough to be read on several threads, with ties everywhere: few distinct
// vectors and words. Some rows do not read, or have another length; they are left out.
TEST_F(RagSearchCache, ReadsTheSameOnAnyNumberOfThreads) {
  auto p = project("Big");
  const std::vector<std::vector<float>> vectors = {kX, kY, kXY, {0, 0, 1}, {0.6f, 0, 0.8f}};
  const char* texts[] = {"pricing", "support", "pricing support", "other words", "pricing pricing"};
  for (int d = 0; d < 48; ++d) {
    std::vector<std::string> chunk_texts;
    std::vector<std::vector<float>> chunk_vectors;
    for (int i = 0; i < 40 + d * 3; ++i) {
      chunk_texts.push_back(texts[(i + d) % 5]);
      chunk_vectors.push_back(vectors[(i * 7 + d) % 5]);
    }
    put(p.id, "doc" + std::to_string(d) + ".md", chunk_texts, chunk_vectors);
  }
  exec("UPDATE rag_chunks SET embedding_json = '[1,oops,0]' WHERE chunk_index % 97 = 3");
  exec("UPDATE rag_chunks SET embedding_json = '[1,0]' WHERE chunk_index % 89 = 5");
  // Written again, so that one document's rows come after those of later documents.
  put(p.id, "doc3.md", {"pricing again", "support again"}, {kX, kY});
  for (std::size_t threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    ProjectSearchCache fresh;
    fresh.set_load_threads(threads);
    expect_fresh(p.id, fresh);
  }
}

// A vector that is not text, or not UTF-8, fails the search with the column's message on
// any number of threads, and the database stays usable.
TEST_F(RagSearchCache, DamagedVectorFailsAsBefore) {
  auto p = project("Damaged");
  for (int d = 0; d < 40; ++d) {
    put(p.id, "doc" + std::to_string(d) + ".md", std::vector<std::string>(120, "pricing"),
        std::vector<std::vector<float>>(120, kX));
  }
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"X'5B315D'", "Invalid column type Blob at index: 4, name: embedding_json"},
      {"CAST(X'5B31FF5D' AS TEXT)", "Conversion error from type Text at index: 4, name: embedding_json: invalid utf-8"},
  };
  for (const auto& c : cases) {
    exec(std::string("UPDATE rag_chunks SET embedding_json = ") + c.value +
         " WHERE rowid = (SELECT MAX(rowid) FROM rag_chunks)");
    for (std::size_t threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.value) + " on " + std::to_string(threads));
      ProjectSearchCache fresh;
      fresh.set_load_threads(threads);
      try {
        fresh.index_for(*db, p.id);
        ADD_FAILURE() << "no error";
      } catch (const CommandError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      EXPECT_EQ(db->with([&](sqlite3* conn) { return rag_status_counts(conn, p.id).chunks; }), 40 * 120);
    }
  }
}

// The projects searched last stay parsed beside the chosen one within the limits: how many,
// how many bytes, how long without a search, and none while memory is short; the chosen
// project stays whatever they say.
TEST_F(RagSearchCache, KeepsTheProjectsSearchedLastWithinTheLimits) {
  auto now = ProjectSearchCache::Clock::now();
  std::uint64_t available = 8ull << 30;
  cache.clock = [&] { return now; };
  cache.available_memory = [&] { return available; };
  cache.set_recent_limits({2, 64u << 20, std::chrono::seconds(300), 1u << 30});
  std::vector<std::string> ids;
  for (const char* name : {"A", "B", "C", "D"}) {
    ids.push_back(project(name).id);
    put(ids.back(), "one.md", {std::string("pricing in ") + name}, {kX});
  }
  auto search = [&](std::size_t i) {
    now += std::chrono::seconds(10);
    EXPECT_EQ(cache.index_for(*db, ids[i])->rank(kX, "", 1).size(), 1u);
  };
  auto held = [&] {
    std::string out;
    for (const auto& id : ids) out += cache.holds(id) ? '1' : '0';
    return out;
  };
  auto let_go = [&](bool all = false) {
    auto garbage = cache.let_go_recent(all);
    return held();
  };
  struct Step {
    const char* what;
    std::function<std::string()> act;
    const char* held;
  } steps[] = {
      {"one searched", [&] { search(0); return held(); }, "1000"},
      {"two searched", [&] { search(1); return held(); }, "1100"},
      {"a third lets the oldest go", [&] { search(2); return held(); }, "0110"},
      {"searched again, it is the newest", [&] { search(1); search(3); return held(); }, "0101"},
      {"idle for less than the limit", [&] { now += std::chrono::seconds(285); return let_go(); }, "0101"},
      {"idle for the limit", [&] { now += std::chrono::seconds(10); return let_go(); }, "0001"},
      {"let go of all", [&] { return let_go(true); }, "0000"},
      {"memory short at a search", [&] { available = 512u << 20; search(0); return held(); }, "0000"},
      {"memory short later", [&] { available = 8ull << 30; search(0); available = 512u << 20; return let_go(); }, "0000"},
      {"the chosen one stays", [&] { cache.keep_only(ids[2]); search(2); return let_go(true); }, "0010"},
      {"no longer chosen, it was searched", [&] { available = 8ull << 30; cache.keep_only(std::nullopt); return held(); }, "0010"},
      {"beyond the bytes", [&] {
         cache.set_recent_limits({2, 1, std::chrono::seconds(300), 1u << 30});
         search(0);
         return held();
       }, "0000"},
  };
  for (auto& step : steps) EXPECT_EQ(step.act(), step.held) << step.what;
}

// A write to a project searched lately reads and parses only the document that changed.
TEST_F(RagSearchCache, AWriteToAProjectSearchedLastReadsOnlyWhatChanged) {
  auto p = project("Sales");
  for (const char* name : {"a.md", "b.md", "c.md"}) put(p.id, name, {std::string("pricing of ") + name}, {kX});
  cache.set_load_threads(1);
  cache.available_memory = [] { return 8ull << 30; };
  std::vector<std::string> read;
  cache.on_document_read = [&](const std::string& id) { read.push_back(id); };
  ASSERT_EQ(cache.index_for(*db, p.id)->rank(kX, "", 5).size(), 3u);
  EXPECT_EQ(read.size(), 3u);
  read.clear();
  auto added = put(p.id, "d.md", {"support of d"}, {kY});
  expect_fresh(p.id);
  EXPECT_EQ(read, std::vector<std::string>{added.id});
  EXPECT_EQ(cache.index_for(*db, p.id)->rank(kY, "", 1)[0].text, "support of d");
}

// An index made of many pieces ranks as one made of a single list of the same rows.
TEST(RagChunkIndex, PiecesRankAsOneList) {
  std::mt19937 rng(5);
  std::normal_distribution<float> dist;
  std::vector<RagChunkRow> rows;
  for (int i = 0; i < 10000; ++i) {
    std::vector<float> v(8);
    for (auto& x : v) x = std::round(dist(rng) * 4) / 4;  // coarse, so that many scores tie
    rows.push_back({"r" + std::to_string(i), "doc", "d", i, "/s", i % 3 ? "pricing" : "support",
                    embedding_to_json(v)});
  }
  std::vector<float> q(8);
  for (auto& x : q) x = std::round(dist(rng) * 4) / 4;
  auto hits = rank_chunks(rows, q, "pricing", 12);
  ASSERT_EQ(hits.size(), 12u);
  std::vector<std::pair<float, int>> plain;
  for (int i = 0; i < 10000; ++i) {
    std::vector<float> v;
    ASSERT_TRUE(parse_embedding_json(rows[i].embedding_json, v));
    float sim = 0;
    for (int j = 0; j < 8; ++j) sim += q[j] * v[j];
    float bonus = i % 3 ? 0.25f : 0.0f;
    plain.push_back({(1.0f - sim) - bonus, i});
  }
  std::stable_sort(plain.begin(), plain.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (std::size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(hits[k].chunk_id, "r" + std::to_string(plain[k].second));
    EXPECT_EQ(hits[k].score, plain[k].first);
  }
}

}  // namespace
}  // namespace parlova::kb
