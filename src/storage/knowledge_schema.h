#pragma once
// The knowledge base's tables, created and brought up to date with the rest of the database.
#include <sqlite3.h>

namespace parlova {

// Creates the knowledge-base tables and indexes that are missing and upgrades older
// document rows. Safe to run on every start. Throws CommandError with SQLite's message.
void init_rag_schema(sqlite3* conn);

}  // namespace parlova
