/*
 * Turns raw search answers into candidates, checks candidate paths against pages on disk, and
 * merges candidates from several calls into one short list. The origin number given to a parser is
 * stored on each hit and later tells the merge which call found it. Parsing and merging run purely
 * in memory, while the path test builds a small wiki in a temporary folder. The tables put the
 * expected value beside the input, so a new case is one more row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "ai/wiki/hits.h"
#include "support/temp_home.h"

namespace parlova {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> paths_of(const std::vector<WikiCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.path);
  return out;
}

TEST(WikiHits, MatchesAreReadFieldByFieldAndMalformedOnesSkipped) {
  // Three of the six entries survive: "sales/pricing", "a" and "b". A numeric id, a missing id and
  // a bare string each drop their entry, while a wrong type in another field loses just that
  // field.
  Json find = parse_json(R"({"matches":[
      {"id":"sales/pricing","title":"Pricing","domain":"sales","section":"Plans","snippet":"40 euros","score":0.9},
      {"id":5,"title":"number id"},
      {"title":"no id"},
      {"id":"a","score":"0.9","title":7},
      {"id":"b","score":3},
      "not an object"]})");
  auto hits = parse_find_matches(find, 2);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].path, "sales/pricing");
  EXPECT_EQ(hits[0].title, "Pricing");
  EXPECT_EQ(hits[0].domain, "sales");
  EXPECT_EQ(hits[0].section, "Plans");
  EXPECT_EQ(hits[0].snippet, "40 euros");
  EXPECT_EQ(hits[0].score, 0.9);
  EXPECT_EQ(hits[0].origin, 2u);
  EXPECT_EQ(hits[1].score, 0.0);         // a score written as text counts as none
  EXPECT_FALSE(hits[1].title.has_value());  // a title that is not text is absent
  EXPECT_EQ(hits[2].score, 3.0);

  // Grep answers name the page under "page_id", not "id", so the entry that has a "path" alone is
  // dropped.
  auto grep = parse_grep_matches(parse_json(R"({"matches":[{"page_id":"ops/oncall.md","section":"S","snippet":"x",
      "score":0.9,"title":"T"},{"path":"no page_id"}]})"), 4);
  ASSERT_EQ(grep.size(), 1u);
  EXPECT_EQ(grep[0].score, 0.5);  // grep hits all rank alike, whatever the server says
  EXPECT_FALSE(grep[0].title.has_value());
  EXPECT_EQ(grep[0].section, "S");
  EXPECT_EQ(grep[0].origin, 4u);

  // Four wrong shapes: a bare array, "matches" as an object, the list under another key, and null.
  // They must count as no hits, not throw.
  for (const char* shape : {R"([])", R"({"matches":{}})", R"({"results":[{"id":"a"}]})", "null"}) {
    EXPECT_TRUE(parse_find_matches(parse_json(shape), 0).empty()) << shape;
    EXPECT_TRUE(parse_grep_matches(parse_json(shape), 0).empty()) << shape;
  }
}

TEST(WikiHits, PagePathsMustNameAnExistingPageInTheLinkedFolder) {
  testing::TempHome home;
  fs::path wiki = fs::canonical(home.path()) / "proj/wiki";
  for (const char* page : {"sales/pricing.md", "sales/Upper.MD", "support/faq.md"}) {
    fs::create_directories((wiki / page).parent_path());
    std::ofstream(wiki / page) << "# page\n";
  }
  // By its text sales/escape/faq.md lies inside the linked folder, but the link leads to
  // support/faq.md, so a check on the text alone would accept it.
  fs::create_directory_symlink(wiki / "support", wiki / "sales/escape");
  // Filled by hand, without resolving a project. The launcher named here is never created, so the
  // page check has to work without it.
  WikiProjectPaths paths{wiki.parent_path(), wiki, wiki / "sales", wiki.parent_path() / "launcher"};

  struct Case {
    std::string page, result;  // result: the relative path, or the error text
  };
  // A missing ".md" is added, and "Upper.MD" keeps its own ending. "sales/../support/faq.md" is
  // refused for its "..", although the page it leads to exists.
  std::vector<Case> cases = {
      {"sales/pricing", "sales/pricing.md"},
      {"sales/pricing.md", "sales/pricing.md"},
      {"./sales\\pricing", "sales/pricing.md"},
      {"sales/Upper.MD", "sales/Upper.MD"},
      {"sales/gone", "The Morvane page no longer exists inside the linked wiki"},
      {"", "The Morvane page no longer exists inside the linked wiki"},
      {"support/faq.md", "The Morvane page is outside the linked folder"},
      {"sales/escape/faq.md", "The Morvane page is outside the linked folder"},
      {"sales/../support/faq.md", "Morvane returned a path outside wiki/"},
      {"/etc/passwd", "Morvane returned a path outside wiki/"},
  };
  // One field serves both outcomes: a call that returns where a refusal is due fails too, because
  // no path equals an error text.
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(check_page_path(c.page, paths), c.result) << c.page;
    } catch (const WikiError& e) {
      EXPECT_EQ(e.what(), c.result) << c.page;
    }
  }
}

WikiCandidate hit(std::string path, double score, std::size_t origin, std::optional<std::string> domain = {}) {
  WikiCandidate c;
  c.path = std::move(path);
  c.score = score;
  c.origin = origin;
  c.domain = std::move(domain);
  return c;
}

TEST(WikiHits, MergeCoversEachQueryAndPatternBeforeFillingByScore) {
  struct Case {
    std::string name;
    std::vector<WikiCandidate> hits;
    // Origins below queries are searches, with 0 the whole question; those from queries up to
    // origins - 1 are grep patterns. With 3 and 5, origins 1 and 2 are alternatives and 3 and 4
    // are patterns.
    std::size_t queries, origins;
    std::vector<std::string> merged;
  };
  // The list stops at four. In the first case origin 1 gives a, the question gives b because a is
  // taken, and the patterns give d and e; c is left out although its 0.6 beats their 0.5.
  std::vector<Case> cases = {
      {"alternatives, then the question, then each pattern",
       {hit("a", 0.9, 0, "sales"), hit("b", 0.8, 0, "sales"), hit("a", 0.7, 1), hit("c", 0.6, 1, "tech"),
        hit("d", 0.5, 3), hit("a", 0.5, 3), hit("e", 0.5, 4)},
       3, 5, {"a", "b", "d", "e"}},
      {"one query: new domains before the rest by score",
       {hit("a", 0.9, 0, "sales"), hit("b", 0.8, 0, "sales"), hit("c", 0.7, 0, "sales"), hit("d", 0.6, 0, "tech"),
        hit("e", 0.5, 0)},
       1, 1, {"a", "d", "b", "c"}},
      {"a grep hit ranks between find hits of 0.7 and 0.3",
       {hit("low", 0.3, 0), hit("high", 0.7, 0), hit("g", 0.5, 1), hit("x", 0.1, 0), hit("y", 0.05, 0)},
       1, 2, {"high", "g", "low", "x"}},
      {"same path from two calls is one candidate; other spellings are not",
       {hit("p", 0.9, 0), hit("p", 0.4, 1), hit("p.md", 0.5, 2)}, 2, 3, {"p", "p.md"}},
      {"equal scores keep the order of the list; negative zero ranks below zero",
       {hit("n", -0.0, 0), hit("z1", 0.0, 0), hit("z2", 0.0, 0)}, 1, 1, {"z1", "z2", "n"}},
      {"not a number ranks first, as the total order puts it",
       {hit("a", 1.0, 0), hit("nan", std::numeric_limits<double>::quiet_NaN(), 0)}, 1, 1, {"nan", "a"}},
      {"no hits", {}, 2, 4, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_of(merge_wiki_candidates(c.hits, c.queries, c.origins)), c.merged) << c.name;
  }
}

}  // namespace
}  // namespace parlova
