#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace parlova {

// One stretch of a transcript with its speaker and times in seconds.
struct Utterance {
  std::optional<std::uint32_t> speaker{};
  double start = 0;
  double end = 0;
  std::string text;
  bool operator==(const Utterance&) const = default;
};

// A meeting summary as a language model wrote it.
struct MeetingSummary {
  std::string content;
  std::string created_at;
  std::string provider;
  std::optional<std::string> model{};
  bool operator==(const MeetingSummary&) const = default;
};

// One recording of the library: a row of `recordings` plus its audio file.
struct Recording {
  std::string id;
  std::string title;
  std::string date;
  double duration = 0;
  std::string file_path;
  std::optional<std::string> transcription{};
  std::optional<std::vector<Utterance>> utterances{};
  std::optional<std::vector<float>> preview_peaks{};
  std::uint64_t size = 0;
  std::optional<MeetingSummary> meeting_summary{};
  std::optional<std::string> folder_id{};
  bool operator==(const Recording&) const = default;
};

// A recording whose audio is complete in the recordings folder but which has no row yet,
// because its row could not be stored; the page shows it as waiting to be saved.
struct WaitingRecording {
  std::string id;
  std::optional<std::string> title{};  // what its stop named it, when known
  bool no_space = false;               // the disk (or the database) is full
  bool operator==(const WaitingRecording&) const = default;
};

// The rule for a recording's title, whatever gives it (a stop, a rename, the copy a stop left
// beside the audio): it holds no control character, which would hide in the list or end a line
// where the title is written out.
bool is_allowed_recording_title(std::string_view title);

// A 32-bit float as a JSON number that prints in the float's own shortest form
// (0.1f prints as 0.1, not as the double nearest to it).
Json float_json(float value);
Json float_list_json(const std::vector<float>& values);
std::vector<float> read_float_list(const Json& v);

Json to_json(const Utterance& u);
Json to_json(const MeetingSummary& s);
Json to_json(const Recording& r);
Json to_json(const std::vector<Utterance>& list);
Json to_json(const WaitingRecording& w);

template <>
struct JsonReader<Utterance> {
  static Utterance read(const Json& v);
};
template <>
struct JsonReader<MeetingSummary> {
  static MeetingSummary read(const Json& v);
};
template <>
struct JsonReader<Recording> {
  static Recording read(const Json& v);
};

// Whether a stored JSON column holds exactly what this program writes there, so it can go
// into an answer as it stands: a list of utterance objects, a list of finite numbers, one
// summary object, each with known keys only and no key twice. False means the text has to
// be read the slow way (it may still read, in another form, or be unreadable). The text must
// be valid UTF-8 (callers check the column first).
bool is_plain_utterances_json(std::string_view text);
bool is_plain_peaks_json(std::string_view text);
bool is_plain_summary_json(std::string_view text);

// An id that can stand as one file name in the recordings folder: not empty, no "/", no
// NUL, not "." or "..". Legacy ids need not be UUIDs.
bool is_plain_name_component(std::string_view id);

}  // namespace parlova
