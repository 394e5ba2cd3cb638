#pragma once
// Meeting summaries: the recording's transcript in the caller's template, streamed from the
// chosen provider under a time limit, stored with the recording only once complete.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ai/providers/provider.h"
#include "storage/records.h"

namespace parlova {
class Db;
}

namespace parlova::ai {

inline constexpr const char* kSummarySystemText =
    "You are an expert meeting summarizer. Return only the requested summary, with no preamble or meta "
    "commentary. Write it in the language of the transcript, not the language of the app interface.";

// One line per utterance "[m:ss] SP n: text", else the stored transcription as it is.
std::string summary_transcript_text(const Recording& recording);
// {title}, {date}, {duration} and {transcript} replaced in that order.
std::string fill_summary_template(const std::string& tmpl, const Recording& recording, const std::string& transcript);
// "m:ss" up to 59:59, then "h:mm:ss".
std::string summary_duration_text(double seconds);
// The caller's limit clamped to 30 s .. 300 s; 120 s when none.
std::chrono::milliseconds summary_time_limit(std::optional<std::uint64_t> timeout_ms);

struct SummaryRequest {
  std::string recording_id;
  ProviderConfig provider;
  std::string prompt_template;
  std::optional<std::uint64_t> timeout_ms;
};

// Writes and stores the summary; returns the recording as stored afterwards. Throws
// CommandError with the text the user sees. `spawn` runs the provider call on a worker.
Recording generate_meeting_summary(Db& db, const SummaryRequest& request,
                                   std::function<void(std::function<void()>)> spawn = {});

}  // namespace parlova::ai
