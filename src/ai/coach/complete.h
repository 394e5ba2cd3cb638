#pragma once
// Whole answers from a streaming provider under a run's deadline and cancellation, the time
// limited stream the coach's runs share, and the provider connection test.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ai/providers/chat.h"
#include "ai/coach/coach.h"
#include "ai/providers/provider.h"

namespace parlova {

// Runs a task on the async run time (a detached thread when none is given).
using CoachSpawn = std::function<void(std::function<void()>)>;
void coach_spawn(const CoachSpawn& spawn, std::function<void()> task);

using SteadyTime = std::chrono::steady_clock::time_point;
// now + d, saturating: a duration too large to add never expires.
SteadyTime deadline_after(std::chrono::milliseconds d);
// Time left until `deadline`, zero once it has passed.
std::chrono::milliseconds time_left(SteadyTime deadline);

// Calls `stream_chat` on a worker and waits until it returns or `deadline` passes. The stream
// is told to stop when `stop` completes or the deadline passes. Gives nothing on success,
// the client's error text, or "timeout" when the deadline came first. With `end_to`, the
// end is also sent there (Done, or Error with the text) before a timed-out stream is stopped,
// so the stream's own "cancelled" can never come first.
std::optional<std::string> stream_chat_until(std::shared_ptr<const ai::ChatProvider> provider, ai::ChatRequest request,
                                             ai::ChatSender events, const WakeReceiver& stop, SteadyTime deadline,
                                             const CoachSpawn& spawn, ai::ChatSender* end_to = nullptr,
                                             const std::function<void(const std::optional<std::string>&)>& before_end = {});

// Builds the provider for a configuration; a seam so tests and the benchmark can count calls.
using ProviderFactory = std::function<std::shared_ptr<const ai::ChatProvider>(const ai::ProviderConfig&)>;
ProviderFactory default_provider_factory();

// The trimmed whole reply, or "timeout" (no time left, or the limit passed while streaming),
// "cancelled" (the wake signal completed), "empty response", or the provider's own text.
std::variant<std::string, std::string> complete_coach_prompt(const ai::ProviderConfig& config,
                                                             const ai::ChatRequest& request,
                                                             std::chrono::milliseconds time_left,
                                                             const WakeReceiver& wake, const CoachSpawn& spawn,
                                                             const ProviderFactory& factory = {});
// The same as a plain value: `ok` with the text, or the error text.
struct CoachCompletion {
  bool ok = false;
  std::string text;
};
CoachCompletion complete_coach(const ai::ProviderConfig& config, const ai::ChatRequest& request,
                               std::chrono::milliseconds time_left, const WakeReceiver& wake, const CoachSpawn& spawn,
                               const ProviderFactory& factory = {});

// Asks the provider for one word: "ok" when any text came back; otherwise the client's error
// event text or "no response" (also after `limit`, 10 seconds in the product).
struct ConnectionTest {
  bool ok = false;
  std::string text;  // "ok", or the reason
};
ConnectionTest test_provider_connection(const ai::ProviderConfig& config, const CoachSpawn& spawn,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10),
                                        const ProviderFactory& factory = {});

}  // namespace parlova
