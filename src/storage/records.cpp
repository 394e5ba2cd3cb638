/*
 * Converts the library's records to JSON values and back, and decides whether the JSON text of a
 * stored column may be copied into an answer unread. The to_json overloads build objects field by
 * field, and the JsonReader specialisations read the same keys back through RecordView. The shape
 * checks try two walks over the text: WrittenForm compares bytes with the exact compact form, and
 * PlainShape, driven by the JSON parser, also takes other spacing and key order. Keys, field types
 * and optional fields are spelled out in the writers, the readers and both walks, so a change to
 * one has to be carried to the others.
 */
#include "storage/records.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/text_util.h"

namespace parlova {

Json float_json(float value) {
  // A NaN or infinity has no digits to carry over, so it is widened as it is and skips the text
  // step.
  if (!std::isfinite(value)) return Json(static_cast<double>(value));
  char buf[32];
  // Shortest digits that give the same float back: 0.1f yields "0.1", where a plain widening would
  // print 0.10000000149011612. They fit well within 32 bytes, which leaves room for the terminator
  // that to_chars does not write and strtod needs.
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
  // One bad element refuses the whole list; a null inside it counts as bad, since null is not a
  // number. Integers are accepted and converted.
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  std::vector<float> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_number()) throw_invalid_type(item, "f32");
    out.push_back(static_cast<float>(item.get<double>()));
  }
  return out;
}

// WrittenForm expects this very key order, speaker first when there is one. Another order here
// would still be accepted by PlainShape, but each column would then take the slower walk; a new
// key would be refused by both.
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
  // The key is written even without a transcription, with null as its value, while the other
  // optional fields are left out when absent.
  j["transcription"] = r.transcription ? Json(*r.transcription) : Json(nullptr);
  if (r.utterances) j["utterances"] = to_json(*r.utterances);
  if (r.preview_peaks) j["previewPeaks"] = float_list_json(*r.preview_peaks);
  j["size"] = r.size;
  if (r.meeting_summary) j["meetingSummary"] = to_json(*r.meeting_summary);
  if (r.folder_id) j["folderId"] = *r.folder_id;
  return j;
}

bool is_allowed_recording_title(std::string_view title) { return !holds_control_character(title); }

Json to_json(const WaitingRecording& w) {
  Json j = Json::object();
  j["id"] = w.id;
  // As with a recording's transcription, an unknown title is written as null and the key stays.
  j["title"] = w.title ? Json(*w.title) : Json(nullptr);
  j["noSpace"] = w.no_space;
  return j;
}

namespace {

class RecordView : public RecordReader {
 public:
  using RecordReader::RecordReader;
  // A missing key and an explicit null both give no list. A value that is there but is not a list
  // of numbers is an error from read_float_list, not an absence.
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
  // The 32-bit range here is the one both shape checks apply to a speaker, so a larger number
  // cannot pass them as plain.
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
  // The count matches the indexes 0 to 10 below, which follow the key order of to_json. A new
  // field needs its own index and a higher count.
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

namespace {

// Walks a column's JSON text without building it, accepting only the form this program
// writes: that form can go into an answer untouched. Any surprise stops the walk.
class PlainShape : public nlohmann::json_sax<Json> {
 public:
  enum class Kind { Utterances, Peaks, Summary };
  explicit PlainShape(Kind kind) : kind_(kind) {}

  bool null() override { return field_value(Type::Null); }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return field_value(Type::Number); }
  bool number_unsigned(number_unsigned_t v) override {
    // Keeps apart numbers that fit a speaker: 4294967295 is Unsigned32, while 4294967296 is a
    // Number, still good as a start or end time but refused as a speaker.
    return field_value(v <= 0xFFFFFFFFull ? Type::Unsigned32 : Type::Number);
  }
  bool number_float(number_float_t v, const string_t&) override {
    return std::isfinite(v) && field_value(Type::Number);
  }
  bool string(string_t&) override { return field_value(Type::String); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // A summary is the outermost value, an utterance sits directly inside the outer array, and a
    // peak list holds no objects. An object at another depth ends the walk.
    const bool record_at = kind_ == Kind::Summary ? depth_ == 0 : (kind_ == Kind::Utterances && depth_ == 1);
    if (!record_at) return false;
    ++depth_;
    // Starts afresh for each record, so that the second utterance may use the same keys as the
    // first.
    seen_ = 0;
    return true;
  }
  bool key(string_t& k) override {
    field_ = field_index(k);
    // Refuses an unknown key, or one whose bit is already set in this object.
    if (field_ < 0 || (seen_ & (1u << field_))) return false;
    seen_ |= 1u << field_;
    return true;
  }
  bool end_object() override {
    --depth_;
    const unsigned required = 0b1110u;  // every field but the optional first (speaker) or last (model)
    // Bits follow field_index. An utterance with start, end and text has 0b1110, and a speaker
    // adds bit 0; one with just start and end has 0b0110 and is refused. For a summary, content,
    // createdAt and provider make 0b0111.
    return kind_ == Kind::Summary ? (seen_ & 0b0111u) == 0b0111u : (seen_ & required) == required;
  }
  bool start_array(std::size_t) override {
    // One array is allowed, the outermost, so a nested list is refused.
    if (depth_ != 0 || kind_ == Kind::Summary) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Type { Null, Number, Unsigned32, String };

  int field_index(const std::string& k) const {
    // Positions matter: each is the bit number in seen_ and the case number in field_value, so
    // reordering these names means changing the masks and the cases too.
    static const char* const utterance[] = {"speaker", "start", "end", "text"};
    static const char* const summary[] = {"content", "createdAt", "provider", "model"};
    const auto& names = kind_ == Kind::Summary ? summary : utterance;
    for (int i = 0; i < 4; ++i) {
      if (k == names[i]) return i;
    }
    return -1;
  }

  // A scalar: an element of the peak list, or the value of the field just named.
  bool field_value(Type t) {
    if (kind_ == Kind::Peaks) return depth_ == 1 && (t == Type::Number || t == Type::Unsigned32);
    const int record_depth = kind_ == Kind::Summary ? 1 : 2;
    if (depth_ != record_depth || field_ < 0) return false;
    const int f = field_;
    // The name set by key() is used up by its value.
    field_ = -1;
    // Null passes for the model here and for the speaker below, the two fields the readers treat
    // as optional.
    if (kind_ == Kind::Summary) return t == Type::String || (f == 3 && t == Type::Null);
    switch (f) {
      case 0: return t == Type::Unsigned32 || t == Type::Null;
      case 1:
      case 2: return t == Type::Number || t == Type::Unsigned32;
      default: return t == Type::String;
    }
  }

  Kind kind_;
  // Number of arrays and objects now open.
  int depth_ = 0;
  int field_ = -1;
  unsigned seen_ = 0;
};

// Recognises exactly the compact text that float_list_json and to_json write, key order
// and all, at the speed of one pass over the bytes; anything else goes to the full reader.
// Strings are checked for JSON's escapes only: the column was already found to be UTF-8.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // After a comma another number has to follow, so "[1,]" fails, and done() refuses anything after
  // the closing bracket.
  bool peaks() {
    if (!lit("[")) return false;
    if (lit("]")) return done();
    do {
      if (!number()) return false;
    } while (lit(","));
    return lit("]") && done();
  }

  bool utterances() {
    if (!lit("[")) return false;
    if (lit("]")) return done();
    do {
      if (!lit("{")) return false;
      // The comma belongs to the speaker because a start must follow it; without a speaker the
      // object opens directly with the start.
      if (lit("\"speaker\":") && !(unsigned_32() && lit(","))) return false;
      if (!(lit("\"start\":") && number() && lit(",\"end\":") && number() && lit(",\"text\":") && string() &&
            lit("}"))) {
        return false;
      }
    } while (lit(","));
    return lit("]") && done();
  }

  bool summary() {
    if (!(lit("{\"content\":") && string() && lit(",\"createdAt\":") && string() && lit(",\"provider\":") &&
          string())) {
      return false;
    }
    if (lit(",\"model\":") && !string()) return false;
    return lit("}") && done();
  }

 private:
  bool done() const { return p_ == end_; }
  bool lit(std::string_view s) {
    // Moves on only when the whole literal matches, which lets callers try an optional part and go
    // on from the same place. The length is compared first so that the view stays inside the text.
    if (static_cast<std::size_t>(end_ - p_) < s.size() || std::string_view(p_, s.size()) != s) return false;
    p_ += s.size();
    return true;
  }
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }
  // JSON's number grammar.
  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    // A leading zero stands alone: in "01" just the 0 is taken, and the caller then fails on the
    // 1.
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      // An exponent may overflow to infinity, which the readers refuse: leave it to them.
      return false;
    }
    return true;
  }
  bool unsigned_32() {
    const char* start = p_;
    // At most ten digits keep the sum below far inside 64 bits, so the range test sees the true
    // value. "0" passes and "07" does not.
    if (!digits() || (*start == '0' && p_ - start > 1) || p_ - start > 10) return false;
    std::uint64_t v = 0;
    for (const char* q = start; q < p_; ++q) v = v * 10 + static_cast<unsigned>(*q - '0');
    return v <= 0xFFFFFFFFull;
  }
  bool string() {
    if (!lit("\"")) return false;
    while (p_ < end_) {
      // Skips a run of ordinary bytes in one go; the byte it stops at is then judged on its own.
      p_ += json_plain_run_end(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
      if (p_ >= end_) break;
      const unsigned char c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (p_ >= end_) return false;
      const char e = *p_++;
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ >= end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  const char* p_;
  const char* end_;
};

bool has_plain_shape(std::string_view text, PlainShape::Kind kind) {
  // A refusal here is not final: "[0.5, 1]" fails at the space, then passes the parser's walk
  // below, which starts again from the first byte.
  WrittenForm written(text);
  switch (kind) {
    case PlainShape::Kind::Utterances:
      if (written.utterances()) return true;
      break;
    case PlainShape::Kind::Peaks:
      if (written.peaks()) return true;
      break;
    case PlainShape::Kind::Summary:
      if (written.summary()) return true;
      break;
  }
  PlainShape shape(kind);
  try {
    // The last argument makes the parser refuse text after the value. PlainShape returns false on
    // a syntax error, which comes back as a plain false.
    return Json::sax_parse(text.begin(), text.end(), &shape, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

bool is_plain_utterances_json(std::string_view text) { return has_plain_shape(text, PlainShape::Kind::Utterances); }
bool is_plain_peaks_json(std::string_view text) { return has_plain_shape(text, PlainShape::Kind::Peaks); }
bool is_plain_summary_json(std::string_view text) { return has_plain_shape(text, PlainShape::Kind::Summary); }

bool is_plain_name_component(std::string_view id) {
  // Just the exact names "." and ".." are refused, as they mean the folder itself and its parent;
  // "..a" is an ordinary name. A NUL would cut the name short wherever it is passed as a C string.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace parlova
