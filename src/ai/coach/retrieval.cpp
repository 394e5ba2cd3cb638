/*
 * Gathers the project text a coach run works from. For a suggestion, the query is embedded, a
 * snapshot of the project is loaded, its chunks are ranked, and hits and project prompt are joined
 * into a context. Other entry points rank chunks inside documents already selected, or add
 * passages from wiki domain documents not seen yet; both read rows through the same SQL text and
 * reader. Failures come back as an error text or as a smaller result, and the suggestion path
 * tests the cancel flag between its slow steps.
 */
#include "ai/coach/retrieval.h"

#include <chrono>

#include "ai/coach/text.h"
#include "ai/wiki/project.h"
#include "storage/database.h"
#include "kb/linked_store.h"
#include "kb/search.h"
#include "rag.h"
#include "util/sha256.h"

namespace fs = std::filesystem;

namespace parlova {

namespace {

// Names the alternative by index, so the text lands in the error slot even for a T that could
// itself be built from a string.
template <class T>
Fallible<T> error(std::string text) {
  return Fallible<T>(std::in_place_index<1>, std::move(text));
}

// Resolves symbolic links and needs an existing path. A missing or unreadable one gives nullopt,
// which callers treat as no match.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The column numbers follow the order of the SELECT list in kDocumentChunksSql; change both
// together. A null source path becomes an empty string.
std::vector<kb::RagChunkRow> read_rows(Stmt& st) {
  std::vector<kb::RagChunkRow> rows;
  while (st.step()) {
    kb::RagChunkRow r;
    r.chunk_id = st.text(0);
    r.document_name = st.text(1);
    r.document_id = st.text(2);
    r.chunk_index = st.integer(3);
    r.source_path = st.type(4) == SQLITE_NULL ? std::string() : st.text(4);
    r.text = st.text(5);
    r.embedding_json = st.text(6);
    rows.push_back(std::move(r));
  }
  return rows;
}

// The project is tested on the chunk and on its document, so a row must belong to it on both
// sides. There is no ORDER BY, so callers must not rely on the order of the rows.
const char* kDocumentChunksSql =
    "SELECT c.id, d.name, c.document_id, c.chunk_index, d.source_path, c.text, c.embedding_json FROM rag_chunks c "
    "JOIN rag_documents d ON d.id = c.document_id WHERE c.project_id = ?1 AND d.project_id = ?1 AND d.status = "
    "'indexed' AND c.document_id = ?2";

// The words of a query as the supplement embeds it: the last four of a long query.
std::string supplement_query_text(const std::string& query) {
  std::vector<std::string> words;
  std::string current;
  for (char c : query) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // collected.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  // Up to seven words the query is kept whole, inner spacing included. From eight on only the last
  // four remain, joined by single spaces: "a b c d e f g h" becomes "e f g h".
  if (words.size() < 8) return trim_text(query);
  std::string out;
  for (std::size_t i = words.size() - 4; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

// Without chunks the index is not fetched and the snapshot's chunks are left unset, which lets a
// caller with no query vector still get the project, folders and documents. Exceptions from any of
// the reads become the error text.
Fallible<CoachProjectSnapshot> load_coach_project_snapshot(Db& db, RagEngine& engine, const CancelFlag& cancelled,
                                                           const std::string& project_id, bool with_chunks) {
  CoachProjectSnapshot snap;
  try {
    // The callback cannot return from the outer function, so it reports a cancellation through its
    // result.
    bool stopped = db.with([&](sqlite3* c) {
      if (cancelled->load()) return true;
      snap.project = kb::get_rag_project(c, project_id);
      return false;
    });
    if (stopped) return error<CoachProjectSnapshot>("cancelled");
    // The parsed vectors are kept between runs; the cache checks under the lock that the
    // project's chunks did not change since it read them.
    if (with_chunks) snap.chunks = engine.search_cache.index_for(db, project_id);
    db.with([&](sqlite3* c) {
      snap.linked_folders = kb::list_project_linked_folders(c, project_id);
      snap.signature = kb::linked_folders_signature(c, project_id);
      snap.documents = kb::list_rag_documents(c, project_id);
      return 0;
    });
  } catch (const std::exception& e) {
    return error<CoachProjectSnapshot>(e.what());
  }
  return snap;
}

Fallible<SuggestionFragments> find_suggestion_fragments(const CancelFlag& cancelled, RagEngine& engine,
                                                        const std::string& query, Db& db,
                                                        const std::string& project_id) {
  if (cancelled->load()) return error<SuggestionFragments>("cancelled");
  SuggestionFragments out;
  try {
    out.query_vector = embed_query(engine, query);
  } catch (const std::exception& e) {
    // A failed embedding does not fail the call. The text is kept, the snapshot is loaded without
    // chunks, the hits stay empty, and the context builder is told that the search did not work.
    out.search_error = e.what();
  }
  if (cancelled->load()) return error<SuggestionFragments>("cancelled");
  auto snap = load_coach_project_snapshot(db, engine, cancelled, project_id, !out.search_error);
  if (auto* err = std::get_if<1>(&snap)) return error<SuggestionFragments>(*err);
  out.snapshot = std::move(std::get<0>(snap));
  if (cancelled->load()) return error<SuggestionFragments>("cancelled");
  if (out.snapshot.chunks) out.hits = out.snapshot.chunks->rank(out.query_vector, query, 5);
  std::optional<std::string> prompt = out.snapshot.project.prompt;
  out.context = kb::build_project_rag_context(out.hits, prompt, rag_prompt_language_spanish(), !out.search_error);
  return out;
}

std::vector<kb::RagChunkRow> load_project_chunks(sqlite3* conn, const std::string& project_id,
                                                 const std::vector<std::string>& document_ids) {
  Stmt st(conn, kDocumentChunksSql);
  std::vector<kb::RagChunkRow> rows;
  std::set<std::string> done;
  // The limit counts positions, not distinct documents, so a duplicate uses up a place: for A, A,
  // B, C, D the rows of A, B and C are read and D is not reached.
  for (std::size_t i = 0; i < document_ids.size() && i < 4; ++i) {
    if (!done.insert(document_ids[i]).second) continue;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes first.
    st.reset();
    st.bind(1, project_id);
    st.bind(2, document_ids[i]);
    auto part = read_rows(st);
    rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return rows;
}

// Ranks each document on its own, so a strong one cannot crowd out the others. The hits follow the
// order of document_ids, not a common score order.
Fallible<std::vector<kb::RagSearchHit>> rerank_selected_documents(Db& db, const std::string& project_id,
                                                                  const std::vector<std::string>& document_ids,
                                                                  const std::vector<float>& query_vector,
                                                                  const std::string& query) {
  std::vector<kb::RagChunkRow> rows;
  try {
    rows = db.with([&](sqlite3* c) { return load_project_chunks(c, project_id, document_ids); });
  } catch (const std::exception& e) {
    return error<std::vector<kb::RagSearchHit>>(e.what());
  }
  std::map<std::string, std::vector<kb::RagChunkRow>> groups;
  for (auto& r : rows) groups[r.document_id].push_back(std::move(r));
  std::vector<kb::RagSearchHit> hits;
  for (const auto& id : document_ids) {
    auto it = groups.find(id);
    if (it == groups.end()) continue;
    auto ranked = kb::rank_chunks(it->second, query_vector, query, 3);
    hits.insert(hits.end(), ranked.begin(), ranked.end());
    // Removing the group keeps an id listed twice from adding its hits twice.
    groups.erase(it);
  }
  return hits;
}

// Maps document id to a path relative to the wiki root, such as "domains/sales.md". The map is
// empty when no wiki root is found or wiki_folder lies outside it.
std::map<std::string, std::string> map_wiki_domain_documents(const std::vector<kb::RagDocument>& documents,
                                                             const std::string& project_id,
                                                             const fs::path& wiki_folder) {
  std::map<std::string, std::string> out;
  auto base = canonical_of(wiki_folder);
  if (!base) return out;
  std::optional<fs::path> wiki;
  // Climbs from the given folder to the first one that holds both the marker file and a wiki
  // directory. Starting at /p/wiki/domains, it tries that, then /p/wiki, then /p, and with the
  // marker in /p the root is /p/wiki. The file system root is its own parent, which ends the
  // climb.
  for (fs::path dir = *base;; dir = dir.parent_path()) {
    std::error_code ec1, ec2;
    if (fs::is_regular_file(dir / ".substrate.json", ec1) && fs::is_directory(dir / "wiki", ec2)) {
      wiki = canonical_of(dir / "wiki");
      break;
    }
    if (dir == dir.parent_path()) break;
  }
  if (!wiki || !path_within(*base, *wiki)) return out;
  for (const auto& doc : documents) {
    if (doc.project_id != project_id || doc.status != "indexed" || !doc.original_source_path) continue;
    // Both sides of the comparison are canonical, so a link cannot make a file seem inside or
    // outside the folder. A source that no longer exists is skipped.
    auto source = canonical_of(*doc.original_source_path);
    if (!source || !path_within(*source, *base) || !path_within(*source, *wiki)) continue;
    std::string rel = source->lexically_relative(*wiki).generic_string();
    for (auto& c : rel) {
      if (c == '\\') c = '/';
    }
    // The slash is part of the test, so a sibling such as "domains-old/x.md" does not match.
    if (rel.starts_with("domains/")) out[doc.id] = rel;
  }
  return out;
}

// Adds passages from at most one new document for each of the first two queries. The seen set is
// taken by value: a document chosen for the first query is barred from the second, while the
// caller's set stays as it was.
SemanticSupplement semantic_wiki_supplement(RagEngine& engine, Db& db, const std::vector<std::string>& queries,
                                            const std::vector<kb::RagDocument>& documents,
                                            const std::string& project_id, const fs::path& wiki_folder,
                                            std::set<std::string> seen) {
  using Clock = std::chrono::steady_clock;
  SemanticSupplement out;
  auto domain = map_wiki_domain_documents(documents, project_id, wiki_folder);
  struct Prepared {
    std::string text;
    // Stays empty when the embedding failed; the query then adds no hits but still gets its step.
    std::optional<std::vector<float>> vector;
    std::chrono::milliseconds embed_ms{0};
  };
  std::vector<Prepared> prepared;
  for (std::size_t i = 0; i < queries.size() && i < 2; ++i) {
    Prepared p;
    p.text = supplement_query_text(queries[i]);
    auto start = Clock::now();
    try {
      p.vector = embed_query(engine, p.text);
    } catch (const std::exception&) {
    }
    p.embed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    prepared.push_back(std::move(p));
  }
  // The rows of every domain document, read once.
  std::map<std::string, std::vector<kb::RagChunkRow>> rows_by_document;
  if (!domain.empty()) {
    try {
      db.with([&](sqlite3* c) {
        Stmt st(c, kDocumentChunksSql);
        for (const auto& [id, rel] : domain) {
          st.reset();
          st.bind(1, project_id);
          st.bind(2, id);
          rows_by_document[id] = read_rows(st);
        }
        return 0;
      });
    } catch (const std::exception&) {
      rows_by_document.clear();  // a failed read leaves the supplement without candidates
    }
  }
  for (auto& p : prepared) {
    auto start = Clock::now();
    std::optional<std::string> chosen;
    std::size_t appended = 0;
    if (p.vector) {
      std::vector<kb::RagChunkRow> candidates;
      for (const auto& [id, rows] : rows_by_document) {
        if (seen.contains(id)) continue;
        candidates.insert(candidates.end(), rows.begin(), rows.end());
      }
      // All unseen documents compete here, and the one owning the best-placed hit is chosen.
      auto first = kb::rank_chunks(candidates, *p.vector, p.text, 6);
      for (const auto& h : first) {
        if (h.document_id && domain.contains(*h.document_id)) {
          chosen = *h.document_id;
          seen.insert(*chosen);
          break;
        }
      }
      if (chosen) {
        // The first ranking may mix documents, so the chosen one is ranked again alone. If the six
        // hits belong to B, A, A, C, A and A, B is chosen and its own best chunks are taken, not
        // just the one that placed.
        auto ranked = kb::rank_chunks(rows_by_document[*chosen], *p.vector, p.text, 3);
        for (auto& h : ranked) {
          // The wiki path replaces the stored name, so the hit and the step summary name the
          // document alike.
          h.document_name = domain[*chosen];
          out.hits.push_back(std::move(h));
          ++appended;
        }
      }
    }
    // Adds this query's embedding time to its ranking time, so 40 ms and 5 ms give 45. The row
    // read shared by the queries is not counted.
    auto ms = (p.embed_ms + std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)).count();
    std::string summary = chosen && appended > 0
                              ? "1 documento nuevo (" + domain[*chosen] + "), " + std::to_string(appended) +
                                    " fragmentos, " + std::to_string(ms) + " ms"
                              : "0 documentos nuevos, 0 fragmentos, " + std::to_string(ms) + " ms";
    out.steps.push_back({"semantic_search", p.text, summary});
  }
  return out;
}

}  // namespace parlova
