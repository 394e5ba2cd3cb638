#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "commands/command.h"
#include "commands/recordings.h"
#include "ipc/http_server.h"
#include "platform/paths.h"
#include "util/uuid.h"

// import_audio_upload: the audio import for a file the page holds itself rather than a path
// (a page without the system's file dialog hands over the chosen file's bytes). The bytes are
// stored in a private temporary file, imported like any other source, and the file removed.
// The original file name arrives URL-encoded in the "x-file-name" header.

namespace parlova {
namespace {

namespace fs = std::filesystem;

class TempFile {
 public:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  ~TempFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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

void write_private_file(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail(std::string("upload: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      fail(std::string("upload: ") + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail(std::string("upload: ") + std::strerror(errno));
}

Json import_audio_upload(Invocation& inv) {
  const Call& call = inv.call();
  if (call.args) fail("command import_audio_upload expects the file's bytes as its payload");
  auto header = call.headers.find("x-file-name");
  // Only the last component counts: the name gives the title and the type, never a place.
  fs::path name = fs::path(header == call.headers.end() ? std::string() : percent_decode(header->second)).filename();

  TempFile temp(platform::temp_dir() / ("parlova-upload-" + new_uuid_v4() + safe_extension(name)));
  write_private_file(temp.path(), call.bytes);
  std::optional<std::string> original;
  if (!name.empty()) original = name.string();
  return to_json(import_audio_file(inv.state<Db>(), temp.path().string(), original));
}

}  // namespace

void register_upload_commands(CommandTable& table) {
  table.add("import_audio_upload", Mode::Async, import_audio_upload);
}

}  // namespace parlova
