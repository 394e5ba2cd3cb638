#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "kb/store.h"

namespace parlova {
class Db;
}

namespace parlova::kb {

// Words of at least three letters or digits, lower-cased, in text order with repeats.
std::vector<std::string> split_terms(std::string_view text);

// The best rows for a query, lowest score first; a score is (1 - cosine) minus a small bonus
// for shared words. At most 12 hits; a limit of 0 means 1.
std::vector<RagSearchHit> rank_chunks(const std::vector<RagChunkRow>& rows, const std::vector<float>& query,
                                      std::string_view query_text, std::size_t limit);

// The prompt section with the project's instructions and the hits. `searched` false: no
// search could be made, which the section says instead of "no relevant fragments".
std::string build_project_rag_context(const std::vector<RagSearchHit>& hits, const std::optional<std::string>& prompt,
                                      bool spanish, bool searched = true);

// One document's rows with their vectors parsed and their words listed (search.cpp).
struct ChunkSegment;

// Parsed vectors and word lists of a set of rows, ready to rank many queries against. An
// index is made of segments that later indexes may share, so a change to a project parses
// only the documents that changed. Among equal scores the row that came first wins: for
// rows given as a list that is the list's order, for a stored project the order in which
// `load_indexed_chunks` reads them.
class ChunkIndex {
 public:
  explicit ChunkIndex(std::vector<RagChunkRow> rows);
  explicit ChunkIndex(std::vector<std::shared_ptr<const ChunkSegment>> segments);
  ~ChunkIndex();
  std::vector<RagSearchHit> rank(const std::vector<float>& query, std::string_view query_text, std::size_t limit) const;
  std::size_t size() const;

 private:
  std::vector<std::shared_ptr<const ChunkSegment>> segments_;
  std::size_t size_ = 0;
};

// Reads "[n,n,...]" as stored into 32-bit floats, each correctly rounded from its decimal
// text; false (and `out` unspecified) when the text is not an array of numbers.
bool parse_embedding_json(std::string_view text, std::vector<float>& out);

// The parsed rows of recently searched projects, kept per document. A search after a change
// to the database reads only the documents of the project whose rows changed (added,
// replaced, renamed, removed) and parses those; the others are reused. Documents are read
// and parsed on several threads, each but the caller's with a read-only connection of its
// own, while the caller holds the database lock, so all of them see the same rows.
class ProjectSearchCache {
 public:
  std::shared_ptr<const ChunkIndex> index_for(Db& db, const std::string& project_id);
  // The most threads that read a project's documents; 0 (the default) means one per core, up
  // to eight. Whatever the number, the index and its rankings are the same.
  void set_load_threads(std::size_t most);

 private:
  struct Document {
    std::string fingerprint;
    std::shared_ptr<const ChunkSegment> segment;
  };
  struct Entry {
    std::string project_id;
    std::int64_t changes = -1;
    std::map<std::string, Document> documents;  // by document id
    std::shared_ptr<const ChunkIndex> index;
  };
  std::mutex mutex_;
  std::atomic<std::size_t> load_threads_{0};
  std::vector<Entry> entries_;  // most recent last
};

}  // namespace parlova::kb
