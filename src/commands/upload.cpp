#include <filesystem>
#include <string>

#include "commands/command.h"
#include "commands/recordings.h"
#include "ipc/http_server.h"

// import_audio_upload: the audio import for a file the page holds itself rather than a path
// (a page without the system's file dialog hands over the chosen file's bytes). The bytes
// arrive in a private temporary file, which is imported like any other source and removed.
// The original file name arrives URL-encoded in the "x-file-name" header.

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

Json import_audio_upload(Invocation& inv) {
  const Call& call = inv.call();
  auto type = call.headers.find("content-type");
  if (!call.body_file || type == call.headers.end() || type->second.rfind("application/octet-stream", 0) != 0) {
    fail("command import_audio_upload expects the file's bytes as its payload");
  }
  auto header = call.headers.find("x-file-name");
  // Only the last component counts: the name gives the title and the type, never a place.
  fs::path name = fs::path(header == call.headers.end() ? std::string() : percent_decode(header->second)).filename();

  // The body arrived in a private file; the import judges the type by the file's extension.
  TempFile& temp = *call.body_file;
  const std::string extension = safe_extension(name);
  if (!extension.empty()) temp.rename(temp.path().string() + extension);
  std::optional<std::string> original;
  if (!name.empty()) original = name.string();
  return to_json(import_audio_file(inv.state<Db>(), temp.path().string(), original));
}

}  // namespace

void register_upload_commands(CommandTable& table) {
  table.add("import_audio_upload", Mode::Async, import_audio_upload);
}

}  // namespace parlova
