/*
 * Turns a user's question into short search texts for the wiki: build_wiki_queries makes up to
 * three queries, pick_grep_patterns up to three single tokens. Both rest on decode, which pairs
 * each code point with its byte range, so words and tokens can be cut from the original text
 * without splitting a character. Tokens are ranked by how much they look like identifiers, through
 * digits, inner capitals or a lack of lowercase letters. Clauses are found by Spanish question
 * marks or, failing that, by Spanish cue phrases. Words and tokens are views into the caller's
 * text, which must outlive them.
 */
#include "ai/wiki/queries.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "util/text_util.h"

namespace parlova {

namespace {

struct Char {
  UChar32 c;
  std::size_t begin, end;  // byte range in the text
};

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT gives a negative value for ill-formed bytes. They count as one replacement
    // character, while the byte range still covers the original bytes.
    if (c < 0) c = 0xFFFD;
    out.push_back({c, static_cast<std::size_t>(start), static_cast<std::size_t>(i)});
  }
  return out;
}

bool is_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
bool is_numeric(UChar32 c) {
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_lower(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_LOWERCASE); }
bool is_upper(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_UPPERCASE); }
// "_" and "-" keep compound names together: "mcp_client-v2" is one token, not three.
bool is_token_char(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_numeric(c) || c == '_' || c == '-'; }
bool is_ascii_lower(UChar32 c) { return c >= 'a' && c <= 'z'; }

struct Token {
  std::string_view text;
  std::vector<UChar32> chars;
};

// A token holds at least one character, which camel and inner_capitals need, since they read or
// step past the first one unchecked.
std::vector<Token> tokens_of(std::string_view s) {
  std::vector<Token> out;
  auto chars = decode(s);
  for (std::size_t i = 0; i < chars.size();) {
    if (!is_token_char(chars[i].c)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    Token t;
    while (j < chars.size() && is_token_char(chars[j].c)) t.chars.push_back(chars[j++].c);
    t.text = s.substr(chars[i].begin, chars[j - 1].end - chars[i].begin);
    out.push_back(std::move(t));
    i = j;
  }
  return out;
}

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  auto chars = decode(s);
  for (std::size_t i = 0; i < chars.size();) {
    if (is_space(chars[i].c)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && !is_space(chars[j].c)) ++j;
    out.push_back(s.substr(chars[i].begin, chars[j - 1].end - chars[i].begin));
    i = j;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool has_digit(const Token& t) { return std::any_of(t.chars.begin(), t.chars.end(), is_numeric); }
// True for "wikiRoot" but not "WikiRoot", which inner_capitals accepts; "HTTP" fails both for want
// of a lowercase letter.
bool camel(const Token& t) {
  return is_lower(t.chars[0]) && std::any_of(t.chars.begin() + 1, t.chars.end(), is_upper);
}
bool inner_capitals(const Token& t) {
  return std::any_of(t.chars.begin() + 1, t.chars.end(), is_upper) && std::any_of(t.chars.begin(), t.chars.end(), is_lower);
}
// Only a to z count as lowercase here, so plain numbers and words in other scripts pass as well as
// acronyms.
bool no_ascii_lower(const Token& t) { return std::none_of(t.chars.begin(), t.chars.end(), is_ascii_lower); }

bool ascii_ieq(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b); }

// The first spelling stays and a repeat adds nothing, so the list's size, which build_wiki_queries
// tests, counts distinct queries.
void push_unique(std::vector<std::string>& list, std::string q) {
  for (const auto& have : list) {
    if (ascii_ieq(have, q)) return;
  }
  list.push_back(std::move(q));
}

// Trims characters of `set` (all ASCII or the two Spanish marks) from both ends.
std::string_view trim_chars(std::string_view s, std::initializer_list<std::string_view> set) {
  // Repeats until a full pass removes nothing, so the order of `set` does not matter. The marks
  // are strings because "¿" and "¡" take two bytes each in UTF-8.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (auto t : set) {
      if (s.size() >= t.size() && s.substr(0, t.size()) == t) {
        s.remove_prefix(t.size());
        changed = true;
      }
      if (s.size() >= t.size() && s.substr(s.size() - t.size()) == t) {
        s.remove_suffix(t.size());
        changed = true;
      }
    }
  }
  return s;
}

std::string unicode_lower(std::string_view s) {
  std::string out;
  // The root locale keeps the result independent of the user's language; Turkish rules, for
  // example, lower "I" to a dotless letter that would not match the phrases.
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size()))).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Where a phrase of `phrases` starts at word position i of the lower-cased words.
bool phrase_at(const std::vector<std::string>& lower, std::size_t i, std::initializer_list<const char*> phrases) {
  for (const char* phrase : phrases) {
    auto parts = words_of(phrase);
    if (i + parts.size() > lower.size()) continue;
    bool all = true;
    // Words must match whole, punctuation included: "cuando" is found, "cuando," is not.
    for (std::size_t k = 0; k < parts.size() && all; ++k) all = lower[i + k] == parts[k];
    if (all) return true;
  }
  return false;
}

// Splits at each "?" and keeps what follows the last "¿" of the piece: "Hola ¿qué es McpClient?
// Gracias" gives "qué es McpClient". An opening mark without a closing one still counts, since the
// rest of the text is a piece too. Clauses under three words are dropped.
std::vector<std::string> question_clauses(const std::string& normalised) {
  std::vector<std::string> clauses;
  std::size_t start = 0;
  for (;;) {
    auto q = normalised.find('?', start);
    std::string_view piece(normalised.data() + start, (q == std::string::npos ? normalised.size() : q) - start);
    auto mark = piece.rfind("¿");
    if (mark != std::string_view::npos) {
      auto clause = trim_unicode_whitespace(piece.substr(mark + std::string_view("¿").size()));
      clause = trim_chars(clause, {"\n", "\r", " ", ",", ".", ":", ";", "¿", "¡"});
      if (words_of(clause).size() >= 3) clauses.emplace_back(clause);
    }
    if (q == std::string::npos) break;
    start = q + 1;
  }
  if (!clauses.empty()) {
    // The caller uses only the first two clauses, so the most distinctive go first; the bytewise
    // tie-break makes the order independent of their place in the question.
    std::stable_sort(clauses.begin(), clauses.end(), [](const std::string& a, const std::string& b) {
      auto da = term_distinctiveness(a), db = term_distinctiveness(b);
      if (da != db) return da > db;
      return a < b;  // bytewise: std::string compares as unsigned char
    });
    return clauses;
  }

  // Without marked questions, clauses run from one cue phrase to the next and stop at the lead-in.
  // In "No sabemos si el cliente reintenta cuando falla la red del servidor para responder" the
  // cues are words 0 and 6 and the lead-in is word 12, which gives two clauses of six words, kept
  // in text order.
  auto words = words_of(normalised);
  std::vector<std::string> lower;
  for (auto w : words) lower.push_back(unicode_lower(w));
  std::size_t lead_in = words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (phrase_at(lower, i, {"necesitamos consultar", "para responder", "consultar la wiki"})) {
      lead_in = i;
      break;
    }
  }
  std::vector<std::size_t> cues;
  for (std::size_t i = 0; i < lead_in; ++i) {
    if (phrase_at(lower, i, {"tampoco sabemos si", "no sabemos si", "cuando", "y si"})) cues.push_back(i);
  }
  for (std::size_t k = 0; k < cues.size(); ++k) {
    std::size_t end = k + 1 < cues.size() ? cues[k + 1] : lead_in;
    std::string joined = join(words, cues[k], end);
    std::string_view clause = joined;
    // Trimming punctuation can expose spaces and the reverse, so both run until the length stops
    // changing.
    for (bool changed = true; changed;) {
      auto before = clause.size();
      clause = trim_unicode_whitespace(clause);
      clause = trim_chars(clause, {",", ".", ";"});
      changed = clause.size() != before;
    }
    if (words_of(clause).size() >= 5) clauses.emplace_back(clause);
  }
  return clauses;
}

// The longest token of at least 5 characters with a lowercase letter and a capital after its
// first character; the last of equally long ones.
std::optional<std::string> key_token(std::string_view clause) {
  std::optional<std::string> best;
  std::size_t best_len = 0;
  for (const auto& t : tokens_of(clause)) {
    if (t.chars.size() < 5) continue;
    if (!std::any_of(t.chars.begin(), t.chars.end(), is_lower)) continue;
    if (!std::any_of(t.chars.begin() + 1, t.chars.end(), is_upper)) continue;
    if (t.chars.size() >= best_len) {
      best_len = t.chars.size();
      best = std::string(t.text);
    }
  }
  return best;
}

}  // namespace

// Adds up over all tokens of two or more characters, so a clause with several identifiers outranks
// one with a single name. "wikiRoot" scores 100 + 1 = 101 and "2024" scores 120 + 8 = 128. The sum
// is 64-bit and capped on return instead of wrapping.
std::uint32_t term_distinctiveness(std::string_view text) {
  std::uint64_t sum = 0;
  for (const auto& t : tokens_of(text)) {
    if (t.chars.size() < 2) continue;
    if (has_digit(t)) sum += 120;
    if (camel(t)) {
      sum += 100;
    } else if (inner_capitals(t)) {
      sum += 50;
    } else if (no_ascii_lower(t)) {
      sum += 8;
    }
    if (t.chars.size() > 8) {
      sum += 4;
    } else if (t.chars.size() >= 7) {
      sum += 1;
    }
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<std::string> build_wiki_queries(std::string_view question) {
  auto words = words_of(question);
  std::string normalised = join(words, 0, words.size());
  if (normalised.empty()) return {};
  std::vector<std::string> queries{normalised};

  auto clauses = question_clauses(normalised);
  // A clause is narrowed to its longest mixed-case token when it has one; otherwise the whole
  // clause is the query.
  for (std::size_t i = 0; i < clauses.size() && i < 2; ++i) {
    push_unique(queries, key_token(clauses[i]).value_or(clauses[i]));
  }

  if (queries.size() <= 2) {
    std::size_t n = words.size();
    std::vector<std::pair<std::size_t, std::size_t>> windows;  // start, length
    if (n > 20) {
      // Two windows of seven words, from around the first and the second third: with 30 words they
      // start at words 7 and 20, counted from 0.
      for (std::size_t start : {n / 3 - 3, (2 * n) / 3}) windows.emplace_back(std::min(start, n - 7), 7);
    } else {
      for (std::size_t size : {5, 6}) {
        // Shorter questions use their last five and last six words, and only when that leaves
        // something out: eight words give starts 3 and 2, five words give no window.
        if (n > size) windows.emplace_back(n - size, size);
      }
    }
    for (auto [start, size] : windows) {
      if (queries.size() > 2) break;
      push_unique(queries, join(words, start, start + size));
    }
  }
  return queries;
}

std::vector<std::string> pick_grep_patterns(std::string_view question) {
  struct Scored {
    std::string_view text;
    int score;
  };
  std::vector<Scored> scored;
  for (const auto& t : tokens_of(question)) {
    if (t.chars.size() < 2) continue;
    // Only the first kind that fits counts, unlike the sums in term_distinctiveness. In "How does
    // McpClient use HTTP in mcp_v2?" the scores are mcp_v2 200, McpClient 100 and HTTP 20;
    // ordinary words get 0 and are left out, so the result may be empty.
    int score = has_digit(t) ? 200 : camel(t) ? 150 : inner_capitals(t) ? 100 : no_ascii_lower(t) ? 20 : 0;
    if (score > 0) scored.push_back({t.text, score});
  }
  // A stable sort keeps tokens of equal score in the order of the question, which decides who gets
  // the three places.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::string> kept;
  for (const auto& s : scored) {
    if (kept.size() == 3) break;
    if (std::none_of(kept.begin(), kept.end(), [&](const std::string& k) { return ascii_ieq(k, s.text); })) {
      kept.emplace_back(s.text);
    }
  }
  return kept;
}

}  // namespace parlova
