/*
 * Extracts PDF text by splitting the work between two processes that both run this code. In the
 * parent, extract_pdf_text starts the helper, feeds it the PDF through a pipe while draining its
 * two output pipes, then turns its exit status into text or an error. In the child, pdf_text_main
 * sets its resource limits, reads all of standard input, and lets poppler parse it and print the
 * pages. The helper path and the wall-clock limit are process-wide settings behind one mutex, and
 * each extraction reads them when it starts.
 */
#include "kb/pdf_text.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "errors.h"
#include "platform/process.h"
#include "util/text_util.h"

namespace parlova::kb {
namespace {

// Processor time only: a child that sits blocked uses none of it, so the parent's wall-clock limit
// is needed as well.
constexpr rlim_t kCpuSeconds = 60;
constexpr rlim_t kMemoryBytes = rlim_t(2) << 30;
// The largest document an import takes, and a little room.
constexpr std::size_t kMaxInput = (std::size_t(512) << 20) + 1;
// Going over this fails the extraction, while error text over its own cap is merely cut.
constexpr std::size_t kMaxText = std::size_t(256) << 20;
constexpr std::size_t kMaxErrorText = 4096;
// How often a running extraction looks at its cancel flag.
constexpr auto kCancelSlice = std::chrono::milliseconds(100);

// Guards both helper_program and wall_limit.
std::mutex settings_mutex;
std::filesystem::path helper_program;
std::chrono::milliseconds wall_limit{60000};

// Returns a copy, so the lock is not held while a child is started. An empty setting means the
// running program's own image.
std::filesystem::path helper() {
  std::lock_guard g(settings_mutex);
  return helper_program.empty() ? platform::running_image() : helper_program;
}

// Drops poppler's messages, because the parent quotes the child's standard error as the reason for
// a failure.
void quiet_poppler(const std::string&, void*) {}

// Owns one descriptor and closes it once; -1 means closed, a value poll() skips, so a finished
// pipe can stay in the poll array.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Standard input, whole, refusing more than the limit.
std::optional<std::string> read_stdin(std::size_t limit) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // Checked before appending, so the buffer never grows past the limit. The caller gets the same
    // nullopt for a read error and for too much input.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes to a child that stopped reading raise SIGPIPE; held back on this thread while the
// bytes are sent (the write then fails with EPIPE) and taken off again, wherever the process
// itself stands on SIGPIPE.
class QuietPipe {
 public:
  QuietPipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending belongs to someone else, so the destructor must know to leave it
    // there.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~QuietPipe() {
    sigset_t pending;
    sigpending(&pending);
    // The signal has to be consumed before the old mask returns; unblocking it while pending would
    // deliver it, and its default action ends the process.
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

void set_pdf_helper_program(std::filesystem::path program) {
  std::lock_guard g(settings_mutex);
  helper_program = std::move(program);
}

void set_pdf_wall_limit(std::chrono::milliseconds limit) {
  std::lock_guard g(settings_mutex);
  wall_limit = limit;
}

std::chrono::milliseconds pdf_wall_limit() {
  std::lock_guard g(settings_mutex);
  return wall_limit;
}

int pdf_text_main(const char* source) {
  // Limits first, before any byte of the file is parsed.
  rlimit cpu{kCpuSeconds, kCpuSeconds};
  setrlimit(RLIMIT_CPU, &cpu);
  rlimit mem{kMemoryBytes, kMemoryBytes};
  setrlimit(RLIMIT_AS, &mem);
  rlimit core{0, 0};
  setrlimit(RLIMIT_CORE, &core);
  poppler::set_debug_error_function(quiet_poppler, nullptr);

  if (std::strcmp(source, "-") != 0) {
    std::fputs("the PDF is read from standard input only", stderr);
    return 2;
  }
  auto bytes = read_stdin(kMaxInput);
  if (!bytes || bytes->size() > static_cast<std::size_t>(INT_MAX)) {
    std::fputs("the PDF could not be received", stderr);
    return 2;
  }
  // Poppler works on the caller's buffer, so `bytes` must outlive `doc`; declaring it first
  // ensures that.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes->data(), static_cast<int>(bytes->size())));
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
    // A page that cannot be created adds neither text nor a separator: with page 1 of 0, 1, 2
    // missing, the output is page 0, a newline, page 2.
    if (!page) continue;
    auto text_bytes = page->text().to_utf8();
    std::string text(text_bytes.begin(), text_bytes.end());
    text = lossy_utf8(text);
    if (i > 0) std::fputc('\n', stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
  return 0;
}

std::string extract_pdf_text(std::string_view bytes, const std::atomic<bool>* cancel) {
  // The constant is 512 MiB plus one byte, so exactly 536870912 bytes pass and 536870913 are
  // refused before a child is started.
  if (bytes.size() >= kMaxInput) fail("PDF text extraction failed: the PDF is larger than the limit");
  auto limit = pdf_wall_limit();
  std::optional<platform::PipedChild> child;
  try {
    // An empty environment: the parser of a file from anywhere sees none of the program's
    // settings or keys.
    child.emplace(helper(), std::vector<std::string>{kPdfTextFlag, "-"}, std::filesystem::path(),
                  std::vector<std::string>{});
  } catch (const std::exception& e) {
    // The system's reason is for the log: said on a screen, "no such file" would be about a
    // document that is there.
    std::fprintf(stderr, "[pdf] cannot start the extractor: %s\n", e.what());
    fail("PDF text extraction could not start");
  }
  // Non-blocking, because a write waiting for room in a full pipe would stop the draining of the
  // outputs, and parent and child could then wait on each other forever.
  int in = child->stdin_fd();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  Fd out(child->take_stdout_fd()), err(child->take_stderr_fd());

  QuietPipe quiet;
  std::string text, error;
  std::size_t sent = 0;
  bool too_big = false, timed_out = false, cancelled = false;
  // One deadline covers both the transfer and the later wait for the exit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    // Closing the pipe gives the child the end of input it reads up to. Empty input closes it on
    // the first pass.
    if (sent == bytes.size() && in >= 0) {
      child->close_stdin();
      in = -1;
    }
    if (out.fd < 0 && err.fd < 0) break;
    if (cancel && cancel->load()) {
      cancelled = true;
      break;
    }
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of counting as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (cancel) left = std::min<std::chrono::milliseconds>(left, kCancelSlice);
    pollfd fds[3] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}, {in, POLLOUT, 0}};
    int n = ::poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("PDF text: ") + std::strerror(errno));
    }
    // An error or hang-up also leads to a write, whose failure is what ends the sending.
    if (in >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, sizeof buf));
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child stopped reading (it failed early); its exit tells why.
        sent = bytes.size();
      }
    }
    for (int k = 0; k < 2; ++k) {
      Fd& fd = k == 0 ? out : err;
      if (fd.fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fd.reset();
        continue;
      }
      std::string& sink = k == 0 ? text : error;
      std::size_t cap = k == 0 ? kMaxText : kMaxErrorText;
      // Error text past 4096 bytes is discarded but still read, so a talkative child does not
      // block on a full pipe.
      if (sink.size() + static_cast<std::size_t>(got) > cap) {
        if (k == 0) too_big = true;
        sink.append(buf, cap - sink.size());
      } else {
        sink.append(buf, static_cast<std::size_t>(got));
      }
    }
    if (too_big) break;
  }
  if (timed_out || too_big || cancelled) {
    child.reset();  // kills the child's whole process group and reaps it
    if (timed_out) fail("PDF text extraction took too long and was stopped");
    if (cancelled) fail("PDF text extraction was cancelled");
    fail("PDF text is larger than the limit");
  }
  // Both pipes are closed: the child has ended or is about to.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The time left may be negative by now; it is clamped to zero.
  auto status = child->wait_exit(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    child.reset();
    fail("PDF text extraction took too long and was stopped");
  }
  // Checked before the exit code, which means something only for a child that exited normally.
  if (WIFSIGNALED(*status)) {
    fail("PDF text extraction failed (the extractor ended with signal " + std::to_string(WTERMSIG(*status)) + ")");
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::string reason = lossy_utf8(error);
    if (reason.empty()) reason = "exit code " + std::to_string(WEXITSTATUS(*status));
    fail("PDF text extraction failed: " + reason);
  }
  return lossy_utf8(text);
}

}  // namespace parlova::kb
