#pragma once
#include <memory>

#include <sqlite3.h>

#include "util/guarded.h"
#include "util/time_text.h"

namespace parlova {

struct EmbeddingModel;

// The knowledge base's engine; its embedding model is loaded on first use.
struct RagEngine {
  Guarded<std::shared_ptr<EmbeddingModel>> model;
};

// Creates the knowledge-base tables and indexes that are missing and upgrades older
// document rows. Safe to run on every start. Throws CommandError with SQLite's message.
void init_rag_schema(sqlite3* conn);

}  // namespace parlova
