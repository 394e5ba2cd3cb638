/*
 * Parses a language tag and keeps the process-wide choice in one atomic byte, so threads can read
 * and set it without a lock.
 */
#include "ai/providers/prompt_language.h"

#include <atomic>

#include "util/text_util.h"

namespace parlova::ai {

namespace {
std::atomic<unsigned char> g_language{1};
}

PromptLanguage parse_prompt_language(std::string_view text) {
  std::string t = is_valid_utf8(text) ? ascii_lowercase(trim_unicode_whitespace(text)) : std::string();
  // "en-GB" and "en_us" pass, "eng" does not; invalid UTF-8 was emptied above and so gives
  // Spanish.
  if (t == "en" || (t.size() > 2 && t.starts_with("en") && (t[2] == '-' || t[2] == '_'))) return PromptLanguage::English;
  return PromptLanguage::Spanish;
}

PromptLanguage prompt_language() { return static_cast<PromptLanguage>(g_language.load(std::memory_order_relaxed)); }

void set_prompt_language(PromptLanguage language) {
  g_language.store(static_cast<unsigned char>(language), std::memory_order_relaxed);
}

}  // namespace parlova::ai
