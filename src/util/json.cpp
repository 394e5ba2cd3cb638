/*
 * Turns JSON values into text and text into values, and gives typed readers whose errors name the
 * value they met. Each parsing function ends in parse_with: a depth scan of the raw text, then the
 * library's event parser driving ValueBuilder, which assembles the value and treats a repeated key
 * as its caller asked. When repeats are noted with their place, the builder fills a RepeatedKeys
 * through RepeatedKeysWriter, and JsonRepeats later follows the same steps down beside a reader.
 * Those two sides build the lookup key separately, so their layouts must stay equal byte for byte.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

#include "util/text_util.h"

namespace parlova {
namespace {

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Runs that need no escape go in whole: long transcripts are mostly such runs.
  std::size_t run = 0;
  // Each round stops at a byte that needs an escape, copies the plain bytes before it, then the
  // escape. For a"b it stops at 1, copies a, writes the escaped quote and sets run to 2; the b
  // goes out after the loop.
  for (std::size_t i = json_plain_run_end(s, 0); i < s.size(); i = json_plain_run_end(s, i + 1)) {
    // Unsigned, so that c >> 4 stays within the 16 hex digits for any byte value.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char* hex = "0123456789abcdef";
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
  }
  // The tail after the last escape, or the whole string when nothing needed one.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back to the same double. That
  // is far shorter than 64 characters, so the error code is not examined. 1e+20 already shows an
  // exponent and is left without ".0".
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  out.append(text);
  // Keep a float recognisable as one: 5.0 stays "5.0" rather than "5".
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

// A negative indent means compact text and writes nothing; otherwise indent 2 at depth 3 starts a
// line with six spaces.
void newline(std::string& out, int indent, std::size_t depth) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * depth, ' ');
}

void write_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: write_double(out, v.get<double>()); break;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    // Null lands here, and so does any kind that JSON text cannot express, such as binary.
    default: out += "null"; break;
  }
}

// Iterative, with an explicit stack of open containers: a value built in memory may nest
// deeper than the thread's stack could follow.
void write(std::string& out, const Json& root, int indent) {
  struct Open {
    const Json* container;
    Json::const_iterator next;
    bool first;
  };
  std::vector<Open> stack;
  // Only opens a container and leaves its children to the loop below; a scalar is written at once
  // and never reaches the stack.
  auto enter = [&](const Json& v) {
    if (v.is_array() || v.is_object()) {
      out.push_back(v.is_array() ? '[' : '{');
      stack.push_back({&v, v.cbegin(), true});
    } else {
      write_scalar(out, v);
    }
  };
  enter(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    const Json& c = *top.container;
    if (top.next == c.cend()) {
      // Copied out before pop_back, which destroys the entry that `top` refers to.
      bool empty = top.first;
      bool is_array = c.is_array();
      stack.pop_back();
      // After the pop, the stack's size is the depth of the line the container began on, so the
      // closing bracket lines up with it. An empty container stays on one line as [] or {}.
      if (!empty) newline(out, indent, stack.size());
      out.push_back(is_array ? ']' : '}');
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    newline(out, indent, stack.size());
    // The stored position moves on before the child is entered, so the loop resumes at the next
    // sibling once the child is closed.
    auto it = top.next++;
    if (c.is_object()) {
      write_string(out, it.key());
      out.push_back(':');
      if (indent >= 0) out.push_back(' ');
    }
    enter(*it);  // may grow the stack: `top` is not used after this
  }
}

// Refuses texts whose arrays and objects nest deeper than the limit before the parser
// builds anything. Strings are skipped so that brackets inside them do not count.
void check_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over whatever it is, so an escaped quote does
      // not end the string and a bracket after it still does not count.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // 128 open containers pass; the 129th throws.
      if (++depth > kMaxJsonDepth) {
        throw JsonReadError("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) { write_string(out, s); }
void append_json_double(std::string& out, double d) { write_double(out, d); }

std::string to_json_text(const Json& value) {
  std::string out;
  write(out, value, -1);
  return out;
}

std::string to_json_pretty(const Json& value) {
  std::string out;
  write(out, value, 2);
  return out;
}

// Adds to a RepeatedKeys as the reader meets the objects on the way to a repeat.
class RepeatedKeysWriter {
 public:
  static constexpr std::uint32_t kNone = RepeatedKeys::kNone;

  explicit RepeatedKeysWriter(RepeatedKeys& log) : log_(log) {}

  // The place of the outermost value.
  std::uint32_t top() {
    // The outermost value must take index 0 before below() hands out any index, since walks up the
    // places stop at 0.
    if (log_.places_.empty()) log_.places_.push_back({RepeatedKeys::kNone});
    return 0;
  }
  // The place one step below `parent`: the same one for every value met at that path.
  std::uint32_t below(std::uint32_t parent, std::string_view step) {
    // The parent's index goes in as its four raw bytes. Being of fixed width, it cannot run into
    // the step, so two different pairs never give the same key.
    std::string key(reinterpret_cast<const char*>(&parent), sizeof parent);
    key.append(step);
    // A new place gets the index it is about to occupy in `places_`, so the push must follow at
    // once whenever a step was added.
    auto [it, added] = log_.steps_.try_emplace(std::move(key), static_cast<std::uint32_t>(log_.places_.size()));
    if (added) log_.places_.push_back({parent});
    return it->second;
  }
  void note(std::uint32_t place, const std::string& key) {
    auto& first = log_.places_[place].first;
    // Set before the push, so that `first` is the index of the note about to be added; later
    // repeats in the same place leave it alone.
    if (first == RepeatedKeys::kNone) first = static_cast<std::uint32_t>(log_.notes_.size());
    log_.notes_.push_back({place, key});
  }

 private:
  RepeatedKeys& log_;
};

namespace {

// Name needs the builder's set of names and Note needs its log; both are used without a check, so
// the caller must supply the one that fits.
enum class OnRepeat { Keep, Refuse, Name, Note };

using Members = Json::object_t::Container;

// The keys of one large object by hash, as indices into its members: the members may move as
// the object grows, their indices do not.
class KeyIndex {
 public:
  // Holds the address of the container, not of its elements, so the container itself must stay
  // where it is while the index lives.
  explicit KeyIndex(const Members& members) : set_(members.size() * 2, Hash{&members}, Same{&members}) {
    for (std::size_t i = 0; i < members.size(); ++i) set_.insert(i);
  }
  std::size_t find(std::string_view key) const {
    auto it = set_.find(key);
    return it == set_.end() ? kAbsent : *it;
  }
  // The member must already be in the container, since hashing the index reads its key there.
  void add(std::size_t index) { set_.insert(index); }

  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

 private:
  // Transparent hash and equality let find() take a string_view without building a string or a
  // member. An index must hash exactly as its key does, or lookups by key would miss it.
  struct Hash {
    using is_transparent = void;
    const Members* members;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    std::size_t operator()(std::size_t i) const { return (*this)(std::string_view((*members)[i].first)); }
  };
  struct Same {
    using is_transparent = void;
    const Members* members;
    std::string_view at(std::size_t i) const { return (*members)[i].first; }
    bool operator()(std::size_t a, std::size_t b) const { return a == b || at(a) == at(b); }
    bool operator()(std::string_view a, std::size_t b) const { return a == at(b); }
    bool operator()(std::size_t a, std::string_view b) const { return at(a) == b; }
  };
  std::unordered_set<std::size_t, Hash, Same> set_;
};

// Below this many keys an object is searched key by key; from it on, by hash.
constexpr std::size_t kIndexedFrom = 16;

// Builds the value of a text from the parser's events as the library's own builder does (a
// key met again keeps its first place and takes the last value), but finds the keys of a
// large object by hash: the library's ordered objects search their keys one by one, which
// makes reading an object of n keys cost n² (a megabyte of short keys took seconds). Reading
// costs what the text's length costs. A key met again in one object is kept, refused, named
// or noted with the object it was met in, as the caller asks.
class ValueBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  ValueBuilder(Json& root, OnRepeat on_repeat, std::set<std::string>* names, RepeatedKeys* log)
      : root_(root), on_repeat_(on_repeat), names_(names) {
    if (log) log_.emplace(*log);
  }

  // Returning true tells the parser to go on; false would stop it.
  bool null() { return put(nullptr), true; }
  bool boolean(bool v) { return put(v), true; }
  bool number_integer(number_integer_t v) { return put(v), true; }
  bool number_unsigned(number_unsigned_t v) { return put(v), true; }
  bool number_float(number_float_t v, const string_t&) { return put(v), true; }
  bool string(string_t& v) { return put(std::move(v)), true; }
  bool binary(binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) {
    // put() runs before the push, so the new container is attached to the one around it and only
    // then becomes the top.
    open_.push_back({put(Json::value_t::object), true});
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back({put(Json::value_t::array), false});
    return true;
  }
  bool end_object() { return open_.pop_back(), true; }
  bool end_array() { return open_.pop_back(), true; }
  bool key(string_t& k) {
    Open& top = open_.back();
    Members& members = *top.value->get_ptr<Json::object_t*>();
    std::size_t at = KeyIndex::kAbsent;
    // At first an object is searched key by key; the push that brings it to 16 members builds the
    // index over all of them, and from then on each new key is added to it.
    if (top.index) {
      at = top.index->find(k);
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) {
          at = i;
          break;
        }
      }
    }
    if (at != KeyIndex::kAbsent) {
      // The member stays in its place and keeps its old value until the next value event
      // overwrites it.
      repeated(k);
    } else {
      members.emplace_back(std::move(k), nullptr);
      at = members.size() - 1;
      // Works from the members, as `k` has been moved from by now.
      if (top.index) top.index->add(at);
      else if (members.size() >= kIndexedFrom) top.index = std::make_unique<KeyIndex>(members);
    }
    top.member = at;
    // Growth of the members may move them, so the pointer is taken afresh for each key. After a
    // nested object it points into that object, but the next event in the outer one is a key or
    // its end, never a value.
    member_ = &members[at].second;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    // Thrown rather than reported as false, so that the parser's message reaches parse_with.
    throw e;
  }

 private:
  struct Open {
    // Stays valid while this container is open: the one around it gains no element or member until
    // this one has ended.
    Json* value;
    bool object;
    std::size_t member = 0;  // an object's member being read
    std::size_t next = 0;    // an array's elements begun so far
    std::unique_ptr<KeyIndex> index = nullptr;
    std::uint32_t place = RepeatedKeysWriter::kNone;  // in the notes, once a repeat is met in or under it
  };

  // A value begins: the whole text, the next element of an array or the member just named.
  template <class V>
  Json* put(V&& v) {
    // With nothing open this is the outermost value, written straight into the caller's result.
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Open& top = open_.back();
    if (top.object) {
      *member_ = Json(std::forward<V>(v));
      return member_;
    }
    ++top.next;
    auto& items = *top.value->get_ptr<Json::array_t*>();
    items.emplace_back(std::forward<V>(v));
    return &items.back();
  }

  void repeated(const std::string& key) {
    switch (on_repeat_) {
      case OnRepeat::Keep: break;
      // Not one of the library's exceptions, so it passes the catch in parse_with unchanged.
      case OnRepeat::Refuse: throw JsonReadError("duplicate field `" + key + "`");
      case OnRepeat::Name: names_->insert(key); break;
      case OnRepeat::Note: log_->note(place(open_.size() - 1), key); break;
    }
  }

  // The place in the notes of the container open at `depth` (0: the outermost), made once.
  std::uint32_t place(std::size_t depth) {
    Open& open = open_[depth];
    if (open.place != RepeatedKeysWriter::kNone) return open.place;
    if (depth == 0) return open.place = log_->top();
    const Open& parent = open_[depth - 1];
    const std::uint32_t above = place(depth - 1);
    if (parent.object) {
      const Members& members = *parent.value->get_ptr<const Json::object_t*>();
      return open.place = log_->below(above, json_pointer_step(members[parent.member].first));
    }
    // `next` already counts the element being read, so its index is one less.
    return open.place = log_->below(above, "/" + std::to_string(parent.next - 1));
  }

  Json& root_;
  OnRepeat on_repeat_;
  std::set<std::string>* names_;
  std::optional<RepeatedKeysWriter> log_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
};

Json parse_with(std::string_view text, OnRepeat on_repeat, std::set<std::string>* names = nullptr,
                RepeatedKeys* log = nullptr) {
  check_depth(text);
  Json out;
  ValueBuilder builder(out, on_repeat, names, log);
  try {
    // The parser also refuses anything but white space after the value, so a text holding two
    // values fails.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) throw JsonReadError("not a JSON text");
  } catch (const nlohmann::json::exception& e) {
    throw JsonReadError(e.what());
  }
  return out;
}

}  // namespace

Json parse_json(std::string_view text) { return parse_with(text, OnRepeat::Keep); }

// One pass over the key, so the tilde of an escape is not escaped again: a/b~c becomes /a~1b~0c.
std::string json_pointer_step(std::string_view key) {
  std::string out = "/";
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

Json parse_json_strict(std::string_view text) { return parse_with(text, OnRepeat::Refuse); }

std::optional<Json> parse_json_object(std::string_view text) {
  try {
    Json value = parse_json_strict(text);
    if (value.is_object()) return value;
  } catch (const JsonReadError&) {
    // not JSON, or a key twice: not an object of the peer's either
  }
  return std::nullopt;
}

Json parse_json_noting_repeats(std::string_view text, std::set<std::string>& repeated) {
  return parse_with(text, OnRepeat::Name, &repeated);
}

Json parse_json_noting_repeats(std::string_view text, RepeatedKeys& repeated) {
  // Cleared first: indices from an earlier text would mix with the new ones. A JsonRepeats taken
  // from the earlier contents must not be used afterwards.
  repeated = {};
  return parse_with(text, OnRepeat::Note, nullptr, &repeated);
}

bool RepeatedKeys::at_top(std::string_view key) const {
  if (places_.empty() || places_[0].first == kNone) return false;
  // Notes before the first one of the outermost object belong to other places, so the search can
  // start there.
  for (std::size_t i = places_[0].first; i < notes_.size(); ++i) {
    if (notes_[i].place == 0 && notes_[i].key == key) return true;
  }
  return false;
}

std::vector<RepeatedKey> RepeatedKeys::list() const {
  std::vector<std::string_view> step(places_.size());
  // Cutting off the four index bytes leaves the step itself. The views point into the keys of
  // `steps_`; place 0 has no step and stays empty.
  for (const auto& [key, place] : steps_) step[place] = std::string_view(key).substr(sizeof(std::uint32_t));
  std::vector<RepeatedKey> out;
  for (const auto& note : notes_) {
    std::vector<std::string_view> path;
    // Climbs from the object to the outermost value, which gives the steps innermost first; the
    // pointer is then joined in reverse.
    for (std::uint32_t at = note.place; at != 0; at = places_[at].parent) path.push_back(step[at]);
    std::string pointer;
    for (auto it = path.rbegin(); it != path.rend(); ++it) pointer += *it;
    out.push_back({std::move(pointer), note.key});
  }
  return out;
}

JsonRepeats JsonRepeats::step(const std::string& step) const {
  if (!all_) return {};
  // Must be laid out as RepeatedKeysWriter::below lays it out, index bytes first, or no step would
  // be found.
  std::string key(reinterpret_cast<const char*>(&place_), sizeof place_);
  key += step;
  auto it = all_->steps_.find(key);
  // Places exist only on the way to a repeat, so an unknown step means nothing was repeated at or
  // under that value. The empty result answers the same for every further step.
  if (it == all_->steps_.end()) return {};
  return JsonRepeats(all_, it->second);
}

JsonRepeats JsonRepeats::member(std::string_view key) const {
  if (!all_) return {};
  return step(json_pointer_step(key));
}

JsonRepeats JsonRepeats::element(std::size_t index) const {
  if (!all_) return {};
  return step("/" + std::to_string(index));
}

void JsonRepeats::refuse() const {
  // With a log present, `place_` is a valid index: the public constructor drops an empty log, and
  // a log with any note has place 0.
  if (!all_) return;
  const auto first = all_->places_[place_].first;
  // Looks at this object's own keys alone; a repeat in a nested object is refused only when the
  // reader steps down to it.
  if (first != RepeatedKeys::kNone) throw JsonReadError("duplicate field `" + all_->notes_[first].key + "`");
}

const Json* json_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> json_text_member(const Json& value, const char* key) {
  const Json* m = json_member(value, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      std::string s;
      write_double(s, v.get<double>());
      return "floating point `" + s + "`";
    }
    case Json::value_t::string: {
      std::string s;
      write_string(s, v.get_ref<const std::string&>());
      return "string " + s;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void throw_invalid_type(const Json& found, std::string_view expected) {
  throw JsonReadError("invalid type: " + describe_json(found) + ", expected " + std::string(expected));
}

const Json& json_object_or_throw(const Json& value, std::string_view expected) {
  if (!value.is_object()) throw_invalid_type(value, expected);
  return value;
}

const Json& json_array_or_throw(const Json& value) {
  if (!value.is_array()) throw_invalid_type(value, "a sequence");
  return value;
}

namespace {
// For a value of the right type but out of range; throw_invalid_type is for the wrong type.
[[noreturn]] void throw_invalid_value(const Json& found, std::string_view expected) {
  throw JsonReadError("invalid value: " + describe_json(found) + ", expected " + std::string(expected));
}

template <class Int>
Int read_integer(const Json& v, std::string_view name) {
  // Unsigned is asked first because the library's is_number_integer is true for unsigned numbers
  // too, and reading a large one as int64 would change its value. Read as u8, 300 exceeds 255 and
  // gives "invalid value: integer `300`, expected u8".
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) throw_invalid_value(v, name);
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      // Negatives go first: cast to unsigned, -1 would become the largest 64-bit number and only
      // then be compared.
      if (i < 0) throw_invalid_value(v, name);
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<Int>::max()) throw_invalid_value(v, name);
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) throw_invalid_value(v, name);
    }
    return static_cast<Int>(i);
  }
  // Floating point numbers end here as well, even whole ones: 5.0 is not taken for 5.
  throw_invalid_type(v, name);
}
}  // namespace

std::string JsonReader<std::string>::read(const Json& v) {
  if (!v.is_string()) throw_invalid_type(v, "a string");
  return v.get<std::string>();
}
bool JsonReader<bool>::read(const Json& v) {
  if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
  return v.get<bool>();
}
std::int64_t JsonReader<std::int64_t>::read(const Json& v) { return read_integer<std::int64_t>(v, "i64"); }
std::uint64_t JsonReader<std::uint64_t>::read(const Json& v) { return read_integer<std::uint64_t>(v, "u64"); }
std::uint32_t JsonReader<std::uint32_t>::read(const Json& v) { return read_integer<std::uint32_t>(v, "u32"); }
std::int32_t JsonReader<std::int32_t>::read(const Json& v) { return read_integer<std::int32_t>(v, "i32"); }
double JsonReader<double>::read(const Json& v) {
  // Integers are accepted too; beyond 2^53 the conversion to double may round them.
  if (!v.is_number()) throw_invalid_type(v, "f64");
  return v.get<double>();
}
std::vector<std::uint8_t> JsonReader<std::vector<std::uint8_t>>::read(const Json& v) {
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  // Each item must lie in 0 to 255; one that does not fails the whole read, and no partial list is
  // returned.
  for (const auto& item : v) out.push_back(read_integer<std::uint8_t>(item, "u8"));
  return out;
}

}  // namespace parlova
