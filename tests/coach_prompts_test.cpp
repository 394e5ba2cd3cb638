// The coach's prompts: the fixed texts in both languages (checked by their byte lengths so
// that a stray edit shows), and how documents, context and transcript are put in.
#include <gtest/gtest.h>

#include "ai/coach/prompts.h"
#include "ai/providers/prompt_language.h"

namespace parlova {
namespace {

// Pins the texts that the coach's prompt builders return, by byte length for the fixed parts and
// by exact beginnings and endings where documents, context, focus and transcript are put in. The
// builders take no language argument and read the shared prompt language instead. LanguageScope
// therefore saves that setting before changing it and puts it back on destruction. A test may
// switch the language again inside a scope, since the value from before the scope is what returns.
struct LanguageScope {
  explicit LanguageScope(ai::PromptLanguage l) : old(ai::prompt_language()) { ai::set_prompt_language(l); }
  ~LanguageScope() { ai::set_prompt_language(old); }
  ai::PromptLanguage old;
};

TEST(CoachPrompts, FixedPiecesHaveTheirLengths) {
  // persona + caveat + placeholder, then with the elaborated block; instruction and heading.
  struct Case {
    ai::PromptLanguage language;
    // Sizes are UTF-8 bytes, not characters. The 5 in the user heads is a dash of three bytes with
    // a space on each side, and the English 14 is "(no document)" with its newline. The English
    // bullets prompt for "x" is thus 27 + 5 + 166 = 198 bytes of head, and 198 + 6 + 1 + 4 = 209
    // in all.
    std::size_t bullets_system, elaborated_system, bullets_user_head, elaborated_user_head;
  } cases[] = {
      {ai::PromptLanguage::English, 1468 + 608 + 14, 1468 + 295 + 608 + 14, 27 + 5 + 166, 27 + 5 + 238},
      {ai::PromptLanguage::Spanish, 1616 + 641 + 16, 1616 + 314 + 641 + 16, 31 + 5 + 171, 31 + 5 + 234},
  };
  for (const auto& c : cases) {
    LanguageScope scope(c.language);
    EXPECT_EQ(build_coach_system_prompt("", "", false).size(), c.bullets_system);
    EXPECT_EQ(build_coach_system_prompt("", "", true).size(), c.elaborated_system);
    // The user prompt: head line, "\n\n---\n", the transcript, "\n---".
    EXPECT_EQ(build_coach_user_prompt("x", false).size(), c.bullets_user_head + 6 + 1 + 4);
    EXPECT_EQ(build_coach_user_prompt("x", true).size(), c.elaborated_user_head + 6 + 1 + 4);
  }
  LanguageScope en(ai::PromptLanguage::English);
  EXPECT_EQ(wiki_research_appendix().size(), 464u);
  ai::set_prompt_language(ai::PromptLanguage::Spanish);
  EXPECT_EQ(wiki_research_appendix().size(), 508u);
}

TEST(CoachPrompts, DocumentAndContextAreAppendedAsGiven) {
  LanguageScope scope(ai::PromptLanguage::English);
  std::string base = build_coach_system_prompt("", "", false);
  // Only the placeholder line is cut off, so what remains ends with the newline that precedes a
  // document.
  std::string persona_and_caveat = base.substr(0, base.size() - std::string("(no document)\n").size());
  EXPECT_TRUE(base.ends_with("\n(no document)\n"));
  EXPECT_EQ(build_coach_system_prompt(" \n\t\u3000 ", "", false), base);  // Unicode white space is blank too
  // A document that is not blank keeps its own line breaks and gains one more newline, hence the
  // two at the end.
  EXPECT_EQ(build_coach_system_prompt("\nDoc\n", "", false), persona_and_caveat + "\nDoc\n\n");
  // The context follows the same rule: kept with its outer blanks when it has content, and left
  // out entirely, with no placeholder, when it is blank.
  EXPECT_EQ(build_coach_system_prompt("Doc", "  ## CTX  ", false), persona_and_caveat + "Doc\n  ## CTX  \n");
  EXPECT_EQ(build_coach_system_prompt("Doc", " \n ", false), persona_and_caveat + "Doc\n");
  auto elaborated = build_coach_system_prompt("Doc", "", true);
  auto block = elaborated.find("\n## ELABORATED ANSWER MODE\n");
  // The elaborated block must begin right after the heading line. If both searches failed, the two
  // sides would still differ, so this also shows that the texts are present.
  EXPECT_EQ(block, elaborated.find("## CONTEXT DOCUMENT\n") + std::string("## CONTEXT DOCUMENT\n").size());
  EXPECT_LT(block, elaborated.find("Notes about tests"));
}

TEST(CoachPrompts, UserPromptTrimsTheTranscriptBetweenRules) {
  LanguageScope scope(ai::PromptLanguage::English);
  auto p = build_coach_user_prompt("\n\n  Hello there  \n\n", false);
  EXPECT_TRUE(p.starts_with("Last seconds (mic + others) \u2014 write 2-3 bullets"));
  EXPECT_TRUE(p.ends_with("ready to use.\n\n---\nHello there\n---"));
  ai::set_prompt_language(ai::PromptLanguage::Spanish);
  EXPECT_TRUE(build_coach_user_prompt("x", true).starts_with("Últimos segundos (mic + otros) \u2014 si hay una pregunta critica"));
}

TEST(CoachPrompts, ElaboratePrompts) {
  LanguageScope scope(ai::PromptLanguage::English);
  // Unlike the document in the coach's system prompt, the instructions are trimmed here; the
  // context below still keeps its blanks.
  auto sys = build_elaborate_system_prompt("  Be short.  ", "");
  EXPECT_TRUE(sys.starts_with("You are an executive meeting copilot."));
  EXPECT_TRUE(sys.ends_with("about this meeting.\nBe short.\n"));
  EXPECT_TRUE(build_elaborate_system_prompt("", " CTX ").ends_with("(no additional instructions)\n\n CTX \n"));
  // Focus and transcript are both trimmed. Without a focus, as in the Spanish case below, a
  // default sentence takes its place.
  EXPECT_EQ(build_elaborate_user_prompt(" tx ", std::string("  price? ")),
            "USER FOCUS:\nprice?\n\nLATEST MEETING CONTEXT:\n---\ntx\n---\n\n"
            "Return a single, elaborated and actionable answer to say now.");
  ai::set_prompt_language(ai::PromptLanguage::Spanish);
  EXPECT_TRUE(build_elaborate_user_prompt("tx", std::nullopt)
                  .starts_with("FOCO DEL USUARIO:\nDetecta la pregunta critica o el punto de decision mas importante."));
  EXPECT_TRUE(build_elaborate_system_prompt("", "").ends_with("(sin instrucciones adicionales)\n"));
}

}  // namespace
}  // namespace parlova
