#pragma once
#include <cstdint>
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

// The prompt section with the project's instructions and the hits.
std::string build_project_rag_context(const std::vector<RagSearchHit>& hits, const std::optional<std::string>& prompt,
                                      bool spanish);

// Parsed vectors and word lists of a set of rows, ready to rank many queries against.
class ChunkIndex {
 public:
  explicit ChunkIndex(std::vector<RagChunkRow> rows);
  ~ChunkIndex();
  std::vector<RagSearchHit> rank(const std::vector<float>& query, std::string_view query_text, std::size_t limit) const;
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The parsed rows of recently searched projects, reused while the database has not changed
// since they were read, so a search does not parse every stored vector again. The database
// lock is held only to check and to read the rows, never while they are parsed.
class ProjectSearchCache {
 public:
  std::shared_ptr<const ChunkIndex> index_for(Db& db, const std::string& project_id);

 private:
  std::mutex mutex_;
  struct Entry {
    std::string project_id;
    std::int64_t changes = -1;
    std::string fingerprint;
    std::shared_ptr<const ChunkIndex> index;
  };
  std::vector<Entry> entries_;  // most recent last
};

}  // namespace parlova::kb
