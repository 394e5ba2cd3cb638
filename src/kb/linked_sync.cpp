#include "kb/linked_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <unordered_map>

#include "storage/database.h"
#include "errors.h"
#include "kb/chunk_stage.h"
#include "kb/linked_errors.h"
#include "kb/import.h"
#include "kb/pdf_text.h"
#include "kb/text.h"
#include "rag.h"
#include "util/bounded_read.h"
#include "util/sha256.h"
#include "util/text_util.h"
#include "util/uuid.h"

namespace parlova::kb {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Runs one database step and adds the time it held the lock to the stats.
template <class F>
auto timed_step(Db& db, FolderSyncStats& stats, F&& body) {
  return db.with([&](sqlite3* c) {
    auto start = Clock::now();
    struct Add {
      FolderSyncStats& stats;
      Clock::time_point start;
      ~Add() { stats.db_lock_held += Clock::now() - start; }
    } add{stats, start};
    return body(c);
  });
}

// A step that takes the database lock itself; its whole time counts.
template <class F>
auto timed_call(FolderSyncStats& stats, F&& body) {
  auto start = Clock::now();
  struct Add {
    FolderSyncStats& stats;
    Clock::time_point start;
    ~Add() { stats.db_lock_held += Clock::now() - start; }
  } add{stats, start};
  return body();
}

// Where the first byte that is not UTF-8 lies, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = 1;
    while (n <= 4 && i + n <= s.size() && !is_valid_utf8(s.substr(i, n))) ++n;
    if (n > 4 || i + n > s.size()) return i;
    i += n;
  }
  return s.size();
}

std::string display_name(const fs::path& path) {
  std::string name = path.filename().native();
  return is_valid_utf8(name) && !name.empty() ? name : "document";
}

}  // namespace

LinkedFileContent read_linked_file(const fs::path& root, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) fail("source is not a regular file");
  fs::path canonical = canonical_path(path);
  if (!path_is_within(canonical.native(), root.native())) fail("source escaped linked root");
  if (static_cast<std::uint64_t>(st.st_size) > kLinkedFileLimit) fail("source exceeds 32 MiB limit");
  // No link is followed and a pipe put in the file's place never blocks the read. The checks
  // above looked at paths; a folder on the way may have been swapped for a link since. What
  // counts is where the descriptor that is read really lies.
  auto lies_within_root = [&](int fd) {
    char where[PATH_MAX + 1];
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    ssize_t len = ::readlink(self.c_str(), where, PATH_MAX);
    if (len < 0) fail(os_error_text(errno));
    if (!path_is_within(std::string_view(where, static_cast<std::size_t>(len)), root.native())) {
      fail("source escaped linked root");
    }
  };
  LinkedFileContent out;
  try {
    out.bytes = read_regular_file(canonical, kLinkedFileLimit, {.follow_links = false, .check_opened = lies_within_root});
  } catch (const FileReadError& e) {
    if (e.fault == FileFault::TooLarge) fail("source exceeds 32 MiB limit");
    if (e.fault == FileFault::Missing || e.fault == FileFault::System) fail(os_error_text(e.err));
    fail("source is not a regular file");
  }
  out.content_hash = sha256_hex(out.bytes);
  return out;
}

std::string read_linked_text(const fs::path& path, std::string_view bytes, const std::atomic<bool>* cancel) {
  std::string ext = document_extension(path);
  if (ext == "md" || ext == "markdown" || ext == "txt") {
    auto bad = first_invalid_utf8(bytes);
    if (bad != std::string_view::npos) fail("invalid utf-8 sequence at byte " + std::to_string(bad));
    return std::string(bytes);
  }
  if (ext == "pdf") return extract_pdf_text(bytes, cancel);
  fail("unsupported linked source format");
}

PendingCopy refresh_managed_snapshot(const std::string& project_id, const fs::path& copy, const fs::path& root,
                                     const std::string& file_name, std::string_view bytes,
                                     const std::string& content_hash) {
  struct stat st {};
  if (::lstat(copy.c_str(), &st) != 0) fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) fail("manual import snapshot is not a regular file");
  fs::path canonical = canonical_path(copy);
  if (path_is_within(canonical.native(), root.native())) {
    fail("refusing to overwrite a linked source with its managed snapshot");
  }
  fs::path dir = project_documents_dir(project_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail(ec.message());
  if (path_is_within(canonical_path(dir).native(), root.native())) {
    fail("refusing to overwrite a linked source with its managed snapshot");
  }
  return prepare_document_copy(project_id, file_name, bytes, content_hash);
}

const FailedExtractions::Entry* FailedExtractions::find(const std::string& folder_id, const LinkedSourceFile& file,
                                                        const std::string& key) const {
  auto it = entries_.find({folder_id, key});
  if (it == entries_.end()) return nullptr;
  const Entry& e = it->second;
  return e.size == file.size && e.modified_nanos == file.modified_nanos ? &e : nullptr;
}

void FailedExtractions::remember(const std::string& folder_id, const LinkedSourceFile& file, const std::string& key,
                                 std::string message) {
  entries_[{folder_id, key}] = Entry{file.size, file.modified_nanos, std::move(message)};
}

void FailedExtractions::forget(const std::string& folder_id, const std::string& key) {
  entries_.erase({folder_id, key});
}

void FailedExtractions::keep_only(const std::string& folder_id, const std::set<std::string>& keys) {
  for (auto it = entries_.lower_bound({folder_id, std::string()}); it != entries_.end() && it->first.first == folder_id;) {
    it = keys.count(it->first.second) ? std::next(it) : entries_.erase(it);
  }
}

FolderOutcome sync_linked_folder(Db& db, RagEngine& engine, const std::string& folder_id,
                                 const FolderSyncOptions& options) {
  FolderSyncStats scratch;
  FolderSyncStats& stats = options.stats ? *options.stats : scratch;
  auto stop_requested = [&] { return options.stop && options.stop->load(); };

  FolderSyncState state = timed_step(db, stats, [&](sqlite3* c) { return load_folder_sync_state(c, folder_id); });
  const fs::path root(state.folder.path);

  LinkedFolderScan scan;
  try {
    scan = scan_linked_root(root, options.stop);
  } catch (const CommandError& e) {
    return timed_call(stats, [&] { return mark_folder_unavailable(db, folder_id, e.what()); });
  }
  if (scan.stopped) {
    // A partial listing says nothing of the files it did not reach: nothing is written but
    // the mark that the next sync has work to finish.
    timed_call(stats, [&] {
      mark_folder_indexing(db, folder_id);
      return 0;
    });
    return {timed_step(db, stats, [&](sqlite3* c) { return get_linked_folder(c, folder_id); }), true};
  }

  std::unordered_map<std::string, const LinkedFileRow*> rows;
  for (const auto& r : state.rows) rows.emplace(r.source_path, &r);
  std::unordered_map<std::string, const SyncDocumentRow*> by_id, by_hash;
  for (const auto& d : state.documents) {
    by_id.emplace(d.id, &d);
    by_hash.emplace(d.content_hash, &d);
  }
  // Documents by the file they were imported from, first in database order; built when the
  // first file has to be read.
  std::optional<std::unordered_map<std::string, const SyncDocumentRow*>> by_original;
  auto original_of = [&](const fs::path& file) -> const SyncDocumentRow* {
    if (!by_original) {
      by_original.emplace();
      for (const auto& d : state.documents) {
        if (!d.original_source_path) continue;
        std::string key = normalize_path_text(*d.original_source_path);
        // A manual import names the file it was copied from as the user gave it.
        if (!d.folder_managed) {
          try {
            key = canonical_path(*d.original_source_path).native();
          } catch (const CommandError&) {
          }
        }
        by_original->emplace(std::move(key), &d);
      }
    }
    auto it = by_original->find(file.native());
    return it == by_original->end() ? nullptr : it->second;
  };

  FolderSyncWrite w;
  w.skipped = scan.skipped;
  for (const auto& f : scan.files) w.seen.insert(path_text(f.path));

  bool marked = false;
  std::optional<std::string> model_failure;
  struct Snapshot {
    PendingCopy copy;
    std::string replaced;
  };
  std::vector<Snapshot> snapshots;
  for (const auto& file : scan.files) {
    std::string key = path_text(file.path);
    PreparedSource p;
    p.source_key = key;
    p.name = display_name(file.path);
    p.size = file.size;
    p.modified_nanos = file.modified_nanos;

    auto row_it = rows.find(key);
    const LinkedFileRow* row = row_it == rows.end() ? nullptr : row_it->second;
    const SyncDocumentRow* row_doc = nullptr;
    if (row) {
      auto d = by_id.find(row->document_id);
      if (d != by_id.end()) row_doc = d->second;
    }
    // Unchanged: same size and time as its active row, whose document still exists.
    if (row && row->active && row_doc && row->source_size == file.size && row->modified_nanos == file.modified_nanos) {
      if (row_doc->status == "indexed" && !row_doc->error) continue;
      p.document_id = row_doc->id;
      p.source_path = row_doc->folder_managed ? key : row_doc->source_path;
      p.content_hash = row_doc->content_hash;
      p.folder_managed = row_doc->folder_managed;
      w.prepared.push_back(std::move(p));
      continue;
    }

    // A file whose text could not be taken out is not read again until it changes.
    if (options.failed) {
      if (const auto* known = options.failed->find(folder_id, file, key)) {
        w.failures.push_back({key, known->message});
        continue;
      }
    }

    if (stop_requested()) {
      w.complete = false;
      break;
    }
    if (!marked) {
      timed_call(stats, [&] {
        mark_folder_indexing(db, folder_id);
        return 0;
      });
      marked = true;
    }

    LinkedFileContent content;
    try {
      content = read_linked_file(root, file.path);
      ++stats.files_read;
    } catch (const CommandError& e) {
      w.failures.push_back({key, e.what()});
      continue;
    }
    p.content_hash = content.content_hash;

    const SyncDocumentRow* chosen = original_of(file.path);
    bool own_import = chosen && !chosen->folder_managed;
    if (!chosen) chosen = row_doc;
    if (!chosen) {
      auto h = by_hash.find(content.content_hash);
      if (h != by_hash.end()) chosen = h->second;
    }
    bool same = chosen && chosen->content_hash == content.content_hash;
    bool index = true;
    if (chosen && !chosen->folder_managed) {
      if (own_import) {
        p.document_id = chosen->id;
        p.source_path = chosen->source_path;
        p.folder_managed = false;
        p.adopt = true;
        if (same) {
          index = false;
        } else {
          try {
            snapshots.push_back({refresh_managed_snapshot(state.folder.project_id, chosen->source_path, root,
                                                          file.path.filename().native(), content.bytes,
                                                          content.content_hash),
                                 chosen->source_path});
            p.source_path = snapshots.back().copy.target().string();
          } catch (const CommandError& e) {
            w.failures.push_back({key, e.what()});
            continue;
          }
        }
      } else if (same) {
        // Another file's manual import with the same content: pointed at, never rewritten.
        p.document_id = chosen->id;
        p.source_path = key;
        index = false;
      } else {
        p.document_id = new_uuid_v4();
        p.source_path = key;
      }
    } else if (chosen) {
      p.document_id = chosen->id;
      p.source_path = key;
      index = !same;
    } else {
      p.document_id = new_uuid_v4();
      p.source_path = key;
    }

    if (index) {
      std::string text;
      try {
        text = read_linked_text(file.path, content.bytes, options.stop);
      } catch (const CommandError& e) {
        // Stopped by the exit: nothing is known about the file, the next sync tries it.
        if (stop_requested()) {
          w.complete = false;
          break;
        }
        if (options.failed) options.failed->remember(folder_id, file, key, e.what());
        w.failures.push_back({key, e.what()});
        continue;
      }
      content = {};
      try {
        auto chunks = chunk_text_for_rag(text);
        text = {};
        if (model_failure && !chunks.empty()) fail(*model_failure);
        // The vectors wait in the stage, so a pass over many files holds one batch of them.
        p.stage = std::make_shared<ChunkStage>(db);
        embed_passages_into(engine, *p.stage, chunks);
        if (p.stage->size() != chunks.size()) fail("embedding count did not match chunk count");
        if (!chunks.empty()) ++stats.files_embedded;
      } catch (const CommandError& e) {
        std::string message = e.what();
        // A model that cannot be loaded is not tried again for every other file of the pass.
        if (message.rfind(model_load_error(""), 0) == 0) model_failure = message;
        w.failures.push_back({key, std::move(message)});
        continue;
      }
      p.has_chunks = true;
    }
    if (options.failed) options.failed->forget(folder_id, key);
    w.prepared.push_back(std::move(p));
  }
  if (options.failed) options.failed->keep_only(folder_id, w.seen);

  // Whether anything besides times changes; the write runs either way, since every listed
  // file leaves its document 'indexed' with a fresh time.
  bool changed = marked || !w.complete || !w.prepared.empty();
  for (const auto& f : w.failures) {
    auto r = rows.find(f.source_key);
    if (r != rows.end() && (r->second->active || r->second->error != f.message)) changed = true;
  }
  for (const auto& r : state.rows) {
    if (!w.seen.count(r.source_path) && (r.active || r.error)) changed = true;
  }
  auto verdict = folder_verdict(w);
  const auto& folder = state.folder;
  if (verdict.status != folder.status || verdict.last_error != folder.last_error ||
      verdict.error_count != folder.error_count) {
    changed = true;
  }
  const std::string& project = state.folder.project_id;
  return {timed_step(db, stats,
                     [&](sqlite3* c) {
                       // New copies of adopted imports go in place with the rows naming them;
                       // the copies they replace go once no row names them.
                       try {
                         for (auto& s : snapshots) s.copy.place();
                         auto folder = write_folder_sync(c, state, w);
                         for (auto& s : snapshots) {
                           remove_copy_if_unnamed(c, project, s.replaced);
                           // One whose file failed after all.
                           remove_copy_if_unnamed(c, project, s.copy.target());
                         }
                         return folder;
                       } catch (const CommandError&) {
                         for (auto& s : snapshots) {
                           if (s.copy.placed()) remove_copy_if_unnamed(c, project, s.copy.target());
                         }
                         throw;
                       }
                     }),
          changed};
}

RagLinkedFolder link_linked_folder(Db& db, RagEngine& engine, const std::string& project_id,
                                   const std::string& typed, const FolderSyncOptions& options) {
  const std::string directory = expand_home_folder(typed);
  refuse_relative_path(directory);
  struct stat st {};
  if (directory.empty() || ::lstat(directory.c_str(), &st) != 0) fail(os_error_text(directory.empty() ? ENOENT : errno));
  if (S_ISLNK(st.st_mode)) fail("linked root cannot be a symlink or junction");
  fs::path canonical = canonical_path(directory);
  if (::stat(canonical.c_str(), &st) != 0) fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) fail("linked source is not a directory");
  // The system's own trees are never walked, so a link to one would only sync as empty. The
  // path is judged resolved, whatever links and ".." it was given with.
  for (const char* tree : {"/proc", "/sys", "/dev"}) {
    if (path_is_within(canonical.native(), tree)) {
      fail("This folder belongs to the system itself and holds no documents, so it cannot be linked. Choose "
           "another folder.");
    }
  }
  std::string id = link_folder_rows(db, project_id, path_text(canonical));
  return sync_linked_folder(db, engine, id, options).folder;
}

}  // namespace parlova::kb
