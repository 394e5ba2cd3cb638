#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  // Projects kept parsed at once; the least recently searched goes first.
  static constexpr std::size_t kMostProjects = 4;

  std::shared_ptr<const ChunkIndex> index_for(Db& db, const std::string& project_id);
  // The most threads that read a project's documents; 0 (the default) means one per core, up
  // to eight. Whatever the number, the index and its rankings are the same.
  void set_load_threads(std::size_t most);

  // Reads and parses a stored project's documents ahead of its first search, without the
  // database lock: on read-only connections of its own to `file`, on up to `threads`
  // threads, each document in read transactions of a few hundred rows, so a writer waits
  // for no more than one of them. What it reads is kept aside until `index_for` finds the
  // documents still as they were read, and then used instead of reading them again; a
  // document that changes while it is read, or that does not read, is left to the search.
  // Returns false when it stopped early because `cancel` was set, or when `file` does not
  // open (an in-memory database has no file to share).
  bool prepare(const std::filesystem::path& file, const std::string& project_id, const std::atomic<bool>& cancel,
               std::size_t threads = 1);
  // How many documents `prepare` holds for the project, not yet taken by an index.
  std::size_t prepared_documents(const std::string& project_id);
  // Called by `prepare` after each read transaction, with none open; tests act in the middle
  // of a preparation through it.
  std::function<void()> after_read_ahead;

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
  struct Prepared {
    std::string project_id;
    std::map<std::string, Document> documents;  // by document id
  };
  std::mutex mutex_;
  std::atomic<std::size_t> load_threads_{0};
  std::vector<Entry> entries_;  // most recent last
  std::vector<Prepared> prepared_;  // most recent last
};

// The projects whose documents have searchable chunks, most recently changed first, at most
// `most` of them, read on a read-only connection of its own to `file`. Throws CommandError.
std::vector<std::string> projects_with_chunks(const std::filesystem::path& file, std::size_t most);

}  // namespace parlova::kb
