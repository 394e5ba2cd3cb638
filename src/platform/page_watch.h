#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace parlova {

// Whether the main window's page still answers. The core asks it over the event stream every
// second or so, and its answer comes back as a command; a page whose main thread is stuck
// (in the media stack, in a script that never ends) stops answering while its connections,
// which other processes keep, look as alive as ever.
struct PageWatch {
  using Clock = std::chrono::steady_clock;

  // The page answered: it counts as watched from now until it is loaded again.
  void answered() {
    last_answer.store(Clock::now().time_since_epoch().count());
    watching.store(true);
  }
  // The page is being loaded again: it is not watched until its first answer.
  void reloading() { watching.store(false); }
  // How long the watched page has gone without an answer; zero when it is not watched.
  Clock::duration silent_for() const {
    if (!watching.load()) return Clock::duration::zero();
    return Clock::now() - Clock::time_point(Clock::duration(last_answer.load()));
  }

  std::atomic<Clock::rep> last_answer{0};
  std::atomic<bool> watching{false};
  std::atomic<std::uint64_t> asked{0};
};

}  // namespace parlova
