#include "storage/records.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

namespace parlova {

Json float_json(float value) {
  if (!std::isfinite(value)) return Json(static_cast<double>(value));
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  *res.ptr = '\0';
  // The float's shortest digits read back as a double print as those same digits.
  return Json(std::strtod(buf, nullptr));
}

Json float_list_json(const std::vector<float>& values) {
  Json out = Json::array();
  for (float f : values) out.push_back(float_json(f));
  return out;
}

std::vector<float> read_float_list(const Json& v) {
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  std::vector<float> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_number()) throw_invalid_type(item, "f32");
    out.push_back(static_cast<float>(item.get<double>()));
  }
  return out;
}

Json to_json(const Utterance& u) {
  Json j = Json::object();
  if (u.speaker) j["speaker"] = *u.speaker;
  j["start"] = u.start;
  j["end"] = u.end;
  j["text"] = u.text;
  return j;
}

Json to_json(const std::vector<Utterance>& list) {
  Json out = Json::array();
  for (const auto& u : list) out.push_back(to_json(u));
  return out;
}

Json to_json(const MeetingSummary& s) {
  Json j = Json::object();
  j["content"] = s.content;
  j["createdAt"] = s.created_at;
  j["provider"] = s.provider;
  if (s.model) j["model"] = *s.model;
  return j;
}

Json to_json(const Recording& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["date"] = r.date;
  j["duration"] = r.duration;
  j["filePath"] = r.file_path;
  j["transcription"] = r.transcription ? Json(*r.transcription) : Json(nullptr);
  if (r.utterances) j["utterances"] = to_json(*r.utterances);
  if (r.preview_peaks) j["previewPeaks"] = float_list_json(*r.preview_peaks);
  j["size"] = r.size;
  if (r.meeting_summary) j["meetingSummary"] = to_json(*r.meeting_summary);
  if (r.folder_id) j["folderId"] = *r.folder_id;
  return j;
}

namespace {

class RecordView : public RecordReader {
 public:
  using RecordReader::RecordReader;
  std::optional<std::vector<float>> optional_floats(std::size_t index, const char* key) const {
    const Json* f = find(index, key);
    if (!f || f->is_null()) return std::nullopt;
    return read_float_list(*f);
  }
};

}  // namespace

Utterance JsonReader<Utterance>::read(const Json& v) {
  RecordView r(v, "Utterance", 4);
  Utterance u;
  u.speaker = r.optional<std::uint32_t>(0, "speaker");
  u.start = r.required<double>(1, "start");
  u.end = r.required<double>(2, "end");
  u.text = r.required<std::string>(3, "text");
  return u;
}

MeetingSummary JsonReader<MeetingSummary>::read(const Json& v) {
  RecordView r(v, "MeetingSummary", 4);
  MeetingSummary s;
  s.content = r.required<std::string>(0, "content");
  s.created_at = r.required<std::string>(1, "createdAt");
  s.provider = r.required<std::string>(2, "provider");
  s.model = r.optional<std::string>(3, "model");
  return s;
}

Recording JsonReader<Recording>::read(const Json& v) {
  RecordView r(v, "Recording", 11);
  Recording rec;
  rec.id = r.required<std::string>(0, "id");
  rec.title = r.required<std::string>(1, "title");
  rec.date = r.required<std::string>(2, "date");
  rec.duration = r.required<double>(3, "duration");
  rec.file_path = r.required<std::string>(4, "filePath");
  rec.transcription = r.optional<std::string>(5, "transcription");
  rec.utterances = r.optional<std::vector<Utterance>>(6, "utterances");
  rec.preview_peaks = r.optional_floats(7, "previewPeaks");
  rec.size = r.required<std::uint64_t>(8, "size");
  rec.meeting_summary = r.optional<MeetingSummary>(9, "meetingSummary");
  rec.folder_id = r.optional<std::string>(10, "folderId");
  return rec;
}

Json parse_json_strict(std::string_view text) {
  // One set of keys per object being read; the parser reports keys in text order.
  std::vector<std::set<std::string>> open;
  auto watch = [&open](int, nlohmann::json::parse_event_t event, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      open.emplace_back();
    } else if (event == E::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == E::key && !open.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!open.back().insert(key).second) throw JsonReadError("duplicate field `" + key + "`");
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    throw JsonReadError(e.what());
  }
}

}  // namespace parlova
