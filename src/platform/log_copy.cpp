/*
 * Puts a pipe in place of standard error and runs one thread that forwards each chunk to the old
 * destination first and then to an append-only file, which is rotated by size. The state lives in
 * one heap object, published through g_copy under g_mu once the thread runs and taken out again by
 * the finishing call. While it runs, the thread alone uses the file's descriptor and byte count,
 * so these need no lock.
 */
#include "platform/log_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/paths.h"

namespace parlova::platform {

namespace {

constexpr off_t kMostBytes = 8 * 1024 * 1024;

struct Copy {
  std::filesystem::path file;
  int original = -1;  // where standard error went before
  int pipe_read = -1;
  int out = -1;
  off_t size = 0;
  std::thread reader;
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;
};

std::mutex g_mu;
Copy* g_copy = nullptr;

void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a full disk or a closed terminal: that copy is lost, the other goes on
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

int open_log(const std::filesystem::path& file, off_t& size) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat st {};
  size = fd >= 0 && ::fstat(fd, &st) == 0 ? st.st_size : 0;
  return fd;
}

void rotate(Copy& c) {
  ::close(c.out);
  std::error_code ec;
  std::filesystem::rename(c.file, std::filesystem::path(c.file.string() + ".1"), ec);
  // If the file cannot be opened again, `out` becomes -1 and pump() goes on with the old
  // destination alone.
  c.out = open_log(c.file, c.size);
}

void pump(Copy* c) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(c->pipe_read, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    write_all(c->original, buf, static_cast<std::size_t>(n));
    if (c->out >= 0) {
      write_all(c->out, buf, static_cast<std::size_t>(n));
      c->size += n;
      // Checked after the whole chunk is written, so no chunk is split between two files:
      // 8,388,000 bytes and a chunk of 1,000 make 8,389,000, past 8,388,608, and the next chunk
      // goes to a new file.
      if (c->size >= kMostBytes) rotate(*c);
    }
  }
  std::lock_guard lock(c->mu);
  c->ended = true;
  c->ended_cv.notify_all();
}

std::atomic<int> g_children_stderr{STDERR_FILENO};

}  // namespace

// A started program that still holds the pipe keeps it open: the wait is then cut short.
void finish_log_copy() {
  Copy* c = nullptr;
  {
    std::lock_guard lock(g_mu);
    // Taking the pointer out makes a second call do nothing, such as the one at exit after an
    // explicit one. g_mu is released before the wait.
    c = std::exchange(g_copy, nullptr);
  }
  if (!c) return;
  ::dup2(c->original, STDERR_FILENO);  // closes this process's writer: the reader drains the pipe and ends
  std::unique_lock lock(c->mu);
  c->ended_cv.wait_for(lock, std::chrono::milliseconds(500), [c] { return c->ended; });
  lock.unlock();
  // After a timeout the thread may still be using `c`, so it is detached and the object stays
  // allocated.
  c->reader.detach();
}

std::optional<std::filesystem::path> log_file_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base;
  if (state && state[0] == '/') base = state;
  else if (auto home = profile_dir()) base = *home / ".local" / "state";
  else return std::nullopt;
  return base / "parlova" / "parlova.log";
}

std::optional<std::filesystem::path> copy_standard_error_to_log() {
  std::lock_guard lock(g_mu);
  if (g_copy) return g_copy->file;
  auto file = log_file_path();
  if (!file) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  auto c = std::make_unique<Copy>();
  c->file = *file;
  c->out = open_log(*file, c->size);
  if (c->out < 0) return std::nullopt;
  if (c->size >= kMostBytes) rotate(*c);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(c->out);
    return std::nullopt;
  }
  // Asking for 3 or above keeps the duplicate off the three standard descriptors. It has to be
  // made before dup2 replaces standard error.
  c->original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (c->original < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(c->out);
    if (c->original >= 0) ::close(c->original);
    return std::nullopt;
  }
  ::close(fds[1]);
  // With fds[1] closed, standard error is this process's only writer, so putting the old
  // destination back can give the reader its end of file.
  c->pipe_read = fds[0];
  try {
    c->reader = std::thread(pump, c.get());
  } catch (const std::system_error&) {
    ::dup2(c->original, STDERR_FILENO);
    return std::nullopt;
  }
  g_children_stderr = c->original;
  g_copy = c.release();
  std::atexit(finish_log_copy);
  return g_copy->file;
}

int standard_error_for_children() { return g_children_stderr.load(); }

std::optional<std::filesystem::path> log_copy_file() {
  std::lock_guard lock(g_mu);
  if (g_copy) return g_copy->file;
  return std::nullopt;
}

}  // namespace parlova::platform
