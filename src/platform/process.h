#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlova::platform {

// Starts a program with its arguments as a list (no shell parses them) and does not wait
// for it; the child is reaped in the background. Throws std::runtime_error when it cannot
// be started.
void spawn_detached(const std::vector<std::string>& argv);
// The same, with variables added to (or replacing those of) this process's environment; the
// child inherits no file descriptor beyond its standard streams.
void spawn_detached(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& extra_env);

// Sets a variable meant for this process's own libraries (GTK, WebKit), unless the user has
// set it, and keeps the value set here out of the programs spawn_detached starts (a file
// manager, the sound settings), which see the user's environment. Call before any other
// thread starts: changing the environment races with every thread that reads it.
void set_own_environment(const char* name, const char* value);

// Set for a copy of the program started by an update: the id of the process it replaces.
inline constexpr const char* kRestartAfterVariable = "PARLOVA_RESTART_AFTER";

// When this process was started by an update, waits (at most `limit`) until the copy that
// started it has ended, so that its lock, port and files are free; removes the variable so
// the program's own children do not see it. Returns at once otherwise.
void wait_for_restarted_predecessor(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Raises the soft limit on open descriptors to the hard one (desktops start programs with
// 1,024). Answers the soft limit now in force. Never fails. The programs started from here
// get the limit this process was given back: many still size tables by it or close every
// descriptor up to it. Call before other threads start.
std::uint64_t raise_descriptor_limit();

// The program's full path when it is on PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Where the running program is installed: the path its file had when it started, also once
// an upgrade has replaced or removed that file. For start-at-login and updates, which want the
// installed program, never for running this program again.
std::filesystem::path current_executable();

// A path that starts the very image this process runs, whatever became of its file on disk
// since (a package upgrade or a rebuild replaces it while the program runs). Valid in this
// process and in the children it forks, up to their exec.
std::filesystem::path running_image();

// A child with its three standard streams piped, in its own process group, started with
// exactly the given environment. It is killed when the program dies, and its whole group
// is killed when the object is destroyed, unless it was seen to end before.
class PipedChild {
 public:
  // `program` must be an absolute path; `env` holds "NAME=value" entries; an empty `cwd`
  // keeps the program's working folder. Throws std::runtime_error with the system's text
  // when it cannot be started.
  PipedChild(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::filesystem::path& cwd, const std::vector<std::string>& env);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  int pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  // Hand the output or error pipe over to the caller, who closes it; -1 afterwards.
  int take_stdout_fd();
  int take_stderr_fd();
  // Closes the child's input; it sees the end of its standard input.
  void close_stdin();
  // The raw wait status once the child has ended, nothing while it runs. This and
  // wait_exit may be called from several threads at once.
  std::optional<int> exit_status();
  // Waits up to `limit` for the child to end; then as exit_status().
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int pidfd_ = -1;  // readable once the child has ended; -1 where the kernel has none
  std::mutex status_mutex_;
  std::optional<int> status_;
};

}  // namespace parlova::platform
