#pragma once
// The one interface every language-model client speaks, and the two small pipes a call uses.
//
//   auto provider = build_provider(config);             // ai/provider.h
//   auto [events, inbox] = make_chat_channel(32);        // the caller picks the size
//   CancelSignal cancel;                                 // keep it alive while the answer is wanted
//   auto result = provider->stream_chat(request, events, cancel.receiver());
//
// `stream_chat` blocks its thread: callers that impose a time limit run it on a worker and
// collect from `inbox` (see `run_chat` below, which does both).
//
// Invariants of a call:
// - pieces go out in order, each as soon as its line is complete; the whole answer is never
//   held by a client;
// - a send waits while the channel is full and is dropped silently once the receiver is gone;
// - after its first `Done` or `Error` a client sends nothing more;
// - a fired or dropped cancel signal stops the transfer and gives `Error` "cancelled".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace parlova::ai {

struct ChatRequest {
  std::string system;
  std::string user;
  std::uint32_t max_tokens = 0;
  float temperature = 0;
};

struct ChatEvent {
  enum class Kind { Delta, Done, Error };
  Kind kind = Kind::Done;
  std::string text;  // the piece for Delta, the reason for Error

  static ChatEvent delta(std::string t) { return {Kind::Delta, std::move(t)}; }
  static ChatEvent done() { return {Kind::Done, {}}; }
  static ChatEvent error(std::string t) { return {Kind::Error, std::move(t)}; }
};

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<ChatEvent> queue;
  std::size_t capacity = 1;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Who is blocked, so that a wake-up is only sent to someone waiting for it.
  int receivers_waiting = 0;
  int senders_waiting = 0;
};
}  // namespace detail

// A sending end of a bounded channel. Copies are further sending ends; the channel closes
// once every one of them is gone.
class ChatSender {
 public:
  ChatSender() = default;
  explicit ChatSender(std::shared_ptr<detail::ChannelState> s);
  ChatSender(const ChatSender& other);
  ChatSender& operator=(const ChatSender& other);
  ChatSender(ChatSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChatSender& operator=(ChatSender&& other) noexcept;
  ~ChatSender() { release(); }

  // Waits for room; false when the receiver is gone (the event is dropped).
  bool send(ChatEvent event);
  void release();

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

class ChatReceiver {
 public:
  explicit ChatReceiver(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {}
  ChatReceiver(ChatReceiver&&) noexcept = default;
  ChatReceiver& operator=(ChatReceiver&&) noexcept = default;
  ChatReceiver(const ChatReceiver&) = delete;
  ChatReceiver& operator=(const ChatReceiver&) = delete;
  ~ChatReceiver() { close(); }

  // The next event, or nothing once every sender is gone and the queue is empty.
  std::optional<ChatEvent> recv();
  // As recv, but gives up at `deadline`; `timed_out` tells the two nothings apart.
  std::optional<ChatEvent> recv_until(std::chrono::steady_clock::time_point deadline, bool& timed_out);
  // Drops what is queued and lets every waiting sender go on.
  void close();

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

struct ChatChannel {
  ChatSender sender;
  ChatReceiver receiver;
};
ChatChannel make_chat_channel(std::size_t capacity);

// A one-shot wake signal: fired by `fire()` or by dropping the signal itself. The receiver
// half is shared by the running call; the HTTP client watches the same flag.
class CancelReceiver {
 public:
  CancelReceiver() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  explicit CancelReceiver(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  bool fired() const { return flag_->load(); }
  const std::atomic<bool>* flag() const { return flag_.get(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class CancelSignal {
 public:
  CancelSignal() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  CancelSignal(CancelSignal&&) noexcept = default;
  ~CancelSignal() { fire(); }
  void fire() {
    if (flag_) flag_->store(true);
  }
  CancelReceiver receiver() const { return CancelReceiver(flag_); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Success (nothing) or the failure text of a call.
using ChatResult = std::optional<std::string>;

class ChatProvider {
 public:
  virtual ~ChatProvider() = default;
  // Streams one answer; blocks until it ends. Never throws.
  virtual ChatResult stream_chat(ChatRequest request, ChatSender events, CancelReceiver cancel) const = 0;
};

// How a caller runs a call: `stream_chat` on a worker thread, under `limit`, with a final
// event added once it returns (Done on success, Error with its failure text) or Error
// "timeout" when the limit passes first.
struct ChatRun {
  std::size_t channel_slots = 32;
  std::chrono::milliseconds limit{120000};
  // Runs the worker; when not given, a thread of run_chat's own that it joins before it
  // returns (after the limit, once the client has seen the cancel: about a second).
  std::function<void(std::function<void()>)> spawn;
  // Called with each piece as it arrives (after it is appended to the answer).
  std::function<void(const std::string&)> on_delta;
};

struct ChatOutcome {
  bool ok = false;
  std::string text;   // the whole answer when ok
  std::string error;  // the first error text otherwise ("timeout" for the limit)
};

// Collects one answer: appends every Delta, stops at the first Done (or a closed channel)
// or the first Error. The cancel signal is fired on every way out, so a client still
// streaming stops. Keeps the provider alive for as long as its worker runs.
ChatOutcome run_chat(std::shared_ptr<const ChatProvider> provider, ChatRequest request, const ChatRun& run);

}  // namespace parlova::ai
