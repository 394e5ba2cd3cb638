#include "util/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "util/text_util.h"

namespace parlova {
namespace {

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Runs that need no escape go in whole: long transcripts are mostly such runs.
  std::size_t run = 0;
  for (std::size_t i = json_plain_run_end(s, 0); i < s.size(); i = json_plain_run_end(s, i + 1)) {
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
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  out.append(text);
  // Keep a float recognisable as one: 5.0 stays "5.0" rather than "5".
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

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
      bool empty = top.first;
      bool is_array = c.is_array();
      stack.pop_back();
      if (!empty) newline(out, indent, stack.size());
      out.push_back(is_array ? ']' : '}');
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    newline(out, indent, stack.size());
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

Json parse_json(std::string_view text) {
  check_depth(text);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw JsonReadError(e.what());
  }
}

namespace {

// The parser's own DOM builder with an eye on the keys: every event goes to the builder as
// it comes (the calls are resolved at compile time, so reading costs what parse_json costs),
// and each object's keys are kept to see one come again. The path to the open container is
// kept too, to say where a repeat was met.
template <class OnRepeat>
class KeyWatcher {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  KeyWatcher(Json& root, OnRepeat& repeated) : dom_(root, true), repeated_(repeated) {}

  bool null() { return element(), dom_.null(); }
  bool boolean(bool v) { return element(), dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return element(), dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return element(), dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return element(), dom_.number_float(v, s); }
  bool string(string_t& v) { return element(), dom_.string(v); }
  bool binary(binary_t& v) { return element(), dom_.binary(v); }
  bool start_object(std::size_t n) {
    element();
    open_.push_back({true});
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    Open& top = open_.back();
    if (!top.keys.insert(k).second) repeated_(pointer(open_.size() - 1), k);
    top.key = k;
    return dom_.key(k);
  }
  bool end_object() {
    open_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    element();
    open_.push_back({false});
    return dom_.start_array(n);
  }
  bool end_array() {
    open_.pop_back();
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return dom_.parse_error(at, token, e);
  }

 private:
  struct Open {
    bool object;
    std::set<std::string> keys = {};  // allocates nothing until the first key
    std::string key = {};             // the member being read
    std::size_t next = 0;             // elements of an array begun so far
  };

  // A value begins: in an array it is the next element.
  void element() {
    if (!open_.empty() && !open_.back().object) ++open_.back().next;
  }

  // The JSON pointer of the container open at `depth` (0: the outermost).
  std::string pointer(std::size_t depth) const {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) {
      out += open_[i].object ? json_pointer_step(open_[i].key) : "/" + std::to_string(open_[i].next - 1);
    }
    return out;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  OnRepeat& repeated_;
  std::vector<Open> open_;
};

// Parses `text` and calls `repeated(object, key)` for each key met a second time in one
// object, in text order.
template <class OnRepeat>
Json parse_watching_keys(std::string_view text, OnRepeat&& repeated) {
  check_depth(text);
  Json out;
  KeyWatcher<std::remove_reference_t<OnRepeat>> watcher(out, repeated);
  try {
    Json::sax_parse(text.begin(), text.end(), &watcher);
  } catch (const nlohmann::json::exception& e) {
    throw JsonReadError(e.what());
  }
  return out;
}

}  // namespace

std::string json_pointer_step(std::string_view key) {
  std::string out = "/";
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

Json parse_json_strict(std::string_view text) {
  return parse_watching_keys(
      text, [](const std::string&, const std::string& key) { throw JsonReadError("duplicate field `" + key + "`"); });
}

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
  return parse_watching_keys(text, [&](const std::string&, const std::string& key) { repeated.insert(key); });
}

JsonRepeats JsonRepeats::member(std::string_view key) const {
  if (!all_) return {};
  return JsonRepeats(*all_, at_ + json_pointer_step(key));
}

JsonRepeats JsonRepeats::element(std::size_t index) const {
  if (!all_) return {};
  return JsonRepeats(*all_, at_ + "/" + std::to_string(index));
}

void JsonRepeats::refuse() const {
  if (!all_) return;
  for (const auto& r : *all_) {
    if (r.object == at_) throw JsonReadError("duplicate field `" + r.key + "`");
  }
}

Json parse_json_noting_repeats(std::string_view text, std::vector<RepeatedKey>& repeated) {
  return parse_watching_keys(text,
                             [&](std::string object, const std::string& key) { repeated.push_back({std::move(object), key}); });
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
[[noreturn]] void throw_invalid_value(const Json& found, std::string_view expected) {
  throw JsonReadError("invalid value: " + describe_json(found) + ", expected " + std::string(expected));
}

template <class Int>
Int read_integer(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) throw_invalid_value(v, name);
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (i < 0) throw_invalid_value(v, name);
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<Int>::max()) throw_invalid_value(v, name);
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) throw_invalid_value(v, name);
    }
    return static_cast<Int>(i);
  }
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
  if (!v.is_number()) throw_invalid_type(v, "f64");
  return v.get<double>();
}
std::vector<std::uint8_t> JsonReader<std::vector<std::uint8_t>>::read(const Json& v) {
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(read_integer<std::uint8_t>(item, "u8"));
  return out;
}

}  // namespace parlova
