#pragma once
// Search hits of the companion server and the few candidate pages the navigator reads.
// The merge does not just take the four best scores: it takes the best new page of each
// alternative query, then of the whole question, then of each grep pattern, then of domains
// not yet covered, and only then fills up by score, so the pages read cover the question
// from as many angles as possible. Synchronous; only check_page_path reads the file system.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ai/wiki/project.h"
#include "util/json.h"

namespace parlova {

// One hit of "wiki_find" or "wiki_grep"; after the merge, one page to read.
struct WikiCandidate {
  std::string path;  // as the server wrote it
  std::optional<std::string> title, domain, section, snippet;
  double score = 0;
  // The query (0 = the whole question) or, past the queries, the grep pattern that found it.
  std::size_t origin = 0;
};

// One "matches" element; nothing when it has no text "id" (find) or "page_id" (grep).
std::optional<WikiCandidate> parse_find_match(const Json& element, std::size_t origin);
std::optional<WikiCandidate> parse_grep_match(const Json& element, std::size_t origin);
// The hits of a tool answer's "matches", in order; empty for any other shape.
std::vector<WikiCandidate> parse_find_matches(const Json& result, std::size_t origin);
std::vector<WikiCandidate> parse_grep_matches(const Json& result, std::size_t origin);

// The existing page's path relative to wiki/ (".md" added when missing), when it lies within
// the linked folder; throws WikiError otherwise.
std::string check_page_path(const std::string& page, const WikiProjectPaths& paths);

// At most four candidates, best first. `queries` is the number of queries, `origins` the
// number of queries plus patterns.
std::vector<WikiCandidate> merge_wiki_candidates(const std::vector<WikiCandidate>& hits, std::size_t queries,
                                                 std::size_t origins);

}  // namespace parlova
