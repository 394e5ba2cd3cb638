/*
 * Checks how models are matched to a machine and how the online model list is read, ranked and
 * cached. The first tests pass plain values to the fit, parsing and scoring functions and compare
 * exact texts and numbers. Later ones call load_library_entries against a loopback HTTP server,
 * where a list can come from memory, from the cache file or from the network. The library address
 * and the list in memory outlast a single test, so tests that change them restore the one and
 * reset the other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "ai/engine/local_engine.h"
#include "ai/engine/registry.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "support/test_core.h"
#include "support/wav_file.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;

// The gpu verdict needs 1500 MB of VRAM beyond the model's minimum: with 700, 2200 is gpu and 2199
// gpuTight. Exactly the minimum, 3000 of 3000, is still gpuTight, and 2999 turns to RAM. The notes
// round gigabytes down, so 4000 MB reads as 3 GB.
TEST(EngineFit, VerdictsAndNotes) {
  struct Case {
    std::uint32_t min_ram, min_vram, ram, vram;
    // A set override replaces the detected VRAM even when it is 0: the row with 24000 MB detected
    // then ends on the CPU.
    std::optional<std::uint32_t> override_mb;
    const char* kind;
    const char* note;
  } cases[] = {
      {1500, 700, 8000, 2200, {}, "gpu", "Fits on the GPU (0 GB of 2 GB free VRAM)."},
      {1500, 700, 8000, 2199, {}, "gpuTight", "Just fits on the GPU (0 GB · 2 GB free). May overflow with long context."},
      {5000, 3000, 8000, 4000, {}, "gpuTight", "Just fits on the GPU (2 GB · 3 GB free). May overflow with long context."},
      {5000, 3000, 8000, 3000, {}, "gpuTight", nullptr},
      {5000, 3000, 16384, 2999, {}, "cpu", "Fits in RAM (4 GB · CPU-only, ~3-10 tok/s)."},
      {5000, 3000, 6000, 0, {}, "cpuTight", "Tight on RAM (4 GB minimum, you have 5 GB). Risk of swapping."},
      {80000, 48000, 32768, 8192, {}, "tooBig", "No cabe: necesita 78 GB RAM o 46 GB VRAM."},
      {80000, 48000, 32768, 0, 49152, "gpuTight", nullptr},
      {5000, 3000, 16384, 24000, 0, "cpu", nullptr},
      {UINT32_MAX, UINT32_MAX, 0, UINT32_MAX, {}, "gpuTight", nullptr},
  };
  for (const auto& c : cases) {
    // The last row guards the margin against overflow: in 32 bits UINT32_MAX + 1500 would wrap to
    // 1499, and the verdict would be gpu instead of gpuTight.
    auto v = fit_verdict(c.min_ram, c.min_vram, c.ram, c.vram, c.override_mb);
    EXPECT_EQ(fit_kind_name(v.verdict), c.kind) << c.min_vram << " " << c.vram;
    if (c.note) {
      EXPECT_EQ(v.note, c.note);
    }
  }
}

// Rows are addressed by position, so adding or moving a catalogue entry means changing the counts
// and indexes here. Row 17 is too big for this machine and becomes gpuTight once the override
// gives 49152 MB.
TEST(EngineFit, CuratedCatalogueInOrderWithFit) {
  auto rows = catalog_json();
  ASSERT_EQ(rows.size(), 19u);
  EXPECT_EQ(rows[0]["id"], "qwen2.5:0.5b");
  EXPECT_EQ(rows[18]["id"], "qwen2.5:32b");
  EXPECT_EQ(rows[5]["tags"], Json::parse(R"(["small","multilingual","default","recommended"])"));
  SystemInfo sys;
  sys.total_ram_mb = 16384;
  sys.vram_available_mb = 4000;
  auto fit = catalog_with_fit(sys, std::nullopt);
  ASSERT_EQ(fit.size(), 19u);
  EXPECT_EQ(fit[5]["fit"]["verdict"], "gpuTight");
  EXPECT_EQ(fit[5].begin().key(), "id");
  EXPECT_EQ(fit[17]["fit"]["verdict"], "tooBig");
  EXPECT_EQ(catalog_with_fit(sys, 49152)[17]["fit"]["verdict"], "gpuTight");
}

// Text that is no plain count, such as a bare M or a grouped 1,234, gives 0 and no error. Outer
// blanks and the case of the suffix do not matter.
TEST(EngineLibrary, PullCountsAndSizes) {
  struct Count {
    const char* text;
    std::uint64_t want;
  } counts[] = {{"110.3M", 110300000}, {"52K", 52000}, {"1.2B", 1200000000}, {"900", 900},
                {"M", 0},              {"1,234", 0},   {"", 0},              {"-5", 0}, {" 7k ", 7000}};
  for (const auto& c : counts) EXPECT_EQ(parse_pull_count(c.text), c.want) << c.text;
  EXPECT_FLOAT_EQ(*parse_params_b("1.5B"), 1.5f);
  EXPECT_FLOAT_EQ(*parse_params_b("7b"), 7.0f);
  // These give no value at all, which is not the same as 0.
  for (const char* none : {"8x7b", "270m", "e2b", "b", ""}) EXPECT_FALSE(parse_params_b(none)) << none;
  // The escaped ampersand is decoded before the others, so the first entity is decoded twice and
  // ends as a less-than sign.
  EXPECT_EQ(decode_html_entities("  a &amp;lt; b &#39;c&#39; &quot;d&quot; &gt; "), "a < b 'c' \"d\" >");
}

std::string block(const std::string& name, const std::string& inner) {
  return "<li x-test-model><a href=\"/library/" + name + "\"><div x-test-model-title title=\"" + name + "\">" + inner +
         "</li>";
}

TEST(EngineLibrary, ParsesTheLibraryPage) {
  std::string page = "<html><ul>";
  // The repeats tell two rules apart. Capabilities are unique within the item, so the second tools
  // goes, as do the blank one and the one of 32 characters. Sizes lose only a repeat that directly
  // follows: 7b, 7b, 14b, 7b, e2b becomes 7b, 14b, 7b, e2b.
  page += block("qwen2.5",
                "<p class=\"max-w-lg break-words text-neutral-800 text-md\">Qwen &amp; friends &lt;3</p>"
                "<span x-test-capability class=\"c\">tools</span><span x-test-capability>vision</span>"
                "<span x-test-capability>tools</span><span x-test-capability>" + std::string(32, 'x') + "</span>"
                "<span x-test-capability> </span>"
                "<span x-test-size class=\"s\">7b</span><span x-test-size>7b</span><span x-test-size>14b</span>"
                "<span x-test-size>7b</span><span x-test-size>e2b</span>"
                "<span x-test-pull-count>110.3M</span>");
  page += block("nosummary", "<span x-test-pull-count>2B</span>");
  // None of these leftovers may become an entry: a title div without its attribute, a title whose
  // quote never closes, and a name that merely begins like a marker.
  page += "<li x-test-model><div x-test-model-title>no title attribute</div></li>";
  page += "<li x-test-model><div x-test-model-title title=\"unclosed";
  page += "<div x-test-model-titles></div>x-test-model";
  auto entries = parse_library_page(page);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "nosummary");  // more pulls first
  EXPECT_FALSE(entries[0].summary);
  auto& q = entries[1];
  EXPECT_EQ(q.summary, "Qwen & friends <3");
  EXPECT_EQ(q.capabilities, (std::vector<std::string>{"tools", "vision"}));
  ASSERT_EQ(q.tags.size(), 4u);
  EXPECT_EQ(q.tags[0].size, "7b");
  EXPECT_EQ(q.tags[1].size, "14b");
  EXPECT_EQ(q.tags[2].size, "7b");
  EXPECT_FALSE(q.tags[3].params_b);
  EXPECT_EQ(q.pull_count, 110300000u);
  EXPECT_EQ(to_json_text(registry_entry_json(entries[0])),
            R"({"name":"nosummary","summary":null,"capabilities":[],"tags":[],"pullCountDisplay":"2B","pullCount":2000000000})");
}

// Every third item has 5K pulls, 50 in all, and the other 100 have 1K, so the cut at 100 falls
// inside a tie. The sort must keep equal items in page order for m1 to land at index 50.
TEST(EngineLibrary, KeepsTheHundredMostPulledInPageOrder) {
  std::string page;
  for (int i = 0; i < 150; ++i)
    page += block("m" + std::to_string(i), "<span x-test-pull-count>" + std::to_string(i % 3 == 0 ? 5 : 1) + "K</span>");
  auto entries = parse_library_page(page);
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries[0].name, "m0");
  EXPECT_EQ(entries[1].name, "m3");
  EXPECT_EQ(entries[50].name, "m1");  // the 50 of 5K first, then ties of 1K in page order
  EXPECT_EQ(entries[51].name, "m2");
}

RegistryEntry entry(const std::string& name, std::vector<std::string> sizes, std::uint64_t pulls = 0,
                    std::vector<std::string> caps = {}) {
  RegistryEntry e;
  e.name = name;
  for (auto& s : sizes) e.tags.push_back({parse_params_b(s), s});
  e.pull_count = pulls;
  e.capabilities = std::move(caps);
  return e;
}

// 7b needs 5540 of the 6144 MB, which leaves 604, less than the 1500 margin, so it is a tight fit.
// It still scores above 0.5b, 2866 against 2744, while 70b falls far below zero.
TEST(EngineRanking, TagsAreOrderedByFitAndSize) {
  auto ranked = rank_registry_entries({entry("model", {"0.5b", "7b", "70b"})}, 32768, 6144, std::nullopt);
  ASSERT_EQ(ranked.size(), 1u);
  const auto& r = ranked[0];
  ASSERT_EQ(r.tags_with_fit.size(), 3u);
  EXPECT_EQ(r.tags_with_fit[0].size, "7b");
  EXPECT_EQ(r.tags_with_fit[0].min_ram_mb, 6840u);
  EXPECT_EQ(r.tags_with_fit[0].min_vram_mb, 5540u);
  EXPECT_EQ(tag_score(r.tags_with_fit[0]), 2866);
  EXPECT_EQ(r.tags_with_fit[1].size, "0.5b");
  EXPECT_EQ(tag_score(r.tags_with_fit[1]), 2744);
  EXPECT_EQ(r.tags_with_fit[2].size, "70b");
  EXPECT_EQ(tag_score(r.tags_with_fit[2]), -9340);
  EXPECT_EQ(r.best_tag, "7b");
  EXPECT_EQ(r.recommendation_reason, "7b can fit on the GPU, but leaves little room for long context.");
}

// The version part is 120 for each major and 40 for each minor step: qwen3.5 gives 360 + 200 = 560
// and llama3.2 gives 360 + 80 = 440. A name without a version adds nothing.
TEST(EngineRanking, ScoreParts) {
  TagWithFit none_best;
  struct Case {
    RegistryEntry e;
    std::int32_t want;  // without a best tag: -4000 plus the other parts
  } cases[] = {
      {entry("llama3.2", {}), -4000 + 440 + 620 + 220},
      {entry("qwen3.5", {}), -4000 + 120 * 3 + 40 * 5 + 800 + 220},
      {entry("qwen2.5-coder", {}), -4000 + 440 + 500 + 220 - 450},
      {entry("phi4-mini", {}), -4000 + 480 + 0 + 120},
      {entry("deepseek-r1", {}, 0, {"Thinking"}), -4000 + 120 - 280},
      {entry("plain", {}, 2000000), -4000 + 283},
      {entry("plain", {}), -4000},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_sort_score(c.e, nullptr), c.want) << c.e.name;
}

// zeta is given before alpha, so their order must come from the name and not from the input. Both
// have the same fit, yet the recommended label goes to the first and zeta gets the CPU one.
TEST(EngineRanking, OrderAndLabels) {
  auto ranked = rank_registry_entries(
      {entry("zeta", {"e2b"}, 10), entry("alpha", {"e2b"}, 10), entry("tagless", {}, 1000), entry("huge", {"400b"}, 5)},
      8192, 0, std::nullopt);
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0].entry.name, "alpha");  // equal scores and pulls: by name
  EXPECT_EQ(ranked[0].recommendation_label, "recommended");
  EXPECT_EQ(ranked[1].entry.name, "zeta");
  EXPECT_EQ(ranked[1].recommendation_label, "CPU viable");
  EXPECT_EQ(ranked.back().recommendation_label, "not recommended");
  EXPECT_TRUE(rank_registry_entries({}, 1, 1, std::nullopt).empty());

  // On a machine where nothing fits, the top entry is not called a recommendation.
  auto nothing_fits = rank_registry_entries({entry("big", {"70b"})}, 1024, 0, std::nullopt);
  EXPECT_EQ(nothing_fits[0].recommendation_label, "not recommended");
  // The best tag is the best of those given, whether or not it fits.
  auto j = nothing_fits[0].to_json();
  EXPECT_EQ(j["bestTag"], "70b");
  EXPECT_EQ(j["tagsWithFit"][0]["fit"]["verdict"], "tooBig");
}

// The library page served from a loopback server, with the cache in a temporary home.
struct LibraryFixture : ::testing::Test {
  testing::TempHome home;
  testing::FakeHttpServer server;
  std::string saved_base;
  // A list left in memory by an earlier test would answer without a request to this server, so it
  // is dropped before each test.
  void SetUp() override {
    saved_base = engine_options().library_base;
    engine_options().library_base = server.url();
    reset_catalog_memory();
  }
  void TearDown() override {
    engine_options().library_base = saved_base;
    reset_catalog_memory();
  }
  void serve_page(const std::string& name) {
    server.serve("/library", {200, block(name, "<span x-test-size>3b</span><span x-test-pull-count>1M</span>")});
  }
};

TEST_F(LibraryFixture, FetchesOnceAndCachesAtomically) {
  serve_page("first");
  auto a = load_library_entries(false);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].name, "first");
  EXPECT_EQ(server.last_headers("/library")["user-agent"], "Mozilla/5.0 parlova-registry/1.0");
  auto cached = read_catalog_cache();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->entries[0].name, "first");
  EXPECT_FALSE(fs::exists(catalog_cache_path().string() + ".tmp"));

  // From here the server would answer second, so getting first shows that no request was made.
  // Forcing skips both the memory and the disk copy.
  serve_page("second");
  EXPECT_EQ(load_library_entries(false)[0].name, "first");  // memory
  reset_catalog_memory();
  EXPECT_EQ(load_library_entries(false)[0].name, "first");  // fresh disk copy
  EXPECT_EQ(server.hits("/library"), 1);
  EXPECT_EQ(load_library_entries(true)[0].name, "second");
  EXPECT_EQ(server.hits("/library"), 2);
}

// The checks without a cache must come first, while the temporary home is still empty. A page that
// lists no model counts as a failure just like a 503.
TEST_F(LibraryFixture, FailuresFallBackToAStaleCache) {
  // Without a cache each failure is reported.
  server.serve("/library", {503, "down"});
  try {
    load_library_entries(true);
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "library http 503 Service Unavailable");
  }
  server.serve("/library", {200, "<html>no models</html>"});
  EXPECT_THROW(load_library_entries(true), EngineError);

  // A stale cache (or one dated in the future) answers every kind of failure.
  for (std::uint64_t fetched_at : {std::uint64_t{1}, std::uint64_t{4000000000}}) {
    write_catalog_cache({fetched_at, {entry("cached", {"3b"})}});
    reset_catalog_memory();
    server.serve("/library", {503, "down"});
    EXPECT_EQ(load_library_entries(false)[0].name, "cached");
    server.serve("/library", {200, "<html>no models</html>"});
    EXPECT_EQ(load_library_entries(false)[0].name, "cached");
  }
}

// A port nothing listens on (taken and given back at once): the connection is refused.
std::string closed_base() {
  testing::FakeHttpServer gone;
  return gone.url();
}

// Whole seconds since the epoch, the unit of the cache's fetched_at; subtracting an age gives a
// cache that old.
std::uint64_t now_s() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A refused connection is handled unlike a bad HTTP answer: an old cache is not used and the
// caller gets the error. A cache of 3600 seconds still counts as fresh, one of 86400 + 60 no
// longer does, and forcing passes over even the fresh one.
TEST_F(LibraryFixture, OfflineSaysSoInsteadOfServingAStaleCache) {
  engine_options().library_base = closed_base();
  struct Case {
    const char* what;
    std::optional<std::uint64_t> age;  // of the cache on disk; none without a file
    bool force;
    bool answered;  // from the cache, without the network
  } cases[] = {
      {"no cache", std::nullopt, false, false},
      {"a day-old cache", 86400 + 60, false, false},
      {"a week-old cache", 7 * 86400, false, false},
      {"an hour-old cache, refreshed by hand", 3600, true, false},
      {"an hour-old cache", 3600, false, true},
  };
  for (const auto& c : cases) {
    reset_catalog_memory();
    std::error_code ec;
    fs::remove(catalog_cache_path(), ec);
    if (c.age) write_catalog_cache({now_s() - *c.age, {entry("cached", {"3b"})}});
    if (c.answered) {
      EXPECT_EQ(load_library_entries(c.force)[0].name, "cached") << c.what;
      continue;
    }
    try {
      load_library_entries(c.force);
      ADD_FAILURE() << c.what << ": the stale list was served";
    } catch (const EngineError& e) {
      // rfind from position 0 can match at the start only, so this is a starts-with test; the next
      // check wants some detail after the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("fetch: ", 0), 0u) << c.what << ": " << e.what();
      EXPECT_GT(std::string(e.what()).size(), std::string("fetch: ").size()) << c.what;
    }
  }
  // A failed fetch leaves the cache file as it was.
  auto kept = read_catalog_cache();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->entries[0].name, "cached");
}

TEST(EngineRegistryCommand, RepliesWithTheFetchFailureWhenOffline) {
  testing::TestCore core;
  const std::string saved = engine_options().library_base;
  engine_options().library_base = closed_base();
  reset_catalog_memory();
  write_catalog_cache({now_s() - 86400 - 60, {entry("cached", {"3b"})}});
  auto r = core.invoke("engine_registry", {{"forceRefresh", false}});
  // Restored before the checks, since a failing ASSERT returns at once and would leave the closed
  // address to later tests.
  engine_options().library_base = saved;
  reset_catalog_memory();
  EXPECT_NE(r.status, 200);
  ASSERT_TRUE(r.value.is_string()) << r.value;
  EXPECT_EQ(r.value.get<std::string>().rfind("fetch: ", 0), 0u) << r.value;
}

TEST_F(LibraryFixture, AnUnreadableCacheIsIgnored) {
  // JSON cut off in the middle reads as no cache at all, so the loader goes on to the network.
  testing::write_file(catalog_cache_path(), "{\"fetched_at\": 1, \"entries\": [");
  EXPECT_FALSE(read_catalog_cache());
  serve_page("fresh");
  EXPECT_EQ(load_library_entries(false)[0].name, "fresh");
}

}  // namespace
}  // namespace parlova
