#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlova {

// Objects keep their keys in insertion order: records are written in field order.
using Json = nlohmann::ordered_json;

// Compact JSON text. Floats use the shortest form that reads back to the same value;
// values that are not finite become null.
std::string to_json_text(const Json& value);

// The pieces of to_json_text, for writers that assemble JSON text themselves: a string
// with its escapes, and a double in the same shortest form (null when not finite).
void append_json_string(std::string& out, std::string_view s);
void append_json_double(std::string& out, double d);

// Pretty-printed with two spaces, same number rules.
std::string to_json_pretty(const Json& value);

// Arrays and objects nested deeper than this are refused by parse_json: every value read
// from outside stays shallow enough for the recursive copies and comparisons of the JSON
// library.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses a whole JSON text; throws JsonReadError with the parser's message, or when it
// nests deeper than kMaxJsonDepth.
Json parse_json(std::string_view text);

// A value that does not have the shape a reader expects.
struct JsonReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Like parse_json, but a key that occurs twice in one object makes the text unreadable
// ("duplicate field `<key>`"): the parser alone would keep the last one without a word.
// For text read from disk or from a peer. Throws JsonReadError.
Json parse_json_strict(std::string_view text);
// The object a peer's line or event holds, read as parse_json_strict does; nothing when the
// text does not read that way or holds another kind of value.
std::optional<Json> parse_json_object(std::string_view text);
// Like parse_json, and adds to `repeated` every key that occurs twice in some object of the
// text, for readers that refuse a repeated key only where they read it. Throws JsonReadError.
Json parse_json_noting_repeats(std::string_view text, std::set<std::string>& repeated);

// A key met a second time in one object: the object, as a JSON pointer from the outermost
// value ("" for that value itself, "/providerCfg" for the object under that key, "/list/0"
// for the first element of an array), and the key.
struct RepeatedKey {
  std::string object;
  std::string key;
  bool operator==(const RepeatedKey&) const = default;
};

// The keys a text held twice in one object, each with the object it was met in. Every object
// and array on the way to a repeat is kept once, as its step from the one around it, so what
// this holds grows with the text, never with the number of repeats times the length of
// their paths (a body may repeat one key thousands of times under a long one).
class RepeatedKeys {
 public:
  bool empty() const { return notes_.empty(); }
  // Whether the outermost value is an object that held `key` twice.
  bool at_top(std::string_view key) const;
  // Every repeat in text order, its object spelled out as a JSON pointer. That costs what
  // the paths cost: for tests and logs, not for readers.
  std::vector<RepeatedKey> list() const;

 private:
  friend class JsonRepeats;
  friend class RepeatedKeysWriter;
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  struct Place {
    std::uint32_t parent;
    std::uint32_t first = kNone;  // the first repeat met in this object, in `notes_`
  };
  struct Note {
    std::uint32_t place;
    std::string key;
  };
  std::vector<Place> places_;  // [0] is the outermost value, once anything is noted
  std::unordered_map<std::string, std::uint32_t> steps_;  // parent's index (4 bytes) + step
  std::vector<Note> notes_;
};

// Like parse_json (the last of a repeated key is the one kept), and notes every repeat with
// the object it was met in, so that a reader can refuse one exactly where it reads it. It
// reads as fast as parse_json: the command bridge reads every request body, audio blocks
// among them, this way. Throws JsonReadError.
Json parse_json_noting_repeats(std::string_view text, RepeatedKeys& repeated);
// `key` as one step of a JSON pointer ("~" and "/" escaped).
std::string json_pointer_step(std::string_view key);

// Whether the reader of `T` refuses a field met twice in its object, as the readers of named
// records do ("duplicate field `<key>`"). The parsed value no longer shows the repeat, so
// whoever parsed the text checks it: Invocation does for a command's arguments.
template <class T>
inline constexpr bool kRefusesRepeatedFields = false;

// The repeats a parsed text held at and under one of its values, for the reader of a record
// that holds records of its own (a provider configuration inside "input"): it refuses a field
// met twice in each object it reads as a record, as Invocation does for an argument. The
// default holds none: a value built in code or read by parse_json has nothing to refuse.
class JsonRepeats {
 public:
  JsonRepeats() = default;
  // The repeats at and under the outermost value of their text; `all` must outlive this
  // and what is taken from it.
  explicit JsonRepeats(const RepeatedKeys& all) : all_(all.empty() ? nullptr : &all) {}
  // The repeats under the member `key` of the object here, or under the element `index` of
  // the array here: the caller knows which the value is, so the step names one value.
  JsonRepeats member(std::string_view key) const;
  JsonRepeats element(std::size_t index) const;
  // Throws JsonReadError "duplicate field `<key>`" for the first key the object here held twice.
  void refuse() const;

 private:
  JsonRepeats(const RepeatedKeys* all, std::uint32_t place) : all_(all), place_(place) {}
  JsonRepeats step(const std::string& step) const;

  const RepeatedKeys* all_ = nullptr;
  std::uint32_t place_ = 0;
};

// The member `key` of an object, or nullptr when it is absent or null (both mean "not
// given" to the peers' readers), or when `value` is not an object.
const Json* json_member(const Json& value, const char* key);
// The member `key` when it is a string; nothing when it is absent, null or of another type.
std::optional<std::string> json_text_member(const Json& value, const char* key);

// "integer `5`", "string \"x\"", "null", "map", ...: names the value a reader found.
std::string describe_json(const Json& value);
// "invalid type: <found>, expected <expected>"
[[noreturn]] void throw_invalid_type(const Json& found, std::string_view expected);
// `value` itself when it is an object (an array), else throw_invalid_type naming `expected`.
const Json& json_object_or_throw(const Json& value, std::string_view expected);
const Json& json_array_or_throw(const Json& value);

// Readers for argument and record values. Each throws JsonReadError naming what it found.
template <class T>
struct JsonReader;
// Whether the reader of `T` takes the repeats under its value (a second `read`).
template <class T>
concept ReadsRepeats = requires(const Json& v, const JsonRepeats& r) { JsonReader<T>::read(v, r); };

template <>
struct JsonReader<std::string> {
  static std::string read(const Json& v);
};
template <>
struct JsonReader<bool> {
  static bool read(const Json& v);
};
template <>
struct JsonReader<std::int64_t> {
  static std::int64_t read(const Json& v);
};
template <>
struct JsonReader<std::uint64_t> {
  static std::uint64_t read(const Json& v);
};
template <>
struct JsonReader<std::uint32_t> {
  static std::uint32_t read(const Json& v);
};
template <>
struct JsonReader<std::int32_t> {
  static std::int32_t read(const Json& v);
};
template <>
struct JsonReader<double> {
  static double read(const Json& v);
};
template <>
struct JsonReader<Json> {
  static Json read(const Json& v) { return v; }
};
template <>
struct JsonReader<std::vector<std::uint8_t>> {
  static std::vector<std::uint8_t> read(const Json& v);
};
template <class T>
struct JsonReader<std::vector<T>> {
  static std::vector<T> read(const Json& v) {
    if (!v.is_array()) throw_invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(JsonReader<T>::read(item));
    return out;
  }
};
template <class T>
struct JsonReader<std::optional<T>> {
  static std::optional<T> read(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return JsonReader<T>::read(v);
  }
};

template <class T>
T read_json(const Json& v) {
  return JsonReader<T>::read(v);
}

// Reads a record that arrives as an object with named fields (matched exactly) or as an
// array of exactly its fields in order; other keys of an object are ignored.
class RecordReader {
 public:
  RecordReader(const Json& v, const char* name, std::size_t fields) : v_(v) {
    if (v.is_array()) {
      if (v.size() != fields) {
        throw JsonReadError("invalid length " + std::to_string(v.size()) + ", expected struct " + name + " with " +
                            std::to_string(fields) + " elements");
      }
    } else if (!v.is_object()) {
      throw_invalid_type(v, std::string("struct ") + name);
    }
  }

  template <class T>
  T required(std::size_t index, const char* key) const {
    const Json* f = find(index, key);
    if (!f) throw JsonReadError(std::string("missing field `") + key + "`");
    return read_json<T>(*f);
  }

  // Missing and null both mean absent.
  template <class T>
  std::optional<T> optional(std::size_t index, const char* key) const {
    const Json* f = find(index, key);
    if (!f || f->is_null()) return std::nullopt;
    return read_json<T>(*f);
  }

 protected:
  const Json* find(std::size_t index, const char* key) const {
    if (v_.is_array()) return &v_[index];
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }

 private:
  const Json& v_;
};

}  // namespace parlova
