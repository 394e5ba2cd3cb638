#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/command.h"
#include "storage/database.h"
#include "storage/library.h"
#include "util/text_util.h"
#include "util/uuid.h"
#include "kb/import.h"
#include "platform/paths.h"
#include "rag.h"

// import_audio_upload: the audio import for a file the page holds itself rather than a path
// (a page without the system's file dialog hands over the chosen file's bytes). The bytes
// arrive in a private temporary file, which is imported like any other source and removed.
// The original file name arrives URL-encoded in the "x-file-name" header.
//
// rag_import_upload does the same for a knowledge document: the project id comes in the
// "x-project-id" header, and the document keeps the sent name.

namespace parlova {
namespace {

namespace fs = std::filesystem;

// The extension of the sent name when it is plain letters and digits, so that it can be
// part of our own file name; the import judges whether it is an audio type.
std::string safe_extension(const fs::path& name) {
  std::string ext = name.extension().string();
  if (ext.size() < 2 || ext.size() > 8) return "";
  for (std::size_t i = 1; i < ext.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(ext[i]))) return "";
  }
  return ext;
}

// The most a file name (one path component) may hold on the file systems we write to.
constexpr std::size_t kMaxFileNameBytes = 255;

// The sent file name (the "x-file-name" header, URL-encoded), judged before it names
// anything of ours: only its last component counts (it gives the title and the type, never
// a place). Empty when none was sent.
fs::path sent_file_name(const Call& call) {
  auto header = call.headers.find("x-file-name");
  if (header == call.headers.end()) return {};
  const std::string name = percent_decode(header->second);
  if (holds_control_character(name)) {
    fail("The file name holds a control character (such as a line break), which a file name may not hold. "
         "Rename the file and try again.");
  }
  // A name in another encoding (Latin-1 from an older system) can give neither a title nor
  // a type; it would leave the recording or document named after our temporary file.
  if (!is_valid_utf8(name)) {
    fail("The file name holds characters that are not valid UTF-8 text, which a file name must be. Rename the "
         "file and try again.");
  }
  fs::path last = fs::path(name).filename();
  if (last.native().size() > kMaxFileNameBytes) {
    fail("The file name is longer than 255 bytes, the most a file name can have. Rename the file and try again.");
  }
  return last;
}

TempFile& uploaded_body(Invocation& inv, const char* command) {
  const Call& call = inv.call();
  auto type = call.headers.find("content-type");
  if (!call.body_file || type == call.headers.end() || type->second.rfind("application/octet-stream", 0) != 0) {
    fail(std::string("command ") + command + " expects the file's bytes as its payload");
  }
  return *call.body_file;
}

Json import_audio_upload(Invocation& inv) {
  TempFile& temp = uploaded_body(inv, "import_audio_upload");
  const fs::path name = sent_file_name(inv.call());

  // The body arrived in a private file; the import judges the type by the file's extension.
  const std::string extension = safe_extension(name);
  // A WAV whose header cannot be used is refused by the import before anything is added.
  if (!extension.empty()) temp.rename(temp.path().string() + extension);
  std::optional<std::string> original;
  if (!name.empty()) original = name.string();
  return to_json(import_audio_file(inv.state<Db>(), temp.path().string(), original));
}

Json rag_import_upload(Invocation& inv) {
  TempFile& temp = uploaded_body(inv, "rag_import_upload");
  const Call& call = inv.call();
  auto project = call.headers.find("x-project-id");
  if (project == call.headers.end() || project->second.empty()) fail("command rag_import_upload needs the project in x-project-id");
  const fs::path name = sent_file_name(call);
  if (name.empty() || name == "." || name == "..") fail("the uploaded document has no file name");

  // The document takes its name from its file: the bytes are given that name in a private
  // folder of their own for the import, and both go when it ends.
  std::optional<TempFolder> folder;
  try {
    folder.emplace(platform::temp_dir() / (kb::kUploadStagingPrefix + new_uuid_v4()));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[upload] %s\n", e.what());
    fail("no temporary folder for the uploaded document");
  }
  temp.rename(folder->path() / name);
  return kb::to_json(kb::import_staged_file(inv.state<Db>(), inv.state<RagEngine>(), percent_decode(project->second),
                                            temp.path().string()));
}

}  // namespace

void register_upload_commands(CommandTable& table) {
  table.add("import_audio_upload", Mode::Async, import_audio_upload);
  table.add("rag_import_upload", Mode::Async, rag_import_upload);
}

}  // namespace parlova
