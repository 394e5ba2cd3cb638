#pragma once
// What the wiki navigator asks the companion server, derived from a question by fixed rules
// (no language model): up to three search queries and up to three grep patterns. The
// question is usually a stretch of a live transcript, often Spanish, so the rules look for a
// "¿...?" clause or a clause opened by a Spanish cue phrase, and prefer code-like tokens
// (digits, camel case, capitals), which a text search finds best. Pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parlova {

// Zero to three queries; the first is always the question with its white space collapsed.
std::vector<std::string> build_wiki_queries(std::string_view question);

// Zero to three tokens of the question, spelled as written, most code-like first.
std::vector<std::string> pick_grep_patterns(std::string_view question);

// How code-like a text is: the sum of its tokens' scores (digits, camel case, capitals, length).
std::uint32_t term_distinctiveness(std::string_view text);

}  // namespace parlova
