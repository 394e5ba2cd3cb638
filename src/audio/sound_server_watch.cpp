/*
 * Runs one thread that holds a PulseAudio connection and reports whether the server is there.
 * run() builds a fresh main loop and context for each attempt, iterates until the connection fails
 * or a stop comes, then reports absence and sleeps for retry_. report() passes on changes only,
 * and mutex_ guards stopping_, present_ and loop_, which stop() and present() touch from other
 * threads.
 */
#include "audio/sound_server_watch.h"

#include <pulse/pulseaudio.h>

namespace parlova {

SoundServerWatch::SoundServerWatch(std::function<void(bool present)> on_change, std::chrono::milliseconds retry)
    : on_change_(std::move(on_change)), retry_(retry) {
  thread_ = std::thread([this] { run(); });
}

SoundServerWatch::~SoundServerWatch() { stop(); }

std::optional<bool> SoundServerWatch::present() const {
  std::lock_guard lock(mutex_);
  return present_;
}

void SoundServerWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Waking under the lock keeps the loop alive here, since run() clears loop_ under the same
    // lock before freeing it.
    if (loop_) pa_mainloop_wakeup(static_cast<pa_mainloop*>(loop_));
  }
  wake_.notify_all();
  // A call made from on_change_ is on the watch's own thread, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SoundServerWatch::report(bool present) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || present_ == present) return;
    present_ = present;
  }
  // Called without the lock, so the callback may call present() or stop() without deadlocking.
  if (on_change_) on_change_(present);
}

void SoundServerWatch::run() {
  for (;;) {
    pa_mainloop* loop = pa_mainloop_new();
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || !loop) {
        if (loop) pa_mainloop_free(loop);
        return;
      }
      loop_ = loop;
    }
    auto stopping = [this] {
      std::lock_guard lock(mutex_);
      return stopping_;
    };
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Parlova sound server watch");
    // Never start a server of our own: the user's session runs one or there is none.
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      bool seen = false;
      while (!stopping()) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (!PA_CONTEXT_IS_GOOD(state)) break;
        if (state == PA_CONTEXT_READY && !seen) {
          seen = true;
          report(true);
        }
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
      }
    }
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
    }
    pa_mainloop_free(loop);
    if (stopping()) return;
    report(false);
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, retry_, [this] { return stopping_; });
    if (stopping_) return;
  }
}

}  // namespace parlova
