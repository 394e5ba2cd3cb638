/*
 * Turns what the wiki navigator read and what the document search found into the evidence block of
 * a coach prompt. Pages are tied to indexed project documents by comparing canonical file paths,
 * and build_selected_wiki_context then takes fragments of those documents; wiki_pages_context
 * fills the same structure from page text alone. format_semantic_fragment adds further search hits
 * to a hit list and context that already exist. Page keys, with forward slashes, serve as labels
 * throughout. The hook table is the one piece of shared state and sits behind a mutex; the rest
 * works on its arguments and the file system.
 */
#include "ai/coach/context.h"

#include <mutex>
#include <set>
#include <system_error>

#include "ai/coach/prompts.h"
#include "ai/coach/text.h"
#include "ai/wiki/project.h"

namespace fs = std::filesystem;

namespace parlova {

namespace {
std::mutex g_hooks_mutex;
CoachWikiHooks g_hooks;

// Resolves links and relative parts, so two spellings of one file compare equal. A path that does
// not exist or cannot be read gives nothing instead of throwing.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The canonical "wiki" folder of the companion project above `base`, when `base` lies in it.
std::optional<fs::path> wiki_dir_over(const fs::path& base) {
  // Climbs from the folder towards the root and stops at the first directory that has both
  // markers. That nearest project decides: if `base` lies outside its wiki folder the answer is
  // nothing, and no higher directory is tried.
  for (fs::path dir = base;; dir = dir.parent_path()) {
    if (is_file(dir / ".substrate.json") && is_dir(dir / "wiki")) {
      auto wiki = canonical_of(dir / "wiki");
      if (!wiki || !path_within(base, *wiki)) return std::nullopt;
      return wiki;
    }
    // The root is its own parent, which is what ends the climb.
    if (dir == dir.parent_path()) return std::nullopt;
  }
}

// A relative page path of plain names only.
bool plain_relative(const std::string& key) {
  // The key is later joined to the wiki folder, and joining an absolute path would replace that
  // folder. So "notes/a.md" passes, while "/a.md", "a/../b.md" and "C:/a.md" are refused.
  if (key.empty() || key.front() == '/') return false;
  fs::path p(key);
  bool first = true;
  for (const auto& part : p) {
    auto s = part.string();
    if (s == "." || s == "..") return false;
    if (first && s.size() >= 2 && s[1] == ':') return false;  // a drive
    first = false;
  }
  return true;
}

}  // namespace

CoachWikiHooks coach_wiki_hooks() {
  std::lock_guard l(g_hooks_mutex);
  // Hands out a copy, so callers invoke the hooks without holding the mutex and a later set does
  // not change the copy they hold.
  return g_hooks;
}

void set_coach_wiki_hooks(CoachWikiHooks hooks) {
  std::lock_guard l(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

std::string wiki_page_key(const std::string& path) {
  std::string key = path;
  for (auto& c : key) {
    if (c == '\\') c = '/';
  }
  return key;
}

bool is_wiki_project_dir(const fs::path& folder) {
  // Resolved first so that the climb follows the real ancestors of a linked directory. A folder
  // that is missing gives false.
  auto resolved = canonical_of(folder);
  if (!resolved) return false;
  for (fs::path dir = *resolved;; dir = dir.parent_path()) {
    if (is_file(dir / ".substrate.json") && is_dir(dir / "wiki") && is_file(dir / "scripts/morvane/launch-plugin.mjs")) {
      return true;
    }
    if (dir == dir.parent_path()) return false;
  }
}

std::string format_project_rag_context(const std::string& prompt, const std::string& evidence) {
  std::string header = prompts_in_english()
                           ? "## PROJECT RAG CONTEXT\nProject instructions: " + trim_text(prompt) +
                                 "\nUse only the evidence provided and cite its exact labels.\n"
                           : "## CONTEXTO RAG DEL PROYECTO\nInstrucciones del proyecto: " + trim_text(prompt) +
                                 "\nUsa solo la evidencia proporcionada y cita sus etiquetas exactas.\n";
  return truncate_with_prefix(header, evidence, kCoachContextChars);
}

std::map<std::string, std::string> match_selected_wiki_documents(const WikiNavResult& nav,
                                                                 const std::vector<kb::RagDocument>& documents,
                                                                 const std::string& project_id,
                                                                 const fs::path& wiki_folder) {
  // An empty map stands for every kind of failure here: an unresolvable folder, no companion
  // project above it, or no page that matches.
  std::map<std::string, std::string> out;
  auto base = canonical_of(wiki_folder);
  if (!base) return out;
  auto wiki = wiki_dir_over(*base);
  if (!wiki) return out;
  for (const auto& page : nav.pages) {
    std::string key = wiki_page_key(page.path);
    if (!plain_relative(key)) continue;
    // The name check alone does not see symbolic links, so the resolved file must also lie inside
    // both the wiki and the linked folder.
    auto full = canonical_of(*wiki / key);
    if (!full || !path_within(*full, *wiki) || !path_within(*full, *base)) continue;
    for (const auto& doc : documents) {
      // Documents of other projects, those not yet indexed and those without a source path cannot
      // stand for a page.
      if (doc.project_id != project_id || doc.status != "indexed" || !doc.original_source_path) continue;
      auto source = canonical_of(*doc.original_source_path);
      if (!source || *source != *full) continue;
      // The first matching document wins, in the order given.
      out[key] = doc.id;
      break;
    }
  }
  return out;
}

std::optional<SelectedWikiContext> build_selected_wiki_context(const WikiNavResult& nav,
                                                               const std::vector<kb::RagSearchHit>& hits,
                                                               const std::vector<kb::RagDocument>& documents,
                                                               const std::string& project_id,
                                                               const fs::path& wiki_folder) {
  auto map = match_selected_wiki_documents(nav, documents, project_id, wiki_folder);
  struct Selected {
    const WikiPage* page;
    std::string key, document_id;
  };
  // Holds up to four pages in reading order. The pointers refer into `nav.pages`, which outlives
  // this list.
  std::vector<Selected> selected;
  std::set<std::string> keys;
  for (const auto& page : nav.pages) {
    if (selected.size() >= 4) break;
    auto key = wiki_page_key(page.path);
    auto it = map.find(key);
    // The key is recorded only once the page has a document. Paths such as "a\b.md" and "a/b.md"
    // share one key, so the second is dropped.
    if (it == map.end() || !keys.insert(key).second) continue;
    selected.push_back({&page, key, it->second});
  }
  if (selected.empty()) return std::nullopt;

  SelectedWikiContext out;
  std::set<std::string> hit_documents;
  for (const auto& s : selected) {
    std::size_t taken = 0;
    for (const auto& h : hits) {
      // At most three fragments per page, in the order of `hits`; four pages of three give the
      // total of twelve.
      if (taken >= 3 || out.hits.size() >= 12) break;
      // A hit without a chunk number is passed over, since its label is built from that number.
      if (h.document_id != s.document_id || !h.chunk_index) continue;
      auto copy = h;
      // Renamed to the page key so that the label in the context and the name on the returned hit
      // agree.
      copy.document_name = s.key;
      out.hits.push_back(std::move(copy));
      ++taken;
    }
    // A page that gave no fragment is left out of the pages and the context below.
    if (taken > 0) hit_documents.insert(s.document_id);
  }
  if (out.hits.empty()) return std::nullopt;

  // Page names go in before the fragments, so the list of documents comes first under the shared
  // character limit. Twelve fragments of 1000 characters make 12000, which leaves room for
  // headings within 20000.
  for (const auto& s : selected) {
    if (!hit_documents.contains(s.document_id)) continue;
    out.pages.push_back(*s.page);
    out.context = truncate_with_prefix(out.context, "\n## Documentos Morvane seleccionados\n- " + s.key + "\n",
                                       kCoachContextChars);
  }
  for (const auto& h : out.hits) {
    out.context = truncate_with_prefix(out.context,
                                       "\n## Fragmento RAG [" + h.document_name + "#" +
                                           std::to_string(h.chunk_index.value_or(0)) + "]\n" +
                                           first_chars(h.text, 1000) + "\n",
                                       kCoachContextChars);
  }
  out.tool_steps = wiki_tool_steps(nav.trace);
  return out;
}

std::vector<WikiToolStep> wiki_tool_steps(const std::vector<WikiNavStep>& trace) {
  std::vector<WikiToolStep> out;
  for (const auto& step : trace) {
    out.push_back({step.tool, step.input,
                   std::to_string(step.result_count) + " results, " + std::to_string(step.elapsed_ms) + " ms"});
  }
  return out;
}

std::optional<SelectedWikiContext> wiki_pages_context(const WikiNavResult& nav) {
  SelectedWikiContext out;
  std::set<std::string> keys;
  for (const auto& page : nav.pages) {
    if (out.pages.size() >= 4) break;
    auto key = wiki_page_key(page.path);
    // Blankness is tested first, so an empty page does not claim its key and a later page with the
    // same key and some text still counts.
    if (is_blank_text(page.content) || !keys.insert(key).second) continue;
    out.pages.push_back(page);
    // The hit carries no document ID, because the page was read directly and is tied to no stored
    // document. The "morvane:" prefix marks its chunk ID as made from a page key.
    kb::RagSearchHit hit;
    hit.chunk_id = "morvane:" + key;
    hit.document_name = key;
    hit.chunk_index = 0;
    hit.text = first_chars(page.content, kWikiPageExcerptChars);
    out.hits.push_back(std::move(hit));
  }
  if (out.pages.empty()) return std::nullopt;
  for (const auto& page : out.pages) {
    out.context = truncate_with_prefix(
        out.context, "\n## Documentos Morvane seleccionados\n- " + wiki_page_key(page.path) + "\n", kCoachContextChars);
  }
  for (const auto& h : out.hits) {
    out.context = truncate_with_prefix(out.context, "\n## Página Morvane [" + h.document_name + "#0]\n" + h.text + "\n",
                                       kCoachContextChars);
  }
  out.tool_steps = wiki_tool_steps(nav.trace);
  return out;
}

void format_semantic_fragment(std::vector<kb::RagSearchHit>& hits, std::string& context,
                              const std::vector<kb::RagSearchHit>& new_hits) {
  // Seeded from the hits already present, so the limits below cover the earlier hits and the new
  // ones together.
  std::set<std::string> documents, chunks;
  for (const auto& h : hits) {
    if (h.document_id) documents.insert(*h.document_id);
    chunks.insert(h.chunk_id);
  }
  std::size_t context_chars = char_count(context);
  for (const auto& h : new_hits) {
    // A list of 17 still takes one more, so it grows to 18 hits at most.
    if (hits.size() > 17) continue;
    if (!chunks.insert(h.chunk_id).second) continue;
    if (h.document_id) {
      // Six distinct documents is the ceiling, but further chunks of a document already counted
      // still get in. Hits without a document ID do not count towards it.
      if (!documents.contains(*h.document_id) && documents.size() >= 6) continue;
      documents.insert(*h.document_id);
    }
    std::string piece = "\n## Fragmento semántico [" + h.document_name + "#" +
                        std::to_string(h.chunk_index.value_or(0)) + "]\n" + first_chars(h.text, 1000) + "\n";
    std::size_t piece_chars = char_count(piece);
    // A fragment goes in whole or not at all. At 19500 characters a piece of 600 is skipped, yet a
    // later one of 400 still fits.
    if (context_chars + piece_chars > kCoachContextChars) continue;
    context += piece;
    context_chars += piece_chars;
    hits.push_back(h);
  }
}

std::vector<std::string> supplementary_wiki_queries(const std::vector<WikiNavStep>& trace) {
  std::vector<std::string> out;
  // Counts "wiki_find" steps, blank ones included. With inputs "a", " ", "b", "c" the result is
  // just "b": "a" is skipped, the blank uses up the second place and "c" is past the third.
  std::size_t seen = 0;
  for (const auto& step : trace) {
    if (step.tool != "wiki_find") continue;
    ++seen;
    if (seen == 1) continue;
    if (seen > 3) break;
    auto q = trim_text(step.input);
    if (!q.empty()) out.push_back(std::move(q));
  }
  return out;
}

std::optional<fs::path> choose_wiki_folder(const std::vector<kb::RagLinkedFolder>& folders) {
  for (const auto& f : folders) {
    // A folder in 'error' was reached and walked; only some of its files could not be read or
    // indexed (all of them when the search model is missing), which the companion tool, reading
    // its own pages, does not mind.
    bool usable = f.status == "watching" || f.status == "error";
    // The status is tested first, which spares the disk lookups for folders not in use.
    if (usable && is_wiki_project_dir(f.path)) return fs::path(f.path);
  }
  return std::nullopt;
}

}  // namespace parlova
