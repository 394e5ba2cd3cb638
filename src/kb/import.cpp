#include "kb/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "commands/db.h"
#include "errors.h"
#include "kb/text.h"
#include "rag.h"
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail("source is not a regular supported document");
  }
  std::string out;
  if (static_cast<std::uint64_t>(st.st_size) <= limit) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail_errno(err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      fail(too_big);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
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

fs::path store_document_bytes(const std::string& project_id, const std::string& file_name, std::string_view bytes) {
  if (!is_plain_component(project_id)) fail("invalid project id");
  fs::path dir = projects_root_dir() / project_id / "Documents";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail(ec.message());
  fs::path target = dir / (new_uuid_v4() + "-" + sanitize_file_name(file_name));
  fs::path part = target;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.flush();
    if (!out) {
      int err = errno;
      out.close();
      remove_quietly(part);
      fail_errno(err ? err : EIO);
    }
  }
  fs::rename(part, target, ec);
  if (ec) {
    remove_quietly(part);
    fail(ec.message());
  }
  return target;
}

RagDocument index_document(Db& db, RagEngine& engine, const RagDocument& doc) {
  try {
    std::string text = read_document_text(doc.source_path);
    auto [chunks, vectors] = embed_passages(engine, text);
    return db.with([&](sqlite3* c) { return replace_document_chunks(c, doc, chunks, vectors); });
  } catch (const CommandError& e) {
    try {
      db.with([&](sqlite3* c) { mark_document_error(c, doc.id, e.what()); });
    } catch (const std::exception&) {
    }
    throw;
  }
}

RagDocument import_source_file(Db& db, RagEngine& engine, const std::string& project_id,
                               const std::string& source_path) {
  struct stat st {};
  if (source_path.empty() || ::stat(source_path.c_str(), &st) != 0) fail("documento no encontrado");
  // Only regular files of a supported type are read: a pipe or a device could hang the read.
  if (S_ISDIR(st.st_mode)) fail_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) fail("source is not a regular supported document");
  if (!is_supported_document(source_path)) fail("Formato no soportado para RAG: ." + document_extension(source_path));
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

  // The copy is written from the bytes that were hashed, and the document's row appears
  // together with its chunks, so an interrupted import leaves the project as it was.
  std::string name = file_name_of(source_path);
  fs::path copy = store_document_bytes(project_id, name, bytes);
  std::vector<std::string> chunks;
  std::vector<std::vector<float>> vectors;
  std::optional<std::string> failure;
  try {
    std::string text = read_document_text(copy);
    std::tie(chunks, vectors) = embed_passages(engine, text);
  } catch (const CommandError& e) {
    failure = e.what();
  }
  try {
    return db.with([&](sqlite3* c) {
      Transaction tx(c);
      RagDocument doc;
      if (auto id = find_document_by_hash(c, project_id, hash)) {
        doc = get_rag_document(c, *id);
        if (failure) fail(*failure);
      } else {
        doc = insert_rag_document(c, project_id, name, copy.string(), source_path, hash);
        if (failure) {
          mark_document_error(c, doc.id, *failure);
          tx.commit();
          fail(*failure);
        }
      }
      write_document_chunks(c, doc, chunks, vectors);
      tx.commit();
      return get_rag_document(c, doc.id);
    });
  } catch (const CommandError&) {
    if (!failure) remove_quietly(copy);
    throw;
  }
}

std::vector<fs::path> collect_import_directory(const fs::path& dir) {
  static const char* const kSkipped[] = {".git", ".hg",   ".svn",   "node_modules", "dist",       "build",
                                         ".next", ".nuxt", "target", ".cache",       "__pycache__"};
  std::vector<fs::path> out;
  std::vector<fs::path> pending{dir};
  while (!pending.empty()) {
    fs::path current = pending.back();
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) fail(ec.message());
      const auto& entry = *it;
      auto status = entry.symlink_status(ec);
      if (ec) fail(ec.message());
      if (fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        std::string name = entry.path().filename().string();
        bool skip = false;
        if (is_valid_utf8(name)) {
          std::string lower = ascii_lowercase(name);
          for (auto* s : kSkipped) skip = skip || lower == s;
        }
        if (!skip) pending.push_back(entry.path());
        continue;
      }
      if (is_supported_document(entry.path())) out.push_back(entry.path());
    }
    if (ec) fail(ec.message());
  }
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
                                              const std::vector<std::string>& paths) {
  std::vector<RagImportResult> out;
  for (const auto& p : paths) {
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

Json import_directory(Db& db, RagEngine& engine, const std::string& project_id, const std::string& directory) {
  std::error_code ec;
  if (directory.empty() || !fs::is_directory(directory, ec)) fail("directorio no encontrado");
  auto files = collect_import_directory(directory);
  std::vector<std::string> paths;
  for (auto& f : files) paths.push_back(f.string());
  auto results = import_documents(db, engine, project_id, paths);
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
