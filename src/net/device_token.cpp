/*
 * Finds the token by asking the value held in memory, then the environment, then the token file,
 * until one gives a result. Text from the latter two goes through trimmed, so a blank value counts
 * as no token. The held value is shared between threads, and token_mutex guards both its reader
 * and its writer.
 */
#include "net/device_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "storage/settings.h"

namespace parlova {

namespace {
std::mutex token_mutex;
std::optional<Secret> held_token;

// A token is one line; anything larger than this is not a token.
constexpr std::size_t kMaxTokenBytes = 16 * 1024;

std::optional<Secret> trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return Secret(std::string(text));
}

void notice(const char* text) {
  std::fprintf(stderr, "[cloud] %s\n", text);
  std::fflush(stderr);
}

std::optional<Secret> token_from_file() {
  auto path = device_token_file();
  if (!path) return std::nullopt;
  // O_NOFOLLOW makes a symbolic link at this path fail to open. O_NONBLOCK keeps the open from
  // waiting for a writer if the path is a FIFO, which the check below then refuses.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) notice("the device token file cannot be read; no token is used");
    return std::nullopt;
  }
  struct stat st {};
  // Checked on the open descriptor, not the path, so the file examined is the file read. Mode 0600
  // passes; 0640 leaves 040 under the mask and is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxTokenBytes) {
    ::close(fd);
    notice("the device token file is ignored: it must be a small regular file that only its owner may read");
    return std::nullopt;
  }
  // The spare byte shows growth after fstat: a file of 16384 bytes that grows can bring got to
  // 16385, which is then dropped.
  std::string buf(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::optional<Secret> token;
  if (got <= kMaxTokenBytes) token = trimmed(std::string_view(buf.data(), got));
  // Comes after trimmed has made its own copy, because buf is given up here.
  Secret(std::move(buf)).wipe();
  return token;
}

}  // namespace

std::optional<std::filesystem::path> device_token_file() {
  try {
    return app_data_dir() / "device_token";
  } catch (...) {
    return std::nullopt;  // no settings folder: no file to read
  }
}

std::optional<Secret> current_device_token() {
  {
    // The lock covers just the copy, so a slow file read below never holds up set_device_token.
    std::lock_guard lock(token_mutex);
    if (held_token) return Secret(std::string(held_token->view()));
  }
  if (const char* env = std::getenv("PARLOVA_DEVICE_TOKEN")) {
    if (auto token = trimmed(env)) return token;
  }
  return token_from_file();
}

void set_device_token(std::optional<std::string> token) {
  std::optional<Secret> next;
  if (token) next.emplace(std::move(*token));
  std::lock_guard lock(token_mutex);
  held_token = std::move(next);
}

}  // namespace parlova
