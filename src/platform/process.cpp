#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace parlova::platform {

namespace {

void spawn(const std::vector<std::string>& argv, char* const* envp, bool close_others) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  auto program = argv[0].find('/') == std::string::npos ? find_program(argv[0]) : std::filesystem::path(argv[0]);
  if (!program) throw std::runtime_error(argv[0] + ": program not found");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (close_others) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  (void)close_others;
#endif
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

void spawn_detached(const std::vector<std::string>& argv) { spawn(argv, environ, false); }

void spawn_detached(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : extra_env) entries.push_back(name + "=" + value);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra_env) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
    }
    if (!replaced) entries.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  spawn(argv, envp.data(), true);
}

void wait_for_restarted_predecessor(std::chrono::milliseconds limit) {
  const char* value = std::getenv(kRestartAfterVariable);
  if (!value) return;
  char* end = nullptr;
  long pid = std::strtol(value, &end, 10);
  bool valid = *value && !*end && pid > 1 && pid != ::getpid();
  ::unsetenv(kRestartAfterVariable);
  if (!valid) return;
  const auto until = std::chrono::steady_clock::now() + limit;
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) {
    // The descriptor becomes readable when the process has ended.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r != 0 && !(r < 0 && errno == EINTR)) break;
    }
    ::close(fd);
    return;
  }
  if (errno == ESRCH) return;  // already gone
#endif
  while (std::chrono::steady_clock::now() < until && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("parlova") : p;
}

}  // namespace parlova::platform
