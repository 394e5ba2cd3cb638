#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace parlova {

// Watches the sound server for coming and going: a server restarts after an update, after a
// crash, or when the user restarts it to mend a headset. It holds one idle connection to
// the server, which the server's end breaks at once; while there is none, it tries again
// every `retry`. `on_change` runs on the watch's own thread: once with what it finds first,
// then at every change.
class SoundServerWatch {
 public:
  explicit SoundServerWatch(std::function<void(bool present)> on_change,
                            std::chrono::milliseconds retry = std::chrono::milliseconds(1000));
  ~SoundServerWatch();
  SoundServerWatch(const SoundServerWatch&) = delete;
  SoundServerWatch& operator=(const SoundServerWatch&) = delete;

  // What was last seen; none before the first look.
  std::optional<bool> present() const;
  // Ends the watch and waits for its thread; no call of `on_change` runs after it returns.
  void stop();

 private:
  void run();
  void report(bool present);

  std::function<void(bool)> on_change_;
  std::chrono::milliseconds retry_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<bool> present_;
  void* loop_ = nullptr;  // the pa_mainloop being run, to be woken by stop()
  std::thread thread_;
};

}  // namespace parlova
