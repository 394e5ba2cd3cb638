/*
 * Carries a streamed chat answer from a worker thread to its caller through a bounded queue, and
 * collects it under a time limit. Both ends share one state with one mutex and one condition
 * variable: senders wait for room, the receiver waits for an event or for the last sender to go.
 * run_chat starts the provider on a worker, appends pieces until a final event, a closed channel
 * or the deadline, then cancels, closes its end and joins a thread it started itself.
 */
#include "ai/providers/chat.h"

#include <thread>

namespace parlova::ai {

// Each end with a state counts once in `senders`; the receiver takes a count of zero as the
// channel being closed.
ChatSender::ChatSender(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

ChatSender::ChatSender(const ChatSender& other) : ChatSender(other.state_) {}

ChatSender& ChatSender::operator=(const ChatSender& other) {
  if (this != &other) {
    release();
    // The temporary counts the new end, and moving its pointer hands that count over. Its
    // destructor then finds null and takes nothing off.
    ChatSender copy(other.state_);
    state_ = std::move(copy.state_);
  }
  return *this;
}

ChatSender& ChatSender::operator=(ChatSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ChatSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  // Wakes the receiver, which would otherwise sleep on after the last sender left. The reset below
  // makes a second release do nothing.
  state_->cv.notify_all();
  state_.reset();
}

bool ChatSender::send(ChatEvent event) {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  if (state_->receiver_alive && state_->queue.size() >= state_->capacity) {
    ++state_->senders_waiting;
    // Also ends when the receiver closes, so a full queue cannot hold a sender whose reader has
    // gone.
    state_->cv.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    --state_->senders_waiting;
  }
  if (!state_->receiver_alive) return false;
  state_->queue.push_back(std::move(event));
  bool wake = state_->receivers_waiting > 0;
  lock.unlock();
  if (wake) state_->cv.notify_all();
  return true;
}

std::optional<ChatEvent> ChatReceiver::recv() {
  bool timed_out = false;
  return recv_until(std::chrono::steady_clock::time_point::max(), timed_out);
}

std::optional<ChatEvent> ChatReceiver::recv_until(std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  timed_out = false;
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
  if (!ready()) {
    ++state_->receivers_waiting;
    bool ok = true;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      state_->cv.wait(lock, ready);
    } else {
      ok = state_->cv.wait_until(lock, deadline, ready);
    }
    --state_->receivers_waiting;
    if (!ok) {
      timed_out = true;
      return std::nullopt;
    }
  }
  // Empty here means that all senders are gone; events queued before that are still handed out
  // first.
  if (state_->queue.empty()) return std::nullopt;
  ChatEvent e = std::move(state_->queue.front());
  state_->queue.pop_front();
  bool wake = state_->senders_waiting > 0;
  lock.unlock();
  if (wake) state_->cv.notify_all();
  return e;
}

void ChatReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }
  state_->cv.notify_all();
  state_.reset();
}

ChatChannel make_chat_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState>();
  // With a capacity of 0 the queue would always count as full and every send would wait until the
  // receiver closed.
  state->capacity = capacity == 0 ? 1 : capacity;
  return ChatChannel{ChatSender(state), ChatReceiver(state)};
}

ChatOutcome run_chat(std::shared_ptr<const ChatProvider> provider, ChatRequest request, const ChatRun& run) {
  auto [sender, receiver] = make_chat_channel(run.channel_slots);
  CancelSignal cancel;
  // Taken before the worker starts, so the limit includes the time it needs to get going.
  auto deadline = std::chrono::steady_clock::now() + run.limit;

  auto task = [provider, request = std::move(request), events = std::move(sender), wake = cancel.receiver()]() mutable {
    // stream_chat consumes `events`; without this second end the channel could close before the
    // final event is sent.
    ChatSender last = events;  // our own end for the final event
    ChatResult result = provider->stream_chat(std::move(request), std::move(events), wake);
    if (result) {
      last.send(ChatEvent::error(*result));
    } else {
      last.send(ChatEvent::done());
    }
  };
  std::thread own;
  if (run.spawn) {
    // This worker is not joined and may outlive the call, so the task owns everything it uses.
    run.spawn(std::move(task));
  } else {
    own = std::thread(std::move(task));
  }

  ChatOutcome out;
  for (;;) {
    bool timed_out = false;
    auto event = receiver.recv_until(deadline, timed_out);
    if (timed_out) {
      out.error = "timeout";
      break;
    }
    if (!event || event->kind == ChatEvent::Kind::Done) {
      out.ok = true;
      break;
    }
    if (event->kind == ChatEvent::Kind::Error) {
      out.error = std::move(event->text);
      break;
    }
    out.text += event->text;
    if (run.on_delta) run.on_delta(event->text);
  }
  // Leaving: the client still streaming (if any) stops, and its sends no longer wait.
  cancel.fire();
  // Has to come before the join: a worker waiting in send on a full queue would otherwise never
  // finish.
  receiver.close();
  // A worker of our own is waited for (the fired signal stops its transfer within about a
  // second): left running, it would still be closing its transfer when the caller returns,
  // perhaps from main, and the process's globals are torn down under it.
  if (own.joinable()) own.join();
  // A failed call returns no partial answer, though on_delta may already have passed pieces on.
  if (!out.ok) out.text.clear();
  return out;
}

}  // namespace parlova::ai
