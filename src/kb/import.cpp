#include "kb/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <set>

#include "storage/database.h"
#include "errors.h"
#include "kb/chunk_stage.h"
#include "kb/text.h"
#include "kb/tree_walk.h"
#include "platform/paths.h"
#include "rag.h"
#include "util/bounded_read.h"
#include "util/sha256.h"
#include "util/text_util.h"
#include "util/uuid.h"

namespace parlova::kb {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_errno(int err) {
  fail(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// Reads a whole regular file, refusing more than `limit` bytes.
std::string read_limited(const fs::path& path, std::uint64_t limit, const char* too_big) {
  try {
    return read_regular_file(path, limit);
  } catch (const FileReadError& e) {
    if (e.fault == FileFault::TooLarge) fail(too_big);
    if (e.fault == FileFault::Missing || e.fault == FileFault::System) fail_errno(e.err);
    fail("source is not a regular supported document");
  }
}

std::string file_name_of(const std::string& source) {
  fs::path p(source);
  std::string name = p.filename().string();
  return name.empty() ? "documento" : name;
}

bool project_exists(sqlite3* c, const std::string& id) {
  Stmt s(c, "SELECT 1 FROM rag_projects WHERE id = ?1");
  s.bind(1, id);
  return s.step();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

constexpr const char* kPartSuffix = ".part";

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s.substr(i, 1))) return false;
  }
  return true;
}

// The names managed copies have had: "<sha256>[.<ext>]", and "<uuid>-<name>" before that.
bool is_managed_copy_name(std::string_view name) {
  if (name.size() >= 64 && is_hex(name.substr(0, 64))) {
    std::string_view rest = name.substr(64);
    return rest.empty() || (rest.front() == '.' && rest.size() > 1 && sanitize_file_name(rest) == rest);
  }
  return name.size() > 37 && is_uuid_text(name.substr(0, 36)) && name[36] == '-';
}

// Pieces of copies being written: ".<name>.<uuid>.part" now, "<uuid>-<name>.part" before.
bool is_copy_piece_name(std::string_view name) {
  std::string_view suffix = kPartSuffix;
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
  std::string_view stem = name.substr(0, name.size() - suffix.size());
  if (stem.size() > 38 && stem.front() == '.' && is_uuid_text(stem.substr(stem.size() - 36)) &&
      stem[stem.size() - 37] == '.') {
    return true;
  }
  return is_managed_copy_name(stem);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    auto b = static_cast<unsigned char>(name[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (b < 0x80 && (std::isalnum(b) || b == '-' || b == '.' || b == '_')) {
      out += static_cast<char>(b);
    } else {
      out += '_';
    }
    i += std::min(len, name.size() - i);
  }
  return out;
}

bool is_plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

void refuse_relative_path(const std::string& path) {
  if (!path.empty() && path.front() != '/') {
    fail("relative paths are not accepted, give the full path: " + path);
  }
}

std::string managed_copy_name(const std::string& content_hash, const std::string& file_name) {
  std::string ext = sanitize_file_name(document_extension(fs::path(file_name)));
  return ext.empty() ? content_hash : content_hash + "." + ext;
}

fs::path project_documents_dir(const std::string& project_id) {
  if (!is_plain_component(project_id)) fail("invalid project id");
  return projects_root_dir() / project_id / "Documents";
}

PendingCopy::PendingCopy(PendingCopy&& other) noexcept
    : part_(std::move(other.part_)), target_(std::move(other.target_)), placed_(other.placed_) {
  other.placed_ = true;
}

PendingCopy::~PendingCopy() {
  if (!placed_) remove_quietly(part_);
}

void PendingCopy::place() {
  if (placed_) return;
  if (::rename(part_.c_str(), target_.c_str()) != 0) fail_errno(errno);
  placed_ = true;
}

PendingCopy prepare_document_copy(const std::string& project_id, const std::string& file_name, std::string_view bytes,
                                  const std::string& content_hash) {
  fs::path dir = project_documents_dir(project_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail(ec.message());
  std::string name = managed_copy_name(content_hash.empty() ? sha256_hex(bytes) : content_hash, file_name);
  // Hidden and unique to this writer, so concurrent imports of one content never share it.
  PendingCopy copy(dir / ("." + name + "." + new_uuid_v4() + kPartSuffix), dir / name);
  int fd = ::open(copy.part_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail_errno(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail_errno(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail_errno(errno);
  return copy;
}

fs::path store_document_bytes(const std::string& project_id, const std::string& file_name, std::string_view bytes) {
  auto copy = prepare_document_copy(project_id, file_name, bytes);
  copy.place();
  return copy.target();
}

void remove_copy_if_unnamed(sqlite3* c, const std::string& project_id, const fs::path& copy) {
  try {
    if (!is_plain_component(project_id)) return;
    if (copy.parent_path() != project_documents_dir(project_id)) return;
    if (!is_managed_copy_name(copy.filename().native())) return;
    Stmt named(c, "SELECT 1 FROM rag_documents WHERE source_path = ?1 LIMIT 1");
    named.bind(1, copy.string());
    if (named.step()) return;
    remove_quietly(copy);
  } catch (const std::exception&) {
    // Left for the start-up sweep.
  }
}

RagDocument index_document(Db& db, RagEngine& engine, const RagDocument& doc) {
  try {
    ChunkStage stage(db);
    {
      std::vector<std::string> chunks;
      {
        std::string text = read_document_text(doc.source_path);
        chunks = chunk_text_for_rag(text);
      }
      embed_passages_into(engine, stage, chunks);
    }
    return db.with([&](sqlite3* c) {
      Transaction tx(c);
      stage.write_into(c, doc);
      tx.commit();
      return get_rag_document(c, doc.id);
    });
  } catch (const CommandError& e) {
    try {
      db.with([&](sqlite3* c) { mark_document_error(c, doc.id, e.what()); });
    } catch (const std::exception&) {
    }
    throw;
  }
}

namespace {

RagDocument import_file(Db& db, RagEngine& engine, const std::string& project_id, const std::string& source_path,
                        bool record_original) {
  refuse_relative_path(source_path);
  struct stat st {};
  if (source_path.empty() || ::stat(source_path.c_str(), &st) != 0) fail("documento no encontrado");
  // Only regular files of a supported type are read: a pipe or a device could hang the read.
  if (S_ISDIR(st.st_mode)) fail_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) fail("source is not a regular supported document");
  // A file of a type the knowledge base cannot read is still copied and gets its row, which
  // reading its text then marks "error" with the unsupported-format text: the project lists
  // it, and the import fails with that text.
  if (static_cast<std::uint64_t>(st.st_size) > kImportSizeLimit) fail("document exceeds the import size limit (512 MiB)");
  std::string bytes = read_limited(source_path, kImportSizeLimit, "document exceeds the import size limit (512 MiB)");
  std::string hash = sha256_hex(bytes);
  if (!is_plain_component(project_id)) fail("invalid project id");

  // Content the project already holds is indexed again only when it has no chunks yet.
  auto existing = db.with([&](sqlite3* c) -> std::optional<RagDocument> {
    if (!project_exists(c, project_id)) fail("FOREIGN KEY constraint failed");
    if (auto id = find_document_by_hash(c, project_id, hash)) return get_rag_document(c, *id);
    return std::nullopt;
  });
  if (existing) {
    if (existing->status == "indexed" && existing->chunk_count > 0) return *existing;
    return index_document(db, engine, *existing);
  }

  // The copy and the text come from the bytes that were hashed. The vectors go to the stage
  // batch by batch, and the document's row appears together with its copy and its chunks,
  // so an interrupted import leaves the project as it was.
  std::string name = file_name_of(source_path);
  PendingCopy copy = prepare_document_copy(project_id, name, bytes, hash);
  ChunkStage stage(db);
  std::optional<std::string> failure;
  try {
    std::vector<std::string> chunks;
    {
      // The type is the name's, as the document is named; the copy's name carries it too.
      std::string text = document_text(fs::path(name), std::move(bytes));
      chunks = chunk_text_for_rag(text);
    }
    embed_passages_into(engine, stage, chunks);
  } catch (const CommandError& e) {
    failure = e.what();
  }
  return db.with([&](sqlite3* c) {
    try {
      Transaction tx(c);
      RagDocument doc;
      if (auto id = find_document_by_hash(c, project_id, hash)) {
        // Another import of this content got there first.
        doc = get_rag_document(c, *id);
        if (doc.source_path == copy.target().string()) copy.place();
        if (doc.status == "indexed" && doc.chunk_count > 0) return doc;
        if (failure) fail(*failure);
      } else {
        copy.place();
        doc = insert_rag_document(c, project_id, name, copy.target().string(), source_path, hash);
        if (!record_original) {
          // A staged file is gone once the import ends: the document names no original.
          Stmt(c, "UPDATE rag_documents SET original_source_path = NULL WHERE id = ?1").bind(1, doc.id).run();
          doc.original_source_path.reset();
        }
        if (failure) {
          mark_document_error(c, doc.id, *failure);
          tx.commit();
          fail(*failure);
        }
      }
      stage.write_into(c, doc);
      tx.commit();
      return get_rag_document(c, doc.id);
    } catch (const CommandError&) {
      // Rolled back: a copy put in place for a row that is not there goes again.
      if (copy.placed()) remove_copy_if_unnamed(c, project_id, copy.target());
      throw;
    }
  });
}

}  // namespace

RagDocument import_source_file(Db& db, RagEngine& engine, const std::string& project_id,
                               const std::string& source_path) {
  return import_file(db, engine, project_id, source_path, true);
}

RagDocument import_staged_file(Db& db, RagEngine& engine, const std::string& project_id,
                               const std::string& staged_path) {
  return import_file(db, engine, project_id, staged_path, false);
}

bool is_staging_path(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  std::string name = folder.filename().string();
  if (!name.starts_with(kUploadStagingPrefix) && !name.starts_with("parlova-demo-wiki-")) return false;
  return folder.parent_path() == platform::temp_dir();
}

std::size_t sweep_document_copies(Db& db) {
  std::size_t removed = 0;
  try {
    fs::path root = projects_root_dir();
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return 0;
    db.with([&](sqlite3* c) {
      std::set<std::string> named, projects;
      {
        // By file name: copies are named by their content, and a data folder that was moved or
        // reached through another path must not make every stored path look unnamed.
        Stmt s(c, "SELECT source_path FROM rag_documents");
        while (s.step()) named.insert(fs::path(s.text(0)).filename().native());
      }
      {
        Stmt s(c, "SELECT id FROM rag_projects");
        while (s.step()) projects.insert(s.text(0));
      }
      std::error_code ec;
      for (fs::directory_iterator p(root, ec), end; !ec && p != end; p.increment(ec)) {
        std::string project = p->path().filename().native();
        if (!is_plain_component(project) || p->is_symlink(ec) || !p->is_directory(ec)) continue;
        fs::path dir = p->path() / "Documents";
        if (fs::is_symlink(fs::symlink_status(dir, ec)) || !fs::is_directory(dir, ec)) continue;
        std::error_code walk;
        for (fs::directory_iterator f(dir, walk); !walk && f != end; f.increment(walk)) {
          std::string name = f->path().filename().native();
          if (f->is_symlink(ec) || !f->is_regular_file(ec)) continue;
          bool piece = is_copy_piece_name(name);
          if (!piece && !(is_managed_copy_name(name) && !named.count(name))) continue;
          if (fs::remove(f->path(), ec)) ++removed;
        }
        if (!projects.count(project)) {
          // A project deleted while copies were still being written: its empty folders go.
          fs::remove(dir, ec);
          fs::remove(p->path(), ec);
        }
      }
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[rag] sweeping document copies failed: %s\n", e.what());
  }
  return removed;
}

void delete_project_with_copies(Db& db, const std::string& project_id) {
  db.with([&](sqlite3* c) {
    std::vector<fs::path> copies;
    std::optional<fs::path> dir;
    if (is_plain_component(project_id)) {
      dir = project_documents_dir(project_id);
      Stmt s(c, "SELECT source_path FROM rag_documents WHERE project_id = ?1 AND folder_managed = 0");
      s.bind(1, project_id);
      while (s.step()) {
        fs::path copy(s.text(0));
        if (copy.parent_path() == *dir && is_managed_copy_name(copy.filename().native())) copies.push_back(copy);
      }
    }
    delete_rag_project_rows(c, project_id);
    // Removed under the lock, so no import of the project places a copy in between.
    for (const auto& copy : copies) remove_quietly(copy);
    if (dir) {
      std::error_code ec;
      fs::remove(*dir, ec);  // only when empty
      fs::remove(dir->parent_path(), ec);
    }
  });
}

void delete_orphan_chunks_in_steps(Db& db) {
  while (db.with([](sqlite3* c) { return delete_orphan_chunks(c, 512); }) > 0) {
  }
}

std::vector<fs::path> collect_import_directory(const fs::path& dir, const std::atomic<bool>* stop) {
  static const char* const kSkipped[] = {".git", ".hg",   ".svn",   "node_modules", "dist",       "build",
                                         ".next", ".nuxt", "target", ".cache",       "__pycache__"};
  std::vector<fs::path> out;
  TreeWalk walk;
  walk.stop = stop;
  // A folder of the tree that cannot be listed would leave out what the user chose to import.
  walk.strict = true;
  walk.enter = [](std::string_view name) {
    if (!is_valid_utf8(name)) return true;
    std::string lower = ascii_lowercase(name);
    return std::none_of(std::begin(kSkipped), std::end(kSkipped), [&](const char* s) { return lower == s; });
  };
  walk.wanted = [](std::string_view name) { return is_supported_document(fs::path(name)); };
  // Whatever it is, a supported name is listed; the import itself refuses what is no file.
  walk.found = [&out](const std::string& path, const struct stat&) {
    out.emplace_back(path);
    return false;
  };
  auto stats = walk_tree(dir.native(), walk);
  if (stats.stopped) fail(kImportStopped);
  // By components, each compared by its bytes.
  std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
  return out;
}

Json to_json(const RagImportResult& r) {
  Json j = Json::object();
  j["sourcePath"] = r.source_path;
  j["document"] = r.document ? to_json(*r.document) : Json();
  j["error"] = r.error ? Json(*r.error) : Json();
  return j;
}

std::vector<RagImportResult> import_documents(Db& db, RagEngine& engine, const std::string& project_id,
                                              const std::vector<std::string>& paths, const std::atomic<bool>* stop) {
  std::vector<RagImportResult> out;
  for (const auto& p : paths) {
    if (stop && stop->load()) fail(kImportStopped);
    RagImportResult r{p, std::nullopt, std::nullopt};
    try {
      r.document = import_source_file(db, engine, project_id, p);
    } catch (const std::exception& e) {
      r.error = e.what();
    }
    out.push_back(std::move(r));
  }
  return out;
}

Json import_directory(Db& db, RagEngine& engine, const std::string& project_id, const std::string& directory,
                      const std::atomic<bool>* stop) {
  refuse_relative_path(directory);
  std::error_code ec;
  if (directory.empty() || !fs::is_directory(directory, ec)) fail("directorio no encontrado");
  const auto files = collect_import_directory(directory, stop);
  std::vector<std::string> paths;
  for (auto& f : files) paths.push_back(f.string());
  auto results = import_documents(db, engine, project_id, paths, stop);
  std::uint64_t imported = 0, errors = 0;
  Json list = Json::array();
  for (auto& r : results) {
    if (r.document) ++imported;
    if (r.error) ++errors;
    list.push_back(to_json(r));
  }
  Json j = Json::object();
  j["directoryPath"] = directory;
  j["discoveredCount"] = static_cast<std::uint64_t>(files.size());
  j["importedCount"] = imported;
  j["errorCount"] = errors;
  j["results"] = std::move(list);
  return j;
}

}  // namespace parlova::kb
