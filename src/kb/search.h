#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
  // About how many bytes of memory the index holds, its shared segments included.
  std::size_t bytes() const;

 private:
  std::vector<std::shared_ptr<const ChunkSegment>> segments_;
  std::size_t size_ = 0;
};

// Reads "[n,n,...]" as stored into 32-bit floats, each correctly rounded from its decimal
// text; false (and `out` unspecified) when the text is not an array of numbers.
bool parse_embedding_json(std::string_view text, std::vector<float>& out);

// The parsed rows of searched projects, kept per document, so that a search after a change
// to the database reads only the documents of the project whose rows changed (added,
// replaced, renamed, removed) and parses those. The project chosen with `keep_only` (the one
// the coach will search next) stays parsed between searches; beside it the projects searched
// last stay parsed within `RecentLimits` (how many, how many bytes, how long without a
// search, and none while the system is short of memory); any other index lives as long as
// something holds it. What the cache lets go is handed back to the caller as `Garbage`, so
// that a caller on a thread that must answer quickly can have it freed elsewhere.
//
// Rows are read without the database lock: on read-only connections of its own to the
// database's file, on several threads, each document in read transactions of a few hundred
// rows that first check that the document is still the one whose first rows were read, so
// a writer waits for no more than one of them and every other statement for none. The
// project's documents are listed before and after, each time on a connection of its own after
// the count of changes was read under the lock (the one moment a search holds it), and the
// index is made of what the last list names; only a project written to at every list is read
// whole under the lock. Parsing and ranking never hold it. A document that another
// reader (another search) has in hand is waited for, not read again; a preparation, which
// reads at low priority, gives way to a search: it starts nothing while one reads, and hands
// over the document it has in hand after its current read.
class ProjectSearchCache {
 public:
  using Clock = std::chrono::steady_clock;
  // What was let go: freeing it (a large index takes a while) is left to the holder.
  using Garbage = std::vector<std::shared_ptr<const void>>;
  struct RecentLimits {
    std::size_t projects = 2;              // searched projects kept beside the chosen one
    std::size_t bytes = 320u << 20;        // their memory, all together
    std::chrono::seconds idle{300};        // let go after this long without a search
    std::uint64_t least_available = 768u << 20;  // none kept while the system has less free
  };

  ProjectSearchCache();
  ~ProjectSearchCache();

  // `searched` false: a preparation, which does not count as a search for the limits.
  std::shared_ptr<const ChunkIndex> index_for(Db& db, const std::string& project_id, bool searched = true);
  // The most threads that read a project's documents; 0 (the default) means one per core, up
  // to eight. Whatever the number, the index and its rankings are the same.
  void set_load_threads(std::size_t most);

  // The project whose parsed rows are kept between searches; none keeps nothing. What was
  // kept, or read ahead, for any other project is let go at once.
  // The project kept before, if it was searched, stays as one searched last.
  Garbage keep_only(const std::optional<std::string>& project_id);
  // Whether the cache itself holds an index of the project (not counting other holders).
  bool holds(const std::string& project_id);

  void set_recent_limits(const RecentLimits& limits);
  // Lets go of the searched projects left idle too long, or of all of them (beside the chosen
  // one) when the system is short of memory or `all` is set.
  Garbage let_go_recent(bool all = false);
  // Forgets everything held for the project (a deleted project), chosen or not.
  Garbage forget(const std::string& project_id);
  // The time and the system's available memory in bytes, as the limits read them; tests
  // set their own.
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  std::function<std::uint64_t()> available_memory;

  // Reads and parses a stored project's documents ahead of its first search, without the
  // database lock, on read-only connections of its own to `file`, on up to `threads` threads.
  // What it reads is kept aside until `index_for` finds the documents still as they were
  // read, and then used instead of reading them again; a document that changes while it is
  // read, or that does not read, is left to the search, and so is one a search has in hand.
  // What is read once `cancel` is set is dropped. Returns false when it stopped early because
  // `cancel` was set, or when `file` does not open (an in-memory database has no file to share).
  bool prepare(const std::filesystem::path& file, const std::string& project_id, const std::atomic<bool>& cancel,
               std::size_t threads = 1);
  // How many documents are held read for the project, not yet taken by an index.
  std::size_t prepared_documents(const std::string& project_id);

  // Called after each read transaction of a document's rows, with no transaction open and
  // the database lock not held, before those rows are parsed; tests act in the middle of a
  // read through it.
  std::function<void()> after_read_ahead;
  // Called with a document's id once all its rows are read, by whichever reader read them.
  std::function<void(const std::string& document_id)> on_document_read;

 private:
  struct Document {
    std::string fingerprint;
    std::shared_ptr<const ChunkSegment> segment;
  };
  struct Entry {
    std::string project_id;
    std::int64_t changes = -1;
    // By document id: what its rows depend on, and its rows, alive while the index is.
    std::map<std::string, std::pair<std::string, std::weak_ptr<const ChunkSegment>>> documents;
    std::weak_ptr<const ChunkIndex> index;
    std::shared_ptr<const ChunkIndex> kept;  // set for the project chosen with `keep_only`
    std::shared_ptr<const ChunkIndex> recent;  // set for a project searched lately
    std::optional<Clock::time_point> searched;  // the last search, when there was one
  };
  struct Wanted;
  void read_documents(Db* db, const std::string& file, const std::string& project_id, std::vector<Wanted>& wanted,
                      std::size_t threads, const std::atomic<bool>* cancel, bool search);
  // With mutex_ held: the live entry of a project, or null.
  Entry* entry_of(const std::string& project_id);
  // With mutex_ held: notes a search of the project's index and keeps the projects searched
  // last within the limits; what no longer fits goes to `garbage`.
  void note_search(const std::string& project_id, const std::shared_ptr<const ChunkIndex>& index, Garbage& garbage);
  // With mutex_ held: lets go of the recent indexes beyond the limits, or of all of them.
  void trim_recent(bool all, Garbage& garbage);
  bool memory_short();

  std::mutex mutex_;
  std::condition_variable read_done_;
  std::atomic<std::size_t> load_threads_{0};
  RecentLimits limits_;
  // Reading threads of all searches under way: several first searches at once share the
  // cores instead of each taking all of them.
  std::size_t readers_ = 0;
  std::vector<Entry> entries_;
  std::optional<std::string> kept_;
  // Documents read and not yet in an index, by project and document id.
  std::map<std::string, std::map<std::string, Document>> prepared_;
  // Documents being read (project id, document id): one reader each.
  std::set<std::pair<std::string, std::string>> reading_;
  // Searches reading rows: a preparation gives way to them.
  std::atomic<int> searches_{0};
};

}  // namespace parlova::kb
