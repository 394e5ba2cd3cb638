#include "kb/pdf_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "errors.h"
#include "platform/process.h"
#include "util/text_util.h"

extern char** environ;

namespace parlova::kb {
namespace {

constexpr auto kWallLimit = std::chrono::seconds(120);
constexpr rlim_t kCpuSeconds = 90;
constexpr rlim_t kMemoryBytes = rlim_t(2) << 30;
constexpr std::size_t kMaxText = std::size_t(256) << 20;
constexpr std::size_t kMaxErrorText = 4096;

std::mutex helper_mutex;
std::filesystem::path helper_program;

std::filesystem::path helper() {
  std::lock_guard g(helper_mutex);
  return helper_program.empty() ? platform::current_executable() : helper_program;
}

void quiet_poppler(const std::string&, void*) {}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void set_pdf_helper_program(std::filesystem::path program) {
  std::lock_guard g(helper_mutex);
  helper_program = std::move(program);
}

int pdf_text_main(const char* path) {
  // Limits first, before any byte of the file is parsed.
  rlimit cpu{kCpuSeconds, kCpuSeconds};
  setrlimit(RLIMIT_CPU, &cpu);
  rlimit mem{kMemoryBytes, kMemoryBytes};
  setrlimit(RLIMIT_AS, &mem);
  rlimit core{0, 0};
  setrlimit(RLIMIT_CORE, &core);
  poppler::set_debug_error_function(quiet_poppler, nullptr);

  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) {
    std::fputs("the PDF could not be opened (damaged, encrypted or not a PDF)", stderr);
    return 2;
  }
  if (doc->is_locked()) {
    std::fputs("the PDF is protected by a password", stderr);
    return 2;
  }
  int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    auto bytes = page->text().to_utf8();
    std::string text(bytes.begin(), bytes.end());
    text = lossy_utf8(text);
    if (i > 0) std::fputc('\n', stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

std::string extract_pdf_text(const std::filesystem::path& path) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) fail(std::string("PDF text: ") + std::strerror(errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) fail(std::string("PDF text: ") + std::strerror(errno));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

  std::string program = helper().string();
  std::string file = path.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(kPdfTextFlag),
                          const_cast<char*>(file.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("PDF text: cannot start the extractor: " + std::string(std::strerror(rc)));
  ::close(out_w.fd);
  out_w.fd = -1;
  ::close(err_w.fd);
  err_w.fd = -1;

  std::string text, error;
  bool too_big = false, timed_out = false;
  auto deadline = std::chrono::steady_clock::now() + kWallLimit;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[k].fd = -1;
        --open_fds;
        continue;
      }
      std::string& sink = k == 0 ? text : error;
      std::size_t cap = k == 0 ? kMaxText : kMaxErrorText;
      if (sink.size() + static_cast<std::size_t>(got) > cap) {
        if (k == 0) too_big = true;
        sink.append(buf, cap - sink.size());
      } else {
        sink.append(buf, static_cast<std::size_t>(got));
      }
    }
    if (too_big) break;
  }
  if (timed_out || too_big) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) fail("PDF text extraction took too long and was stopped");
  if (too_big) fail("PDF text is larger than the limit");
  if (WIFSIGNALED(status)) {
    fail("PDF text extraction failed (the extractor ended with signal " + std::to_string(WTERMSIG(status)) + ")");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string reason = lossy_utf8(error);
    if (reason.empty()) reason = "exit code " + std::to_string(WEXITSTATUS(status));
    fail("PDF text extraction failed: " + reason);
  }
  return lossy_utf8(text);
}

}  // namespace parlova::kb
