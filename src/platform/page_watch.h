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

  // The page answered: from now on it must answer again within the limit the watch keeps.
  void answered() {
    last_answer.store(Clock::now().time_since_epoch().count());
    loads_unanswered.store(0);
    watching.store(true);
  }
  // The page is being loaded again: its first answer may take up to the load's own limit.
  void reloading() {
    last_answer.store(Clock::now().time_since_epoch().count());
    loads_unanswered.fetch_add(1);
    watching.store(false);
    loading.store(true);
  }
  // How long the page has gone without an answer since it last answered, or since it was
  // last loaded again; zero before the first page's first answer (a start may be slow).
  Clock::duration silent_for() const {
    if (!watching.load() && !loading.load()) return Clock::duration::zero();
    return Clock::now() - Clock::time_point(Clock::duration(last_answer.load()));
  }
  // Whether the silence is that of a page being loaded (not yet answered since).
  bool still_loading() const { return !watching.load() && loading.load(); }

  std::atomic<Clock::rep> last_answer{0};
  std::atomic<bool> watching{false};
  std::atomic<bool> loading{false};
  // Loads in a row that have not answered yet.
  std::atomic<int> loads_unanswered{0};
  std::atomic<std::uint64_t> asked{0};
};

}  // namespace parlova
