#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace parlova::platform {

// One running copy per user: the first holds an exclusive lock on a file in the runtime
// folder and listens on a local socket beside it; a later copy hands its working folder
// and arguments over that socket and ends.
// The folder for the lock and the socket: $XDG_RUNTIME_DIR, else our own folder in the
// temporary folder, created with mode 0700. Throws std::runtime_error with a message for
// the user when that folder is not a folder, belongs to another user or is open to others.
std::filesystem::path instance_dir();

class SingleInstance {
 public:
  using SecondLaunch = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  // The instance guard, or nothing when another copy runs (after handing it the arguments).
  // Throws std::runtime_error when the runtime folder cannot be trusted (instance_dir).
  static std::unique_ptr<SingleInstance> acquire(const std::string& identifier, const std::vector<std::string>& args,
                                                 SecondLaunch on_second_launch);
  ~SingleInstance();

 private:
  SingleInstance() = default;
  void listen_loop();

  int lock_fd_ = -1;
  int socket_fd_ = -1;
  int wake_fds_[2] = {-1, -1};  // written to when the listener must end
  std::filesystem::path socket_path_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
  SecondLaunch on_second_launch_;
};

}  // namespace parlova::platform
