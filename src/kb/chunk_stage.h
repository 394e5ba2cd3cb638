#pragma once
// A document's new chunks on their way into the knowledge base. Embedding a large document
// takes long and its vectors take much memory, so each batch of vectors is written to a
// staging table of the connection as soon as it is made, under a short hold of the database
// lock, and dropped from memory. The document's chunks are then replaced by the staged ones in
// one statement inside the caller's transaction, so a search sees the old chunks or the new
// ones, never a mixture, and a process killed half-way leaves nothing behind: the staging
// table is a temporary one and goes with the connection.
#include <cstddef>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "kb/store.h"

namespace parlova {
class Db;
}

namespace parlova::kb {

class ChunkStage {
 public:
  explicit ChunkStage(Db& db);
  // Drops what is still staged (best effort).
  ~ChunkStage();
  ChunkStage(const ChunkStage&) = delete;
  ChunkStage& operator=(const ChunkStage&) = delete;

  // Stages chunks[first, first + vectors.size()) with their vectors; takes the database lock
  // for this batch only. Throws CommandError.
  void append(const std::vector<std::string>& chunks, std::size_t first, const std::vector<std::vector<float>>& vectors);
  std::size_t size() const { return count_; }

  // Inside the caller's transaction on the locked connection: the document's chunks become
  // the staged ones, in order, and the document 'indexed' without error (as
  // replace_document_chunks does). The stage is empty afterwards.
  void write_into(sqlite3* c, const RagDocument& doc);

 private:
  Db& db_;
  std::string id_;
  std::size_t count_ = 0;
  bool used_ = false;
};

}  // namespace parlova::kb
