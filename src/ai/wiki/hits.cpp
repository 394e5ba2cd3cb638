/*
 * Turns tool answers into one kind of candidate and picks the pages to read. The find and grep
 * parsers share a walk over "matches" and mark their hits with the caller's origin number. The
 * merge then goes over a view sorted by score in several passes, which share the set of chosen
 * paths, so no page is taken twice, and which stop at the cap; its result is in the order of
 * picking. check_page_path stands apart and resolves a page name to a real file.
 */
#include "ai/wiki/hits.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <set>

#include "util/text_util.h"

namespace parlova {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCandidates = 4;

std::vector<WikiCandidate> parse_matches(const Json& result, std::size_t origin,
                                         std::optional<WikiCandidate> (*one)(const Json&, std::size_t)) {
  std::vector<WikiCandidate> out;
  if (!result.is_object()) return out;
  auto matches = result.find("matches");
  if (matches == result.end() || !matches->is_array()) return out;
  for (const auto& m : *matches) {
    // An element the parser rejects is skipped; the hits around it still count.
    if (auto hit = one(m, origin)) out.push_back(std::move(*hit));
  }
  return out;
}

// IEEE 754 total order as a signed integer: -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
std::int64_t total_order_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  // Raw bits of negative doubles grow as the value falls. Flipping all but the sign bit reverses
  // them, so that -2.0 gets a smaller key than -1.0.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// Highest score first; equal scores keep the order of the list.
std::vector<const WikiCandidate*> by_score(const std::vector<WikiCandidate>& hits) {
  // The pointers lead into `hits`, which must outlive the order and stay unchanged.
  std::vector<const WikiCandidate*> order;
  for (const auto& h : hits) order.push_back(&h);
  std::stable_sort(order.begin(), order.end(), [](const WikiCandidate* a, const WikiCandidate* b) {
    // Comparing keys instead of doubles keeps the ordering strict even with NaN among the scores,
    // which the sort requires.
    return total_order_key(a->score) > total_order_key(b->score);
  });
  return order;
}

}  // namespace

std::optional<WikiCandidate> parse_find_match(const Json& element, std::size_t origin) {
  if (!element.is_object()) return std::nullopt;
  auto id = json_text_member(element, "id");
  if (!id) return std::nullopt;
  WikiCandidate c;
  c.path = std::move(*id);
  c.title = json_text_member(element, "title");
  c.domain = json_text_member(element, "domain");
  c.section = json_text_member(element, "section");
  c.snippet = json_text_member(element, "snippet");
  auto score = element.find("score");
  c.score = score != element.end() && score->is_number() ? score->get<double>() : 0.0;
  c.origin = origin;
  return c;
}

std::optional<WikiCandidate> parse_grep_match(const Json& element, std::size_t origin) {
  if (!element.is_object()) return std::nullopt;
  auto id = json_text_member(element, "page_id");
  if (!id) return std::nullopt;
  WikiCandidate c;
  c.path = std::move(*id);
  c.section = json_text_member(element, "section");
  c.snippet = json_text_member(element, "snippet");
  // Grep matches get a fixed score, which ranks them below a find hit of 0.6 and above one of 0.4.
  // Their domain stays unset, so the pass over new domains skips them.
  c.score = 0.5;
  c.origin = origin;
  return c;
}

std::vector<WikiCandidate> parse_find_matches(const Json& result, std::size_t origin) {
  return parse_matches(result, origin, parse_find_match);
}

std::vector<WikiCandidate> parse_grep_matches(const Json& result, std::size_t origin) {
  return parse_matches(result, origin, parse_grep_match);
}

std::string check_page_path(const std::string& page, const WikiProjectPaths& paths) {
  std::string rel = normalize_wiki_relpath(page);
  std::string lower = ascii_lowercase(rel);
  // The ending is compared in lower case but the name keeps its spelling: "Notes.MD" stays as it
  // is, "Notes" becomes "Notes.md".
  if (lower.size() < 3 || lower.compare(lower.size() - 3, 3, ".md") != 0) rel += ".md";
  std::error_code ec;
  // Resolves links and ".." and fails for a missing file, so the two checks below judge where the
  // page really lies.
  auto canonical = fs::canonical(paths.wiki_dir / rel, ec);
  if (ec) throw WikiError("The Morvane page no longer exists inside the linked wiki");
  if (!path_within(canonical, paths.linked_folder)) throw WikiError("The Morvane page is outside the linked folder");
  if (!path_within(canonical, paths.wiki_dir)) throw WikiError("The Morvane page is outside wiki/");
  std::string out = canonical.lexically_relative(paths.wiki_dir).generic_string();
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::vector<WikiCandidate> merge_wiki_candidates(const std::vector<WikiCandidate>& hits, std::size_t queries,
                                                 std::size_t origins) {
  std::vector<WikiCandidate> out;
  std::set<std::string> chosen;
  auto order = by_score(hits);
  auto full = [&] { return out.size() >= kMaxCandidates; };
  auto take = [&](const WikiCandidate& c) {
    chosen.insert(c.path);
    out.push_back(c);
  };
  // Takes the origin's best page not chosen yet, so a page already found by another query gives
  // way to the next best; adds nothing when none is left.
  auto best_new_of = [&](std::size_t origin) {
    for (const auto* h : order) {
      if (h->origin == origin && !chosen.count(h->path)) return take(*h);
    }
  };

  // With 3 queries and 2 patterns, and a new page for each, origins 1, 2, 0 and 3 fill the four
  // places and pattern 4 gets none. With five queries, 1 to 4 can fill them before the whole
  // question has its turn.
  for (std::size_t o = 1; o < queries && !full(); ++o) best_new_of(o);
  if (!full() && queries > 0) best_new_of(0);
  for (std::size_t o = queries; o < origins && !full(); ++o) best_new_of(o);

  std::set<std::string> domains;
  for (const auto& c : out) {
    if (c.domain) domains.insert(*c.domain);
  }
  for (const auto* h : order) {
    if (full()) return out;
    if (chosen.count(h->path) || !h->domain) continue;
    // insert reports true just for a domain not seen before, so this pass adds at most one page
    // for each new domain.
    if (domains.insert(*h->domain).second) take(*h);
  }
  for (const auto* h : order) {
    if (full()) return out;
    if (!chosen.count(h->path)) take(*h);
  }
  return out;
}

}  // namespace parlova
