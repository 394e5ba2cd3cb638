/*
 * Runs a binary as a child process and lets a test read its output, signal it and wait for its
 * end. line() keeps what it read beyond the returned line for the next call. wait() reaps the
 * child and records that in exited_, which decides how stderr_text() reads and whether the
 * destructor still has to kill. wait() does not empty the pipes, so a child that fills one has to
 * be read from before it can end.
 */
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace parlova::testing {

// A child process with its standard output and error captured, killed when dropped.
class Program {
 public:
  explicit Program(const std::string& binary, std::vector<std::string> args,
                   const std::map<std::string, std::string>& extra_env = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    // The child adds extra_env to the environment it inherits. If execv fails it ends with 127,
    // which wait() then returns.
    if (pid_ == 0) {
      for (const auto& [k, v] : extra_env) ::setenv(k.c_str(), v.c_str(), 1);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now, so reading meets the end of the output once no
    // process holds them.
    out_ = out[0];
    err_ = err[0];
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    // A child already reaped must not be signalled, as its number may belong to another process.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // The next line on standard output, or "" when none came in time.
  std::string line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
        // The newline is cut off, so an empty line also comes back as "".
        std::string l = out_buffer_.substr(0, nl);
        out_buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      out_buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Everything written to standard error so far (reads until the process closed it when it ended).
  std::string stderr_text() {
    // Text is not kept between calls: a second call returns what came since the first.
    std::string text;
    char buf[4096];
    ssize_t n;
    int flags = ::fcntl(err_, F_GETFL);
    // While the child may still run, an empty pipe must end the loop instead of blocking it.
    if (!exited_) ::fcntl(err_, F_SETFL, flags | O_NONBLOCK);
    while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  // The exit code, waiting up to the timeout; -1 when it did not end.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives
        // 137.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      // After the child was reaped waitpid finds nothing, so later calls return the stored code.
      if (exited_) return code_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string out_buffer_;
};

}  // namespace parlova::testing
