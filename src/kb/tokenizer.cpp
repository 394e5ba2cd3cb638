/*
 * Turns text into token ids for an embedding model. load reads the SentencePiece model and
 * tokenizer.json and builds the replacements, the sorted vocabulary and the marker ids; encode
 * then runs a text through the replacements, has SentencePiece cut it into pieces and looks each
 * piece up. The regular expressions run on an Oniguruma library opened at run time, through one
 * table of pointers filled on first use.
 */
#include "kb/tokenizer.h"

#include <dlfcn.h>
#include <oniguruma.h>
#include <sentencepiece_processor.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "util/json.h"

namespace parlova::kb {

namespace {

// Oniguruma, loaded with its symbols kept private: its POSIX-style regcomp and regexec must
// not stand in for the C library's anywhere else in the process.
struct Onig {
  decltype(&::onig_initialize) initialize = nullptr;
  decltype(&::onig_new) create = nullptr;
  decltype(&::onig_free) free = nullptr;
  decltype(&::onig_search) search = nullptr;
  decltype(&::onig_region_new) region_new = nullptr;
  decltype(&::onig_region_free) region_free = nullptr;
  decltype(&::onig_error_code_to_str) error_text = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* ruby = nullptr;
};

const Onig& onig() {
  // A function-local static: the first caller loads the library while concurrent ones wait, and if
  // loading throws, the next call tries again. The handle is not closed, as the pointers must stay
  // valid until the process ends.
  static const Onig lib = [] {
    Onig o;
    void* h = ::dlopen("libonig.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error(std::string("cannot load Oniguruma: ") + ::dlerror());
    auto sym = [h](const char* name) {
      void* p = ::dlsym(h, name);
      if (!p) throw std::runtime_error(std::string("Oniguruma lacks ") + name);
      return p;
    };
    o.initialize = reinterpret_cast<decltype(o.initialize)>(sym("onig_initialize"));
    o.create = reinterpret_cast<decltype(o.create)>(sym("onig_new"));
    o.free = reinterpret_cast<decltype(o.free)>(sym("onig_free"));
    o.search = reinterpret_cast<decltype(o.search)>(sym("onig_search"));
    o.region_new = reinterpret_cast<decltype(o.region_new)>(sym("onig_region_new"));
    o.region_free = reinterpret_cast<decltype(o.region_free)>(sym("onig_region_free"));
    o.error_text = reinterpret_cast<decltype(o.error_text)>(sym("onig_error_code_to_str"));
    // These two are data, not functions: dlsym gives the address of the library's own object,
    // which is what both pointer types hold.
    o.utf8 = static_cast<OnigEncoding>(sym("OnigEncodingUTF8"));
    o.ruby = static_cast<OnigSyntaxType*>(sym("OnigSyntaxRuby"));
    OnigEncoding encodings[] = {o.utf8};
    // Must come before the first onig_new, with the encoding the patterns are compiled for.
    o.initialize(encodings, 1);
    return o;
  }();
  return lib;
}

}  // namespace

// One replacement of the normaliser: every match of a pattern becomes the given text.
class RegexReplace {
 public:
  // Compiles the pattern once for all later apply calls. A literal is escaped first so that its
  // characters match as themselves; a pattern that does not compile throws with Oniguruma's
  // reason.
  RegexReplace(const std::string& pattern, std::string content, bool literal) : content_(std::move(content)) {
    const Onig& o = onig();
    std::string source = literal ? escape(pattern) : pattern;
    OnigErrorInfo info;
    auto* begin = reinterpret_cast<const OnigUChar*>(source.data());
    int rc = o.create(&regex_, begin, begin + source.size(), ONIG_OPTION_NONE, o.utf8, o.ruby, &info);
    if (rc != ONIG_NORMAL) {
      OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
      o.error_text(message, rc, &info);
      throw std::runtime_error("tokenizer pattern " + pattern + ": " + reinterpret_cast<char*>(message));
    }
  }
  ~RegexReplace() {
    if (regex_) onig().free(regex_);
  }

  // Copies the text between matches and writes content_ for each match as it stands, without group
  // references. With a pattern for two or more spaces and content " ", the text "a  b" matches at
  // bytes 1 to 3: "a" and " " are written, at moves to 3 and the tail adds "b".
  std::string apply(std::string_view text) const {
    std::string out;
    const Onig& o = onig();
    OnigRegion* region = o.region_new();
    auto* start = reinterpret_cast<const OnigUChar*>(text.data());
    auto* end = start + text.size();
    const OnigUChar* at = start;
    while (at <= end) {
      // The search begins at at but is given the whole text, so look-behind and anchors still see
      // what came before. A negative result ends the loop, and the rest is copied unchanged.
      int pos = o.search(regex_, start, end, at, end, region, ONIG_OPTION_NONE);
      if (pos < 0) break;
      std::size_t match_begin = static_cast<std::size_t>(region->beg[0]);
      std::size_t match_end = static_cast<std::size_t>(region->end[0]);
      out.append(text.substr(static_cast<std::size_t>(at - start), match_begin - static_cast<std::size_t>(at - start)));
      out += content_;
      if (match_end == match_begin) {
        // An empty match moves on by one character so the search always ends.
        if (match_end >= text.size()) {
          // One past the end stops the loop and skips the tail copy below; the pattern x* with
          // content "-" turns "ab" into "-a-b-".
          at = end + 1;
          break;
        }
        std::size_t len = 1;
        auto b = static_cast<unsigned char>(text[match_end]);
        if (b >= 0xF0) len = 4; else if (b >= 0xE0) len = 3; else if (b >= 0xC0) len = 2;
        out.append(text.substr(match_end, len));
        at = start + match_end + len;
      } else {
        at = start + match_end;
      }
    }
    if (at <= end) out.append(text.substr(static_cast<std::size_t>(at - start)));
    o.region_free(region, 1);
    return out;
  }

 private:
  static std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (std::string_view("\\^$.|?*+()[]{}-/").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  }
  OnigRegex regex_ = nullptr;
  std::string content_;
};

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  return std::move(buf).str();
}

// Walks the normalizer tree depth first, so the list keeps the order in which encode must apply
// it. A Sequence is descended into, a Replace adds its pattern, and other types are passed over.
void collect_replacements(const Json& normalizer, std::vector<std::unique_ptr<RegexReplace>>& out) {
  if (!normalizer.is_object()) return;
  std::string type = normalizer.value("type", "");
  if (type == "Sequence" && normalizer.contains("normalizers")) {
    for (const auto& n : normalizer["normalizers"]) collect_replacements(n, out);
  } else if (type == "Replace" && normalizer.contains("pattern")) {
    const Json& p = normalizer["pattern"];
    std::string content = normalizer.value("content", "");
    if (p.contains("Regex")) out.push_back(std::make_unique<RegexReplace>(p["Regex"].get<std::string>(), content, false));
    if (p.contains("String")) out.push_back(std::make_unique<RegexReplace>(p["String"].get<std::string>(), content, true));
  }
}

}  // namespace

Tokenizer::Tokenizer() = default;
Tokenizer::~Tokenizer() = default;

std::unique_ptr<Tokenizer> Tokenizer::load(const std::filesystem::path& sentencepiece_model,
                                           const std::filesystem::path& tokenizer_json) {
  std::unique_ptr<Tokenizer> t(new Tokenizer());
  t->sp_ = std::make_unique<sentencepiece::SentencePieceProcessor>();
  auto status = t->sp_->Load(sentencepiece_model.string());
  if (!status.ok()) throw std::runtime_error("tokenizer model " + sentencepiece_model.string() + ": " + status.ToString());

  Json config;
  try {
    config = parse_json(read_file(tokenizer_json));
  } catch (const std::exception& e) {
    throw std::runtime_error("tokenizer.json: " + std::string(e.what()));
  }
  if (config.contains("normalizer")) collect_replacements(config["normalizer"], t->replacements_);
  // The vocabulary decides the ids; the markers are its added tokens.
  const Json* vocab = nullptr;
  if (config.contains("model") && config["model"].contains("vocab")) vocab = &config["model"]["vocab"];
  if (!vocab || !vocab->is_array()) throw std::runtime_error("tokenizer.json has no unigram vocabulary");
  t->vocab_sorted_.reserve(vocab->size());
  // The id is the entry's position in the array, so it advances past a malformed entry too;
  // otherwise the ids after it would shift.
  std::int64_t id = 0;
  for (const auto& entry : *vocab) {
    if (entry.is_array() && !entry.empty() && entry[0].is_string()) t->vocab_sorted_.emplace_back(entry[0].get<std::string>(), id);
    ++id;
  }
  // lookup does a binary search and needs this order. Of equal pieces the lowest id comes first
  // and is the one found.
  std::sort(t->vocab_sorted_.begin(), t->vocab_sorted_.end());
  if (config["model"].contains("unk_id") && config["model"]["unk_id"].is_number_integer()) {
    t->unk_id_ = config["model"]["unk_id"].get<std::int64_t>();
  }
  if (config.contains("added_tokens") && config["added_tokens"].is_array()) {
    // A marker not listed here keeps its default from the class, and an added unknown token
    // overrides the model's unk_id read above.
    for (const auto& tok : config["added_tokens"]) {
      std::string content = tok.value("content", "");
      std::int64_t tid = tok.value("id", std::int64_t(-1));
      if (content == "<s>") t->bos_id_ = tid;
      if (content == "</s>") t->eos_id_ = tid;
      if (content == "<pad>") t->pad_id_ = tid;
      if (content == "<unk>") t->unk_id_ = tid;
    }
  }
  return t;
}

std::int64_t Tokenizer::lookup(std::string_view piece) const {
  auto it = std::lower_bound(vocab_sorted_.begin(), vocab_sorted_.end(), piece,
                             [](const auto& a, std::string_view b) { return std::string_view(a.first) < b; });
  if (it != vocab_sorted_.end() && it->first == piece) return it->second;
  return unk_id_;
}

std::vector<std::int64_t> Tokenizer::encode(std::string_view text, std::size_t max_tokens) const {
  std::string normal(text);
  for (const auto& r : replacements_) normal = r->apply(normal);
  // Pieces are asked for as strings, not as SentencePiece's own ids, because the ids come from the
  // vocabulary in tokenizer.json.
  std::vector<std::string> pieces;
  sp_->Encode(normal, &pieces).IgnoreError();
  std::vector<std::int64_t> ids;
  ids.reserve(std::min(pieces.size(), max_tokens) + 2);
  ids.push_back(bos_id_);
  // Two places are kept for the markers: max_tokens 5 leaves room for 3 pieces, and later pieces
  // are dropped. Below 2 the unsigned subtraction would wrap to a huge number, so room is 0 and
  // just the two markers come back.
  std::size_t room = max_tokens >= 2 ? max_tokens - 2 : 0;
  for (std::size_t i = 0; i < pieces.size() && i < room; ++i) ids.push_back(lookup(pieces[i]));
  ids.push_back(eos_id_);
  return ids;
}

}  // namespace parlova::kb
