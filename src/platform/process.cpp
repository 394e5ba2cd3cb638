#include "platform/process.h"
#include "platform/log_copy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace parlova::platform {

namespace {

// The descriptor limit this process was started with, once raise_descriptor_limit raised it.
rlimit g_inherited_descriptor_limit{};
bool g_descriptor_limit_raised = false;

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
  // A program that outlives this one must not write into the log copy's pipe, which ends with it.
  if (int err = standard_error_for_children(); err != STDERR_FILENO) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  if (close_others) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  (void)close_others;
#endif
  // The program's own blocked and ignored signals are not the child's business: it starts
  // with the dispositions and mask it would have if the user had started it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, no_signals;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program->c_str(), &actions, &attributes, args.data(), envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
  // posix_spawn has no resource-limit action: the child gets its limit back right after exec,
  // before it has had time to open much or start children of its own.
  if (g_descriptor_limit_raised) ::prlimit(pid, RLIMIT_NOFILE, &g_inherited_descriptor_limit, nullptr);
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The variables set by set_own_environment; written only before other threads start.
std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// This process's environment without the variables it set for itself, with `extra` added.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool left_out = false;
    for (const auto& [name, value] : extra) left_out = left_out || names_variable(entry, name);
    for (const auto& name : own_variables()) left_out = left_out || names_variable(entry, name);
    if (!left_out) entries.emplace_back(entry);
  }
  return entries;
}

void spawn_with(const std::vector<std::string>& argv, std::vector<std::string> entries, bool close_others) {
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  spawn(argv, envp.data(), close_others);
}

}  // namespace

void set_own_environment(const char* name, const char* value) {
  if (std::getenv(name)) return;
  if (::setenv(name, value, 0) == 0) own_variables().emplace_back(name);
}

void spawn_detached(const std::vector<std::string>& argv) { spawn_with(argv, child_environment({}), false); }

void spawn_detached(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& extra_env) {
  spawn_with(argv, child_environment(extra_env), true);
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

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // The kernel refuses an infinite soft limit; its own ceiling is the most there is.
    target = 1u << 20;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
      unsigned long long n = 0;
      if (std::fscanf(f, "%llu", &n) == 1 && n > 0) target = static_cast<rlim_t>(n);
      std::fclose(f);
    }
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    rlimit raised{target, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      if (!g_descriptor_limit_raised) g_inherited_descriptor_limit = limit;
      g_descriptor_limit_raised = true;
      limit.rlim_cur = target;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(limit.rlim_cur);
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
  std::string p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return "parlova";
  // The kernel marks a file replaced or removed since the start; the installed path is still
  // where the program lives.
  constexpr std::string_view deleted = " (deleted)";
  if (p.ends_with(deleted) && !std::filesystem::exists(p, ec)) p.resize(p.size() - deleted.size());
  return p;
}

// The kernel's link to the executable opens the image itself, not the name it had, so it still
// runs once that name leads to another file or to none.
std::filesystem::path running_image() { return "/proc/self/exe"; }

}  // namespace parlova::platform

// ---- piped children ----

#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

namespace parlova::platform {

namespace {

// The "kill me when my parent dies" signal follows the thread that forked, not the
// process, so children are forked from one thread that lives as long as the program.
class Forker {
 public:
  static Forker& instance() {
    static Forker* f = new Forker();  // never destroyed: children die with the program
    return *f;
  }
  void run(const std::function<void()>& job) {
    std::packaged_task<void()> task(job);
    auto done = task.get_future();
    {
      std::lock_guard g(m_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    done.get();
  }

 private:
  Forker() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<void()> job;
        {
          std::unique_lock l(m_);
          cv_.wait(l, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

PipedChild::PipedChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd, const std::vector<std::string>& env) {
  if (!program.is_absolute()) throw std::runtime_error(program.string() + ": not an absolute path");
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir = cwd.string();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(report, O_CLOEXEC)) {
    int e = errno;
    close_all();
    throw std::runtime_error(std::strerror(e));
  }
  sigset_t no_signals;
  sigemptyset(&no_signals);
  pid_t parent = ::getpid();
  pid_t pid = -1;
  int fork_errno = 0;
  Forker::instance().run([&] {
    pid = ::fork();
    if (pid < 0) fork_errno = errno;
    if (pid != 0) return;
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The program's own blocked and ignored signals are not the child's business.
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    // SIGXFSZ is ignored here so that a write past the file-size limit fails as a full disk
    // does; a child meets that limit as it would if started by hand.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    if (g_descriptor_limit_raised) ::setrlimit(RLIMIT_NOFILE, &g_inherited_descriptor_limit);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Descriptors other parts of the program opened without close-on-exec stay ours.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    int e = 0;
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      e = errno;
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      e = errno;
    }
    ssize_t ignored = ::write(report[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  });
  if (pid < 0) {
    close_all();
    throw std::runtime_error(std::strerror(fork_errno));
  }
  pid_ = pid;
  // Also set from here, so that the group exists before anyone signals it.
  ::setpgid(pid_, pid_);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  if (n == sizeof child_errno) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    close_fd(in[1]);
    close_fd(out[0]);
    close_fd(err[0]);
    throw std::runtime_error(std::strerror(child_errno));
  }
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
#ifdef SYS_pidfd_open
  // Not reaped by anyone but us yet, so the number still names our child.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#endif
}

PipedChild::~PipedChild() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  close_fd(pidfd_);
  // Once reaped, its id may already belong to someone else: leave it alone then.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

int PipedChild::take_stdout_fd() {
  int fd = out_;
  out_ = -1;
  return fd;
}

int PipedChild::take_stderr_fd() {
  int fd = err_;
  err_ = -1;
  return fd;
}

void PipedChild::close_stdin() { close_fd(in_); }

std::optional<int> PipedChild::exit_status() {
  std::lock_guard lock(status_mutex_);
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = status;
  return status_;
}

std::optional<int> PipedChild::wait_exit(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto status = exit_status()) return status;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

}  // namespace parlova::platform
