/*
 * Turns a stored recording into a prompt, runs one chat with the chosen provider and saves the
 * answer with the recording. The utterances become time-stamped lines, the template's placeholders
 * are filled from them and from the recording, and the reply is trimmed and checked before
 * anything is written. Each failure on the way throws, so a recording keeps what it had until a
 * complete, non-empty summary exists.
 */
#include "ai/writing/summary.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "storage/database.h"
#include "storage/recordings_table.h"
#include "errors.h"
#include "util/text_util.h"
#include "util/time_text.h"

namespace parlova::ai {

namespace {

// Makes a duration fit for integer arithmetic: NaN, zero and negative values give 0, and fractions
// are cut, so 75.9 becomes 75.
std::uint64_t whole_seconds(double s) {
  if (std::isnan(s) || s <= 0) return 0;
  // As a double this literal rounds up to 2^64, so each value that would not fit is caught here;
  // converting it in the cast below would be undefined behaviour.
  if (s >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(s));
}

std::string two_digits(std::uint64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again and the loop ends.
void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) s.replace(pos, from.size(), to);
}

}  // namespace

std::string summary_transcript_text(const Recording& recording) {
  if (recording.utterances && !recording.utterances->empty()) {
    std::string out;
    for (const auto& u : *recording.utterances) {
      if (!out.empty()) out += '\n';
      // Minutes do not roll over into hours here, unlike in the duration text: an utterance at
      // 3725.4 s is marked [62:05].
      auto start = whole_seconds(u.start);
      out += "[" + std::to_string(start / 60) + ":" + two_digits(start % 60) + "] ";
      out += u.speaker ? "SP " + std::to_string(*u.speaker) : std::string("SP ?");
      out += ": ";
      out += trim_unicode_whitespace(lossy_utf8(u.text));
    }
    return out;
  }
  return recording.transcription.value_or("");
}

std::string summary_duration_text(double seconds) {
  auto s = whole_seconds(seconds);
  if (s <= 3599) return std::to_string(s / 60) + ":" + two_digits(s % 60);
  // For 3725 s this gives 1 hour, 3725 / 60 % 60 = 2 minutes and 5 seconds, written "1:02:05".
  return std::to_string(s / 3600) + ":" + two_digits(s / 60 % 60) + ":" + two_digits(s % 60);
}

std::string fill_summary_template(const std::string& tmpl, const Recording& recording, const std::string& transcript) {
  std::string out = tmpl;
  replace_all(out, "{title}", recording.title);
  replace_all(out, "{date}", recording.date);
  replace_all(out, "{duration}", summary_duration_text(recording.duration));
  // The transcript goes in last, so a spoken or typed "{title}" inside it stays as it is.
  replace_all(out, "{transcript}", transcript);
  return out;
}

std::chrono::milliseconds summary_time_limit(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(120000);
  // A limit of 5000 ms is raised to 30000 and one of 600000 is cut to 300000.
  auto v = std::clamp<std::uint64_t>(*timeout_ms, 30000, 300000);
  return std::chrono::milliseconds(v);
}

Recording generate_meeting_summary(Db& db, const SummaryRequest& request,
                                   std::function<void(std::function<void()>)> spawn) {
  auto recording = get_recording_by_id(db, request.recording_id);
  if (!recording) fail("Recording not found");
  std::string transcript = summary_transcript_text(*recording);
  // Checked before the provider is built, so a recording of nothing but white space costs no
  // request.
  if (trim_unicode_whitespace(lossy_utf8(transcript)).empty()) fail("No transcript is available for this recording");

  // The summary records the model the user asked for, exactly as typed; a blank one is no
  // choice at all, so the client falls back to its kind's default (never sending the blank
  // text) and nothing is recorded. The cloud's service picks its own model whatever is asked,
  // so its summary names that one.
  ProviderConfig config = request.provider;
  if (config.model && trim_unicode_whitespace(lossy_utf8(*config.model)).empty()) config.model.reset();
  std::optional<std::string> model = config.model;
  if (config.kind == ProviderKind::ParlovaCloud) model = kCloudModel;
  auto provider = build_provider(config);

  ChatRequest chat{kSummarySystemText, fill_summary_template(request.prompt_template, *recording, transcript), 2200, 0.2f};
  ChatRun run;
  run.channel_slots = 32;
  run.limit = summary_time_limit(request.timeout_ms);
  run.spawn = std::move(spawn);
  auto outcome = run_chat(std::move(provider), std::move(chat), run);
  if (!outcome.ok) fail(outcome.error == "timeout" ? "The AI provider took too long to answer" : outcome.error);

  std::string content(trim_unicode_whitespace(lossy_utf8(outcome.text)));
  if (content.empty()) fail("The AI provider returned an empty summary");

  MeetingSummary summary{content, now_rfc3339(), std::string(provider_kind_wire_name(request.provider.kind)), model};
  store_meeting_summary(db, request.recording_id, summary);
  // Read again so that the caller gets the row as the database now holds it; the recording may
  // also have gone while the provider was answering.
  auto stored = get_recording_by_id(db, request.recording_id);
  if (!stored) fail("Recording not found");
  return *stored;
}

}  // namespace parlova::ai
