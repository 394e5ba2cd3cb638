/*
 * Judges which language models a machine can run and ranks them for the user. Two sources feed it:
 * a fixed curated list, and records parsed from the model library's web page, which are kept in
 * memory and on disk for a day. Both go through the same fit verdict, which compares a model's
 * memory needs with the machine's RAM and graphics memory. For library records the needs are
 * estimated from each tag's parameter count, then scored together with name, version and
 * popularity. Two mutexes keep the copy in memory and the writing of the disk file apart, and
 * neither is held during a download.
 */
#include "ai/engine/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>

#include "ai/engine/local_engine.h"
#include "net/http_client.h"
#include "util/text_util.h"

namespace parlova {
namespace fs = std::filesystem;

// ---- fit verdicts and the curated list ----

std::string_view fit_kind_name(FitKind kind) {
  switch (kind) {
    case FitKind::Gpu:
      return "gpu";
    case FitKind::GpuTight:
      return "gpuTight";
    case FitKind::Cpu:
      return "cpu";
    case FitKind::CpuTight:
      return "cpuTight";
    case FitKind::TooBig:
      return "tooBig";
  }
  // The switch has no default, so a value outside the enumerators lands here and reads as the most
  // cautious verdict.
  return "tooBig";
}

Json FitVerdict::to_json() const { return Json{{"verdict", fit_kind_name(verdict)}, {"note", note}}; }

// Tries the verdicts from best to worst and returns the first that holds, so RAM is not looked at
// once the graphics memory suffices. A model needing 3000 MB VRAM on a 4096 MB card misses the
// comfortable limit of 4500 but passes the plain one, giving GpuTight.
FitVerdict fit_verdict(std::uint32_t min_ram_mb, std::uint32_t min_vram_mb, std::uint32_t ram_mb, std::uint32_t vram_mb,
                       std::optional<std::uint32_t> vram_override_mb) {
  // An override replaces the detected figure entirely, even when it is smaller or zero.
  const std::uint64_t vram = vram_override_mb.value_or(vram_mb);
  // Whole gigabytes, rounded down, for the notes only: 3000 MB prints as 2. The comparisons below
  // use the exact megabytes.
  auto gb = [](std::uint64_t mb) { return std::to_string(mb / 1024); };
  // The sum is done in 64 bits because estimate_tag_fits can pass UINT32_MAX as a minimum; in 32
  // bits it would wrap to a small number and a huge model would appear to fit.
  if (vram >= std::uint64_t{min_vram_mb} + 1500)
    return {FitKind::Gpu, "Fits on the GPU (" + gb(min_vram_mb) + " GB of " + gb(vram) + " GB free VRAM)."};
  if (vram >= min_vram_mb)
    return {FitKind::GpuTight,
            "Just fits on the GPU (" + gb(min_vram_mb) + " GB · " + gb(vram) + " GB free). May overflow with long context."};
  if (std::uint64_t{ram_mb} >= std::uint64_t{min_ram_mb} + 2000)
    return {FitKind::Cpu, "Fits in RAM (" + gb(min_ram_mb) + " GB · CPU-only, ~3-10 tok/s)."};
  if (ram_mb >= min_ram_mb)
    return {FitKind::CpuTight,
            "Tight on RAM (" + gb(min_ram_mb) + " GB minimum, you have " + gb(ram_mb) + " GB). Risk of swapping."};
  return {FitKind::TooBig, "No cabe: necesita " + gb(min_ram_mb) + " GB RAM o " + gb(min_vram_mb) + " GB VRAM."};
}

Json CatalogEntry::to_json() const {
  Json t = Json::array();
  for (const char* tag : tags) t.push_back(tag);
  return Json{{"id", id},           {"name", name},           {"family", family},
              {"summary", summary}, {"sizeMb", size_mb},      {"minRamMb", min_ram_mb},
              {"minVramMb", min_vram_mb}, {"coachFit", coach_fit}, {"tags", t}};
}

const std::vector<CatalogEntry>& curated_catalog() {
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid. Row order is the order in which catalog_json and catalog_with_fit list the
  // models.
  static const std::vector<CatalogEntry> rows = {
      {"qwen2.5:0.5b", "Qwen 2.5 0.5B", "Alibaba", "Tiny, fits on any PC. Useful for tests, not for real coaching.", 397,
       1500, 700, "slow", {"tiny", "multilingual"}},
      {"qwen2.5:1.5b", "Qwen 2.5 1.5B", "Alibaba", "Small and fast, acceptable Spanish. A good hello-world.", 934, 2500,
       1500, "ok", {"small", "multilingual"}},
      {"llama3.2:1b", "Llama 3.2 1B", "Meta", "Small and very efficient, sharp for short answers.", 1300, 3000, 1800, "ok",
       {"small", "multilingual"}},
      {"gemma2:2b", "Gemma 2 · 2B", "Google", "Eficiente, bueno en instruction following.", 1600, 3500, 2200, "ok",
       {"small", "multilingual"}},
      {"llama3.2:3b", "Llama 3.2 3B", "Meta", "Sweet spot for coaching on a modern CPU.", 2000, 5000, 3000, "good",
       {"small", "multilingual", "recommended"}},
      {"qwen2.5:3b", "Qwen 2.5 3B", "Alibaba", "Coach default. Fluent Spanish, concrete bullets.", 1900, 5000, 3000,
       "good", {"small", "multilingual", "default", "recommended"}},
      {"phi3.5:3.8b", "Phi 3.5 · 3.8B", "Microsoft", "Strong reasoning for its size. Slightly slower.", 2200, 6000, 3500,
       "good", {"small", "reasoning"}},
      {"qwen2.5:7b", "Qwen 2.5 7B", "Alibaba", "A clear jump in quality. Excellent Spanish.", 4700, 10000, 6500, "good",
       {"mid", "multilingual", "recommended"}},
      {"llama3.1:8b", "Llama 3.1 8B", "Meta", "Very solid generalist, huge community.", 4700, 10000, 6500, "good",
       {"mid", "multilingual"}},
      {"mistral:7b", "Mistral 7B", "Mistral", "Classic. Direct, no fluff.", 4100, 9000, 6000, "good",
       {"mid", "multilingual"}},
      {"gemma2:9b", "Gemma 2 · 9B", "Google", "Strong at following instructions, a bit verbose.", 5400, 11000, 7000,
       "ok", {"mid", "multilingual"}},
      {"phi3:14b", "Phi 3 · 14B", "Microsoft", "Dense reasoning. Higher latency.", 7900, 16000, 10000, "ok",
       {"mid", "reasoning"}},
      {"qwen2.5-coder:3b", "Qwen 2.5 Coder 3B", "Alibaba",
       "Best for technical topics and code, not for general conversation.", 1900, 5000, 3000, "ok", {"small", "code"}},
      {"qwen2.5-coder:7b", "Qwen 2.5 Coder 7B", "Alibaba", "Tuned for programming. Brilliant in technical meetings.", 4700,
       10000, 6500, "good", {"mid", "code"}},
      {"deepseek-r1:1.5b", "DeepSeek R1 1.5B", "DeepSeek", "Chain-of-thought reasoning in a small size.", 1100, 3000,
       1800, "slow", {"small", "reasoning"}},
      {"deepseek-r1:7b", "DeepSeek R1 7B", "DeepSeek", "Razonador denso. Perfecto para brief + preguntas pensadas.", 4700,
       10000, 6500, "ok", {"mid", "reasoning"}},
      {"deepseek-r1:14b", "DeepSeek R1 14B", "DeepSeek", "Alto rendimiento de razonamiento. Pide GPU.", 9000, 18000,
       11000, "slow", {"large", "reasoning"}},
      {"llama3.1:70b", "Llama 3.1 70B", "Meta", "Top-tier open model. Only with powerful GPUs.", 40000, 80000, 48000,
       "slow", {"xlarge", "multilingual"}},
      {"qwen2.5:32b", "Qwen 2.5 32B", "Alibaba", "Muy alta calidad. GPU grande o CPU paciente.", 19000, 40000, 24000,
       "slow", {"large", "multilingual"}},
  };
  return rows;
}

Json catalog_json() {
  Json out = Json::array();
  for (const auto& row : curated_catalog()) out.push_back(row.to_json());
  return out;
}

Json catalog_with_fit(const SystemInfo& system, std::optional<std::uint32_t> vram_override_mb) {
  Json out = Json::array();
  for (const auto& row : curated_catalog()) {
    Json j = row.to_json();
    j["fit"] = fit_verdict(row.min_ram_mb, row.min_vram_mb, system.total_ram_mb, system.vram_available_mb,
                           vram_override_mb)
                   .to_json();
    out.push_back(std::move(j));
  }
  return out;
}

// ---- library records ----

namespace {

// An absent value becomes an explicit null, so the key is present in each record and readers have
// to accept null as well as a value.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json optional_float(const std::optional<float>& f) { return f ? Json(*f) : Json(nullptr); }

std::string trim(std::string_view s) {
  return std::string(trim_unicode_whitespace(s));
}

}  // namespace

// This is both the outward form of a record and the form stored in the disk cache. A key renamed
// here must be renamed in registry_entry_from_json too, or saved files stop loading or lose that
// field.
Json registry_entry_json(const RegistryEntry& e) {
  Json tags = Json::array();
  for (const auto& t : e.tags) tags.push_back(Json{{"paramsB", optional_float(t.params_b)}, {"size", t.size}});
  return Json{{"name", e.name},
              {"summary", optional_text(e.summary)},
              {"capabilities", e.capabilities},
              {"tags", tags},
              {"pullCountDisplay", optional_text(e.pull_count_display)},
              {"pullCount", e.pull_count}};
}

// The name and each tag's size are required; other keys may be missing and then leave the field at
// its default. An exception thrown here makes read_catalog_cache give up the whole file, so one
// bad record costs all the others.
RegistryEntry registry_entry_from_json(const Json& v) {
  if (!v.is_object()) throw JsonReadError("expected struct RegistryEntry");
  RegistryEntry e;
  e.name = read_json<std::string>(v.at("name"));
  if (v.contains("summary")) e.summary = read_json<std::optional<std::string>>(v["summary"]);
  if (v.contains("capabilities")) e.capabilities = read_json<std::vector<std::string>>(v["capabilities"]);
  if (v.contains("tags")) {
    if (!v["tags"].is_array()) throw JsonReadError("expected a sequence of tags");
    for (const auto& t : v["tags"]) {
      if (!t.is_object()) throw JsonReadError("expected struct RegistryTag");
      RegistryTag tag;
      tag.size = read_json<std::string>(t.at("size"));
      // A null is what registry_entry_json writes for a tag without a parameter count, so it has
      // to leave the field unset rather than fail as a number.
      if (t.contains("paramsB") && !t["paramsB"].is_null()) tag.params_b = static_cast<float>(read_json<double>(t["paramsB"]));
      e.tags.push_back(std::move(tag));
    }
  }
  if (v.contains("pullCountDisplay")) e.pull_count_display = read_json<std::optional<std::string>>(v["pullCountDisplay"]);
  if (v.contains("pullCount")) e.pull_count = read_json<std::uint64_t>(v["pullCount"]);
  return e;
}

std::string decode_html_entities(std::string_view text) {
  std::string s(text);
  const std::pair<const char*, const char*> passes[] = {
      {"&amp;", "&"}, {"&#39;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}};
  // Each pass replaces one entity over the result of the pass before, so the order of the table
  // matters. Text that a pass inserts is not scanned again within that same pass.
  for (const auto& [from, to] : passes) {
    std::string out;
    std::string_view rest(s);
    const std::size_t flen = std::char_traits<char>::length(from);
    for (;;) {
      auto at = rest.find(from);
      if (at == std::string_view::npos) {
        out.append(rest);
        break;
      }
      out.append(rest.substr(0, at));
      out.append(to);
      rest.remove_prefix(at + flen);
    }
    s = std::move(out);
  }
  return trim(s);
}

// Takes the first start mark and the first end mark after it; if either is missing there is no
// result. The returned view points into the caller's text and must not outlive it.
std::optional<std::string_view> text_between(std::string_view text, std::string_view start, std::string_view end) {
  auto a = text.find(start);
  if (a == std::string_view::npos) return std::nullopt;
  a += start.size();
  auto b = text.find(end, a);
  if (b == std::string_view::npos) return std::nullopt;
  return text.substr(a, b - a);
}

// Turns a displayed count into a number: "2.5K" sets the multiplier to 1000, loses its last letter
// and gives 2500. Empty text, a lone suffix, a negative number or anything unreadable gives 0,
// which the ranking treats as no popularity.
std::uint64_t parse_pull_count(std::string_view raw) {
  std::string text = trim(raw);
  if (text.empty()) return 0;
  double mult = 1;
  switch (text.back()) {
    case 'B': case 'b': case 'G': case 'g':
      mult = 1e9;
      break;
    case 'K': case 'k':
      mult = 1e3;
      break;
    case 'M': case 'm':
      mult = 1e6;
      break;
    default:
      break;
  }
  if (mult != 1) text.pop_back();
  if (text.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The whole rest must be the number ("1,234" is not one).
  if (end != text.c_str() + text.size() || text.find_first_of("xXpP") != std::string::npos) return 0;
  // strtod also accepts words such as "inf" and "nan", which this character check turns away.
  if (text.find_first_not_of("0123456789.+-eE") != std::string::npos) return 0;
  v *= mult;
  if (std::isnan(v) || v <= 0) return 0;
  // Converting a double beyond the integer's range is undefined behaviour, so huge values,
  // including an infinity from an overflowing exponent, are capped first.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Reads a size label as billions of parameters: "1.5b" gives 1.5. Labels with other characters,
// such as "335m" or "8x7b", give no value, and estimate_tag_fits then uses its fixed minimums.
std::optional<float> parse_params_b(std::string_view size) {
  std::string s = ascii_lowercase(size);
  if (!s.empty() && s.back() == 'b') s.pop_back();
  if (s.empty() || s.find_first_not_of("0123456789.+-eE") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  float v = std::strtof(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

namespace {

// Texts of every `marker ... > text </span>` inside the block, trimmed and decoded.
std::vector<std::string> marked_texts(std::string_view block, std::string_view marker) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // A marker without a following ">" or closing span ends the scan and keeps the texts found so
  // far. Each round resumes at the closing span, which lies beyond the marker just used, so the
  // loop moves forward and ends.
  for (;;) {
    auto m = block.find(marker, pos);
    if (m == std::string_view::npos) break;
    auto gt = block.find('>', m);
    if (gt == std::string_view::npos) break;
    auto close = block.find("</span>", gt + 1);
    if (close == std::string_view::npos) break;
    out.push_back(decode_html_entities(block.substr(gt + 1, close - gt - 1)));
    pos = close;
  }
  return out;
}

}  // namespace

// Works in two steps: first it finds where each model's block begins, then it reads the fields
// inside each block. It searches for fixed marks instead of parsing the HTML, so a change in the
// page's markup shows up as missing fields or an empty result, which load_library_entries treats
// as a failed fetch.
std::vector<RegistryEntry> parse_library_page(std::string_view html) {
  static constexpr std::string_view kMarker = "x-test-model";
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0;;) {
    auto at = html.find(kMarker, pos);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + kMarker.size();
    // The bare marker is also the beginning of longer attribute names such as
    // "x-test-model-title". A following hyphen, underscore or lowercase letter means one of those,
    // and counting it would split a model's block in two.
    const bool excluded =
        after < html.size() && (html[after] == '-' || html[after] == '_' || (html[after] >= 'a' && html[after] <= 'z'));
    if (!excluded) starts.push_back(after);
    pos = after;
  }
  std::vector<RegistryEntry> entries;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : html.size();
    std::string_view block = html.substr(starts[i], end - starts[i]);

    static constexpr std::string_view kTitle = "x-test-model-title title=\"";
    auto t = block.find(kTitle);
    // A block without a readable title has no name to pull by, so it is dropped; the other fields
    // are optional.
    if (t == std::string_view::npos) continue;
    auto q = block.find('"', t + kTitle.size());
    if (q == std::string_view::npos) continue;
    RegistryEntry e;
    e.name = std::string(block.substr(t + kTitle.size(), q - t - kTitle.size()));
    if (auto s = text_between(block, "text-md\">", "</p>")) e.summary = decode_html_entities(*s);

    for (auto& c : marked_texts(block, "x-test-capability"))
      if (!c.empty() && c.size() <= 31) e.capabilities.push_back(std::move(c));
    // Sorting has to come first because std::unique removes only neighbouring duplicates.
    std::sort(e.capabilities.begin(), e.capabilities.end());
    e.capabilities.erase(std::unique(e.capabilities.begin(), e.capabilities.end()), e.capabilities.end());

    for (auto& s : marked_texts(block, "x-test-size")) {
      if (s.empty()) continue;
      // Drops a size only when it repeats the one just before it; the order of the page is kept
      // for the rest.
      if (!e.tags.empty() && e.tags.back().size == s) continue;
      RegistryTag tag;
      // The label is parsed before the next statement moves it away; swapped, the parser would
      // read a moved-from string.
      tag.params_b = parse_params_b(s);
      tag.size = std::move(s);
      e.tags.push_back(std::move(tag));
    }

    if (auto p = text_between(block, "x-test-pull-count>", "</span>")) e.pull_count_display = decode_html_entities(*p);
    e.pull_count = parse_pull_count(e.pull_count_display.value_or(""));
    entries.push_back(std::move(e));
  }
  // Stable, so models with equal counts keep their order on the page. The cut to 100 has to follow
  // the sort, otherwise it would keep the first hundred on the page instead of the most pulled.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RegistryEntry& a, const RegistryEntry& b) { return a.pull_count > b.pull_count; });
  if (entries.size() > 100) entries.resize(100);
  return entries;
}

// ---- the cache ----

namespace {

// Guards memory_cache(), which must be touched only while this is held. Function-local statics are
// created on first use, so they are ready even for a call made during static initialization.
std::mutex& memory_mutex() {
  static std::mutex m;
  return m;
}
std::optional<CatalogCache>& memory_cache() {
  static std::optional<CatalogCache> c;
  return c;
}
// Serializes writers of the cache file, which all share one temporary name. It is never taken
// together with memory_mutex, so the two cannot deadlock.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

std::uint64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Less than 86400 seconds, one day, old. The subtraction is unsigned: a time in the future, as
// after the clock was set back, wraps to a huge age and counts as not fresh.
bool fresh(const CatalogCache& c) { return now_seconds() - c.fetched_at < 86400; }

}  // namespace

fs::path catalog_cache_path() { return engine_dir() / "ollama_catalog.json"; }

// Returns whatever copy can be read, whatever its age; callers decide with fresh() whether it will
// do. A missing, damaged or incomplete file gives no value instead of an exception. No lock is
// needed here because the writer renames a finished file into place rather than overwriting the
// old one.
std::optional<CatalogCache> read_catalog_cache() {
  try {
    std::ifstream in(catalog_cache_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    Json v = parse_json(ss.str());
    if (!v.is_object()) return std::nullopt;
    CatalogCache c;
    c.fetched_at = read_json<std::uint64_t>(v.at("fetched_at"));
    if (!v.at("entries").is_array()) return std::nullopt;
    for (const auto& e : v["entries"]) c.entries.push_back(registry_entry_from_json(e));
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Saving is best effort: a failure is not reported, and the caller still has its entries. The text
// goes to a temporary file first, so an interrupted write cannot leave half a catalogue under the
// real name.
void write_catalog_cache(const CatalogCache& cache) {
  try {
    const fs::path path = catalog_cache_path();
    Json entries = Json::array();
    for (const auto& e : cache.entries) entries.push_back(registry_entry_json(e));
    const std::string text = to_json_text(Json{{"fetched_at", cache.fetched_at}, {"entries", entries}});
    std::lock_guard one_writer(file_mutex());
    fs::path tmp = path;
    tmp += ".tmp";
    {
      // The inner block closes the stream before the rename; Windows would normally refuse to
      // rename a file that is still open.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      out.flush();
      if (!out) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return;
      }
    }
    std::error_code ec;
    // The error_code form does not throw on failure, so the leftover temporary file can be removed
    // on the next line.
    fs::rename(tmp, path, ec);
    if (ec) fs::remove(tmp, ec);
  } catch (const std::exception&) {
    // The previous file stays; the next fetch tries again.
  }
}

// Clears only the copy in memory. The disk file stays, so the next load can still be answered from
// it while it is fresh.
void reset_catalog_memory() {
  std::lock_guard lock(memory_mutex());
  memory_cache().reset();
}

// Looks in memory, then on disk, then on the network. A forced refresh skips the first two, though
// the disk copy can still serve as a fallback. No lock is held during the fetch, so two callers
// may both download and the later one's result replaces the other's.
std::vector<RegistryEntry> load_library_entries(bool force_refresh) {
  if (!force_refresh) {
    {
      std::lock_guard lock(memory_mutex());
      if (memory_cache() && fresh(*memory_cache())) return memory_cache()->entries;
    }
    if (auto disk = read_catalog_cache(); disk && fresh(*disk)) {
      // Taken only after the file has been read, so other threads do not wait on the disk.
      std::lock_guard lock(memory_mutex());
      memory_cache() = *disk;
      return disk->entries;
    }
  }
  // Falls back to the disk copy at any age, and throws the given error if there is none. The old
  // copy is not put into memory, so it does not pass for a new fetch and later calls try the site
  // again once it has expired.
  auto stale = [](const std::string& error) -> std::vector<RegistryEntry> {
    if (auto disk = read_catalog_cache()) return disk->entries;
    throw EngineError(error);
  };

  net::HttpRequest req;
  req.url = engine_options().library_base + "/library";
  req.headers.emplace_back("User-Agent", "Mozilla/5.0 parlova-registry/1.0");
  req.timeout = std::chrono::seconds(15);
  req.connect_timeout = std::chrono::seconds(15);
  req.redirects = net::RedirectPolicy::Https;
  net::HttpResponse res;
  try {
    res = net::http_fetch(req);
  } catch (const net::HttpError& e) {
    // No connection or no answer: said as such, never covered by an old copy that would pass
    // for the current catalogue. Only a site that answers wrongly falls back to the copy.
    std::fprintf(stderr, "[engine] the model library could not be fetched: %s\n", e.what());
    std::fflush(stderr);
    throw EngineError(std::string("fetch: ") + e.what());
  }
  if (res.status < 200 || res.status > 299) {
    char code[8];
    std::snprintf(code, sizeof code, "%03ld", res.status);
    std::string reason(net::reason_phrase(res.status));
    return stale(std::string("library http ") + code + (reason.empty() ? "" : " " + reason));
  }
  auto entries = parse_library_page(res.body);
  // Checked before anything is stored, so a page that yields no models cannot overwrite a good
  // cache.
  if (entries.empty()) return stale("no models extracted");
  // The entries are copied into the cache because the cache is moved into memory below while the
  // entries themselves are still to be returned.
  CatalogCache cache{now_seconds(), entries};
  write_catalog_cache(cache);
  {
    std::lock_guard lock(memory_mutex());
    memory_cache() = std::move(cache);
  }
  return entries;
}

// ---- ranking ----

namespace {

// These are the largest weights in the ranking. For a positive parameter count, a TooBig tag
// reaches at most -8000 + 550 - 36 = -7486, at 3 billion, so the size bonus cannot lift it to a
// usable score.
std::int32_t fit_score(FitKind k) {
  switch (k) {
    case FitKind::Gpu:
      return 3000;
    case FitKind::GpuTight:
      return 2400;
    case FitKind::Cpu:
      return 1100;
    case FitKind::CpuTight:
      return 300;
    case FitKind::TooBig:
      return -8000;
  }
  return -8000;
}

const char* fit_label(FitKind k) {
  switch (k) {
    case FitKind::Gpu:
      return "likely GPU";
    case FitKind::GpuTight:
      return "tight GPU";
    case FitKind::Cpu:
      return "CPU viable";
    case FitKind::CpuTight:
      return "tight RAM";
    case FitKind::TooBig:
      return "not recommended";
  }
  return "not recommended";
}

// Clamps before converting, because a float outside the target range is undefined behaviour. The
// limit, written as a float, rounds up to 2^32, so anything just below it still fits.
std::uint32_t sat_u32(float v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t sat_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::int32_t family_bonus(const std::string& lower) {
  static const std::pair<const char*, std::int32_t> rows[] = {
      {"qwen3.5", 800}, {"qwen3", 420},   {"qwen2.5", 500}, {"llama3.2", 620},
      {"llama3.1", 520}, {"mistral", 420}, {"gemma3", 460},  {"gemma2", 360}};
  // The first matching prefix wins, so a longer name has to stand before its shorter form: with
  // "qwen3" ahead of "qwen3.5", the latter would get 420 instead of 800.
  for (const auto& [prefix, bonus] : rows)
    if (lower.rfind(prefix, 0) == 0) return bonus;
  return 0;
}

// The words may stand anywhere in the name. Each group counts once and the groups add up:
// "qwen2.5-coder" gets 220 - 450 = -230.
std::int32_t kind_bonus(const std::string& lower) {
  auto any = [&](std::initializer_list<const char*> words) {
    for (const char* w : words)
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  std::int32_t b = 0;
  if (any({"qwen", "llama", "mistral"})) b += 220;
  if (any({"gemma", "phi"})) b += 120;
  if (any({"coder", "vision", "embed"})) b -= 450;
  return b;
}

// Scores the first run of digits and dots in the name, so newer versions rank higher: "llama3.2"
// gives 120 * 3 + 40 * 2 = 440. Parts after the second are ignored, and a name without digits gets
// 0.
std::int32_t version_part(const std::string& name) {
  auto d = name.find_first_of("0123456789");
  if (d == std::string::npos) return 0;
  auto e = name.find_first_not_of("0123456789.", d);
  std::string run = name.substr(d, e == std::string::npos ? std::string::npos : e - d);
  std::vector<std::int32_t> nums;
  std::size_t start = 0;
  while (start <= run.size()) {
    auto dot = run.find('.', start);
    std::string piece = run.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Ten digits at most cannot overflow strtoll. Empty, longer or too large parts are skipped,
    // which moves the next part up into their place.
    if (!piece.empty() && piece.size() <= 10) {
      long long v = std::strtoll(piece.c_str(), nullptr, 10);
      if (v <= std::numeric_limits<std::int32_t>::max()) nums.push_back(static_cast<std::int32_t>(v));
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const std::int64_t major = nums.size() > 0 ? nums[0] : 0, minor = nums.size() > 1 ? nums[1] : 0;
  return sat_i32(static_cast<double>(120 * major + 40 * minor));
}

}  // namespace

// Estimates 620 MB per billion parameters plus a fixed reserve: 7 billion gives 4340, so 6840 MB
// of RAM or 5540 MB of VRAM. Tags with no positive count get small fixed minimums. The result
// keeps the order of the input.
std::vector<TagWithFit> estimate_tag_fits(const std::vector<RegistryTag>& tags, std::uint32_t ram_mb,
                                          std::uint32_t vram_mb, std::optional<std::uint32_t> vram_override_mb) {
  std::vector<TagWithFit> out;
  for (const auto& t : tags) {
    TagWithFit f;
    f.params_b = t.params_b;
    f.size = t.size;
    if (t.params_b && *t.params_b > 0) {
      const std::uint32_t est = sat_u32(*t.params_b * 620.0f);
      // The comparison comes before the addition, so a huge estimate stays at the maximum instead
      // of wrapping round to a small need.
      f.min_ram_mb = est > UINT32_MAX - 2500 ? UINT32_MAX : est + 2500;
      f.min_vram_mb = est > UINT32_MAX - 1200 ? UINT32_MAX : est + 1200;
    } else {
      f.min_ram_mb = 2000;
      f.min_vram_mb = 1500;
    }
    f.fit = fit_verdict(f.min_ram_mb, f.min_vram_mb, ram_mb, vram_mb, vram_override_mb);
    out.push_back(std::move(f));
  }
  return out;
}

// Adds a bonus for medium sizes to the verdict's weight and takes off 12 per billion parameters,
// so size can outweigh the better verdict: 70 billion on Gpu gives 3000 - 500 - 840 = 1660, while
// 7 billion on GpuTight gives 2400 + 550 - 84 = 2866. Without a parameter count the verdict's
// weight stands alone.
std::int32_t tag_score(const TagWithFit& tag) {
  std::int64_t score = fit_score(tag.fit.verdict);
  if (tag.params_b) {
    const float p = *tag.params_b;
    std::int32_t bonus;
    if (p >= 3 && p <= 9) bonus = 550;
    else if ((p >= 1.5f && p < 3) || (p > 9 && p <= 14)) bonus = 250;
    else if (p < 1.5f) bonus = -250;
    else bonus = -500;
    const float penalty = 12.0f * p;
    score += bonus;
    score -= sat_i32(static_cast<double>(penalty));
  }
  return sat_i32(static_cast<double>(score));
}

// Sums the best tag's score and the bonuses drawn from name and popularity. For "llama3.2" with a
// 3 billion tag on Gpu and a million pulls: 3514 + 440 + 620 + 220 + 270 = 5064.
std::int32_t registry_sort_score(const RegistryEntry& entry, const TagWithFit* best) {
  const std::string lower = ascii_lowercase(entry.name);
  // With no tags the entry starts at -4000, which is still above one whose best tag is TooBig.
  std::int64_t score = best ? tag_score(*best) : -4000;
  score += version_part(entry.name);
  score += family_bonus(lower);
  score += kind_bonus(lower);
  bool thinking = false;
  for (const auto& c : entry.capabilities) thinking = thinking || ascii_lowercase(c) == "thinking";
  // Taken off once, even when both the capability and the name apply.
  if (thinking || lower.find("deepseek-r1") != std::string::npos) score -= 280;
  // Tenfold more pulls add 45 points, so popularity mostly settles close cases. Zero is left out
  // because its logarithm is minus infinity.
  if (entry.pull_count > 0) score += sat_i32(45.0 * std::log10(static_cast<double>(entry.pull_count)));
  return sat_i32(static_cast<double>(score));
}

// Expects the highest-scoring tag, which may itself be TooBig; null means that the entry has no
// tags at all.
std::string recommendation_reason(const TagWithFit* best) {
  if (!best) return "No clear installable tags; use it only if you already know the model.";
  const std::string& s = best->size;
  switch (best->fit.verdict) {
    case FitKind::Gpu:
      return s + " is the best viable tag: it should load on the GPU and keep latency low.";
    case FitKind::GpuTight:
      return s + " can fit on the GPU, but leaves little room for long context.";
    case FitKind::Cpu:
      return s + " fits in RAM, but will run on the CPU if Ollama cannot offload to the GPU.";
    case FitKind::CpuTight:
      return s + " is tight on RAM; use it only for short tests.";
    case FitKind::TooBig:
      return s + " exceeds the resources detected on this machine.";
  }
  return "";
}

Json RankedRegistryEntry::to_json() const {
  Json j = registry_entry_json(entry);
  Json tags = Json::array();
  for (const auto& t : tags_with_fit) {
    tags.push_back(Json{{"paramsB", optional_float(t.params_b)},
                        {"size", t.size},
                        {"minRamMb", t.min_ram_mb},
                        {"minVramMb", t.min_vram_mb},
                        {"fit", t.fit.to_json()}});
  }
  // Sits beside the plain "tags" list, which keeps the record's own order, while this one is
  // ordered by score.
  j["tagsWithFit"] = tags;
  j["bestTag"] = optional_text(best_tag);
  j["recommendationLabel"] = recommendation_label;
  j["recommendationReason"] = recommendation_reason;
  j["sortScore"] = sort_score;
  return j;
}

// Works per entry first: estimate the tags, sort them, score the entry by its best tag. Only then
// are the entries sorted and labelled, since the label depends on the final position.
std::vector<RankedRegistryEntry> rank_registry_entries(const std::vector<RegistryEntry>& entries, std::uint32_t ram_mb,
                                                       std::uint32_t vram_mb,
                                                       std::optional<std::uint32_t> vram_override_mb) {
  std::vector<RankedRegistryEntry> out;
  for (const auto& e : entries) {
    RankedRegistryEntry r;
    r.entry = e;
    r.tags_with_fit = estimate_tag_fits(e.tags, ram_mb, vram_mb, vram_override_mb);
    std::stable_sort(r.tags_with_fit.begin(), r.tags_with_fit.end(),
                     [](const TagWithFit& a, const TagWithFit& b) { return tag_score(a) > tag_score(b); });
    // Points into the vector just sorted, so sorting or resizing that vector again before the last
    // use of the pointer would break it.
    const TagWithFit* best = r.tags_with_fit.empty() ? nullptr : &r.tags_with_fit.front();
    if (best) r.best_tag = best->size;
    r.sort_score = registry_sort_score(e, best);
    r.recommendation_reason = recommendation_reason(best);
    out.push_back(std::move(r));
  }
  // Equal scores are settled by pull count and then by name, which gives a repeatable order for
  // distinct names although std::sort is not stable.
  std::sort(out.begin(), out.end(), [](const RankedRegistryEntry& a, const RankedRegistryEntry& b) {
    if (a.sort_score != b.sort_score) return a.sort_score > b.sort_score;
    if (a.entry.pull_count != b.entry.pull_count) return a.entry.pull_count > b.entry.pull_count;
    return a.entry.name < b.entry.name;
  });
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto& r = out[i];
    // The front tag is the best one after the sort above. If the first entry's best tag is TooBig,
    // it gets the ordinary label "not recommended", and no entry in the list is marked as
    // recommended.
    const bool fits = !r.tags_with_fit.empty() && r.tags_with_fit.front().fit.verdict != FitKind::TooBig;
    // The top entry is the recommendation only when this machine can run it.
    if (i == 0 && fits) r.recommendation_label = "recommended";
    else r.recommendation_label = r.tags_with_fit.empty() ? "not recommended" : fit_label(r.tags_with_fit.front().fit.verdict);
  }
  return out;
}

}  // namespace parlova
