#pragma once
// The model catalogue: memory-fit verdicts, the curated list of models, the engine's public
// library page read into records and cached on disk, and the ranking of those records
// against this machine.
//
// The cache file "ollama_catalog.json" in the engine folder always holds one whole
// {"fetched_at", "entries"} object: it is written to a temporary file and renamed over the
// old one, one writer at a time. A cache younger than a day answers without the network.
// A site that answers with a status outside 2xx or a page without models falls back to the
// cached entries of any age; no connection (or no answer in time) is an error whatever the
// cache holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/system_info.h"
#include "util/json.h"

namespace parlova {

enum class FitKind { Gpu, GpuTight, Cpu, CpuTight, TooBig };
std::string_view fit_kind_name(FitKind kind);

struct FitVerdict {
  FitKind verdict = FitKind::TooBig;
  std::string note;
  Json to_json() const;
};

// The first rule that holds: GPU with 1500 MiB to spare, GPU, RAM with 2000 MiB to spare,
// RAM, too big. The override replaces the free graphics memory entirely.
FitVerdict fit_verdict(std::uint32_t min_ram_mb, std::uint32_t min_vram_mb, std::uint32_t ram_mb, std::uint32_t vram_mb,
                       std::optional<std::uint32_t> vram_override_mb);

struct CatalogEntry {
  const char* id;
  const char* name;
  const char* family;
  const char* summary;
  std::uint32_t size_mb, min_ram_mb, min_vram_mb;
  const char* coach_fit;
  std::vector<const char*> tags;
  Json to_json() const;
};
const std::vector<CatalogEntry>& curated_catalog();
Json catalog_json();
Json catalog_with_fit(const SystemInfo& system, std::optional<std::uint32_t> vram_override_mb);

struct RegistryTag {
  std::optional<float> params_b;
  std::string size;
};

struct RegistryEntry {
  std::string name;
  std::optional<std::string> summary;
  std::vector<std::string> capabilities;
  std::vector<RegistryTag> tags;
  std::optional<std::string> pull_count_display;
  std::uint64_t pull_count = 0;
};

Json registry_entry_json(const RegistryEntry& e);
// Throws JsonReadError when the value is not an entry.
RegistryEntry registry_entry_from_json(const Json& v);

std::string decode_html_entities(std::string_view text);
std::optional<std::string_view> text_between(std::string_view text, std::string_view start, std::string_view end);
// "110.3M" -> 110300000; 0 for what does not read as a number.
std::uint64_t parse_pull_count(std::string_view text);
std::optional<float> parse_params_b(std::string_view size);
// At most 100 entries, most pulled first.
std::vector<RegistryEntry> parse_library_page(std::string_view html);

struct CatalogCache {
  std::uint64_t fetched_at = 0;
  std::vector<RegistryEntry> entries;
};
std::filesystem::path catalog_cache_path();  // throws EngineError
std::optional<CatalogCache> read_catalog_cache();
void write_catalog_cache(const CatalogCache& cache);  // failures leave the old file
// Forgets the in-memory copy (tests start each case from the disk).
void reset_catalog_memory();

// Memory, then disk, then the network, then (for a wrong answer) a stale disk copy. Throws EngineError:
// "client build: ", "fetch: ", "library http ", "read body: ", "no models extracted".
std::vector<RegistryEntry> load_library_entries(bool force_refresh);

struct TagWithFit {
  std::optional<float> params_b;
  std::string size;
  std::uint32_t min_ram_mb = 0, min_vram_mb = 0;
  FitVerdict fit;
};

struct RankedRegistryEntry {
  RegistryEntry entry;
  std::vector<TagWithFit> tags_with_fit;
  std::optional<std::string> best_tag;
  std::string recommendation_label;
  std::string recommendation_reason;
  std::int32_t sort_score = 0;
  Json to_json() const;
};

std::vector<TagWithFit> estimate_tag_fits(const std::vector<RegistryTag>& tags, std::uint32_t ram_mb,
                                          std::uint32_t vram_mb, std::optional<std::uint32_t> vram_override_mb);
std::int32_t tag_score(const TagWithFit& tag);
std::int32_t registry_sort_score(const RegistryEntry& entry, const TagWithFit* best);
std::string recommendation_reason(const TagWithFit* best);
std::vector<RankedRegistryEntry> rank_registry_entries(const std::vector<RegistryEntry>& entries, std::uint32_t ram_mb,
                                                       std::uint32_t vram_mb,
                                                       std::optional<std::uint32_t> vram_override_mb);

}  // namespace parlova
