/*
 * Runs a chat request under a deadline and turns its stream of events into one answer or error
 * text. Two tasks are spawned per request: one runs the provider's blocking stream, the other
 * waits for its result and reports the end, while the caller reads the channel. A stop travels
 * from the caller's signal through the waiting task's listener to the provider's own cancel
 * signal. The tasks may outlive the caller, so they hold what they use by value or shared pointer.
 */
#include "ai/coach/complete.h"

#include <thread>

#include "ai/coach/text.h"

namespace parlova {

void coach_spawn(const CoachSpawn& spawn, std::function<void()> task) {
  if (spawn) {
    spawn(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

SteadyTime deadline_after(std::chrono::milliseconds d) {
  auto now = std::chrono::steady_clock::now();
  if (d.count() <= 0) return now;
  // The limit is compared with the room left on the clock, not added first, because now + d could
  // overflow. The 24 hours keep a margin below the clock's maximum.
  if (d > std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - now) - std::chrono::hours(24)) {
    // Far enough never to come, and still safe for the waits that add to it.
    return now + std::chrono::hours(24 * 365 * 100);
  }
  return now + d;
}

std::chrono::milliseconds time_left(SteadyTime deadline) {
  auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return std::chrono::milliseconds(0);
  // Rounding up keeps a deadline that has not passed from looking expired: 0.2 ms left gives 1 ms,
  // not 0.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

std::optional<std::string> stream_chat_until(std::shared_ptr<const ai::ChatProvider> provider, ai::ChatRequest request,
                                             ai::ChatSender events, const WakeReceiver& stop, SteadyTime deadline,
                                             const CoachSpawn& spawn, ai::ChatSender* end_to,
                                             const std::function<void(const std::optional<std::string>&)>& before_end) {
  auto inner = std::make_shared<WakeState>();
  std::uint64_t listener = 0;
  // The listener holds its own reference to inner, and when stop has already fired it runs at
  // once, so the stream starts out cancelled.
  if (stop) listener = stop->listen([inner] { inner->fire(); });
  // Shared with the worker, because after a timeout the worker may still store its result when
  // this function has returned.
  auto slot = std::make_shared<TaskSlot<ai::ChatResult>>();
  coach_spawn(spawn, [slot, provider, request = std::move(request), events = std::move(events), inner]() mutable {
    ai::ChatResult result;
    try {
      result = provider->stream_chat(std::move(request), std::move(events), inner->cancel_receiver());
    } catch (const std::exception& e) {
      // An exception becomes an ordinary failure text, so the slot is still filled and the waiter
      // need not sit until the deadline.
      result = std::string(e.what());
    }
    slot->set(std::move(result));
  });
  // No wake is passed: a stop only asks the provider to end, and this wait goes on until the
  // stream returns or the deadline passes. An empty result means success.
  auto end = slot->wait(deadline, nullptr);
  if (stop) stop->unlisten(listener);
  std::optional<std::string> result =
      end == TaskSlot<ai::ChatResult>::End::Done ? slot->take() : std::optional<std::string>("timeout");
  // Runs before the end event is sent, so whatever it sends itself comes ahead of that event.
  if (before_end) before_end(result);
  if (end_to) end_to->send(result ? ai::ChatEvent::error(*result) : ai::ChatEvent::done());
  inner->fire();  // a stream still running stops at its next read; its late result is dropped
  return result;
}

ProviderFactory default_provider_factory() {
  return [](const ai::ProviderConfig& c) { return ai::build_provider(c); };
}

CoachCompletion complete_coach(const ai::ProviderConfig& config, const ai::ChatRequest& request,
                               std::chrono::milliseconds left, const WakeReceiver& wake, const CoachSpawn& spawn,
                               const ProviderFactory& factory) {
  // An expired limit or an earlier cancel ends the call before a provider is built or a task
  // spawned.
  if (left.count() <= 0) return {false, "timeout"};
  if (wake && wake->fired()) return {false, "cancelled"};
  auto provider = factory ? factory(config) : ai::build_provider(config);
  auto [sender, receiver] = ai::make_chat_channel(32);
  auto [stop_sender, stop] = make_wake();
  auto deadline = deadline_after(left);
  coach_spawn(spawn, [provider, request, sender = std::move(sender), stop, deadline, spawn]() mutable {
    // coach_stream_task: the stream's own pieces go straight to the channel; its end is added here.
    ai::ChatSender last = sender;
    stream_chat_until(provider, request, std::move(sender), stop, deadline, spawn, &last);
  });
  std::string text;
  // The starting value is the answer for both breaks on the wake signal below; every other way out
  // overwrites it.
  CoachCompletion out{false, "cancelled"};
  for (;;) {
    if (wake && wake->fired()) break;
    // Short slices so a cancel is seen at once even while the provider is silent.
    bool timed_out = false;
    auto event = receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20), timed_out);
    // The loop checks no deadline itself. When time runs out, the spawned task sends an error
    // event with the text "timeout", which ends the loop.
    if (timed_out) continue;
    // A cancel that came during the receive wins over the event just read, even a finished answer.
    if (wake && wake->fired()) break;
    if (!event || event->kind == ai::ChatEvent::Kind::Done) {
      auto t = trim_text(text);
      out = t.empty() ? CoachCompletion{false, "empty response"} : CoachCompletion{true, std::move(t)};
      break;
    }
    if (event->kind == ai::ChatEvent::Kind::Error) {
      // Text gathered so far is dropped: pieces followed by an error give only the error.
      out = {false, std::move(event->text)};
      break;
    }
    text += event->text;
  }
  // After a cancel the stream may still be running, and this signal is what asks it to stop.
  stop_sender.fire();
  receiver.close();
  return out;
}

std::variant<std::string, std::string> complete_coach_prompt(const ai::ProviderConfig& config,
                                                             const ai::ChatRequest& request,
                                                             std::chrono::milliseconds left, const WakeReceiver& wake,
                                                             const CoachSpawn& spawn, const ProviderFactory& factory) {
  auto c = complete_coach(config, request, left, wake, spawn, factory);
  // Both alternatives are strings, so the index alone tells them apart: 0 is the answer, 1 the
  // error text.
  if (c.ok) return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(c.text));
  return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(c.text));
}

ConnectionTest test_provider_connection(const ai::ProviderConfig& config, const CoachSpawn& spawn,
                                        std::chrono::milliseconds limit, const ProviderFactory& factory) {
  auto provider = factory ? factory(config) : ai::build_provider(config);
  auto [sender, receiver] = ai::make_chat_channel(8);
  auto [cancel_sender, cancel] = make_wake();
  auto deadline = deadline_after(limit);
  ai::ChatRequest request{"Reply with a single word.", "Say 'ok'.", 256, 0.0f};
  coach_spawn(spawn, [provider, request, sender = std::move(sender), cancel, deadline, spawn]() mutable {
    // A failure the client only returns, without an error event, still reaches the user with
    // its own text: it closes the stream as an end that carries the text. A provider that
    // never answers is "no response", not "timeout".
    ai::ChatSender last = sender;
    stream_chat_until(provider, request, std::move(sender), cancel, deadline, spawn, nullptr,
                      [&last](const std::optional<std::string>& result) {
                        if (result && *result != "timeout") last.send({ai::ChatEvent::Kind::Done, *result});
                      });
  });
  bool got_text = false;
  ConnectionTest out;
  for (;;) {
    bool timed_out = false;
    auto event = receiver.recv_until(deadline, timed_out);
    // Once a piece has arrived, running out of time still counts as success: one piece and then
    // silence until the limit gives "ok". An error event fails the test even after text.
    if (timed_out || !event || event->kind == ai::ChatEvent::Kind::Done) {
      if (got_text) {
        out = {true, "ok"};
      } else if (event && !event->text.empty()) {
        out = {false, event->text};
      } else {
        out = {false, "no response"};
      }
      break;
    }
    if (event->kind == ai::ChatEvent::Kind::Error) {
      out = {false, std::move(event->text)};
      break;
    }
    got_text = true;
  }
  cancel_sender.fire();
  receiver.close();
  return out;
}

}  // namespace parlova
