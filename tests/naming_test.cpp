// Title clean-up, slugs and the keyword fallback.
#include <gtest/gtest.h>

#include "naming.h"

namespace parlova {
namespace {

TEST(Naming, CleanModelTitle) {
  struct Case {
    const char* raw;
    const char* cleaned;
  };
  const Case cases[] = {
      {"T\xC3\xADtulo: Renovaci\xC3\xB3n del contrato con Acme", "renovaci\xC3\xB3n del contrato con acme"},
      {"Here is the title: \"Weekly budget review\"", "the title: \"weekly budget review"},
      {"Title:\nAcme renewal", ""},
      {"Aqu\xC3\xAD tienes: Bueno, o sea, presupuesto anual 2025", "bueno, o sea, presupuesto anual 2025"},
      {"**T\xC3\xADtulo:** Revisi\xC3\xB3n de presupuesto", "** revisi\xC3\xB3n de presupuesto"},
      {"  'Sprint demo'.  ", "sprint demo"},
      {"Sure, here is: Bueno, pues, \"Plan Q3\"\nexplanation", "is: bueno, pues, \"plan q3"},
      {"\xC3\x87" "A\xC3\x91" "O", "\xC3\xA7" "a\xC3\xB1" "o"},  // full lower-casing keeps the accents
      // A filler opening or a label is only taken off as a whole word.
      {"Mirador del puerto", "mirador del puerto"},
      {"Mira, mirador del puerto", "mirador del puerto"},
      {"This issue tracker", "this issue tracker"},
      {"Temario del curso", "temario del curso"},
      {"Tema: temario del curso", "temario del curso"},
      {"Titled works", "titled works"},
      {"I cannot decide", "i cannot decide"},
      {"\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_model_title(c.raw), c.cleaned) << c.raw;
}

TEST(Naming, SlugsAndWhetherTheyMeanSomething) {
  struct Case {
    const char* title;
    const char* slug;
    bool meaningful;
  };
  const Case cases[] = {
      {"renovaci\xC3\xB3n del contrato con acme", "renovacion_contrato_acme", true},
      {"the title: \"weekly budget review", "weekly_budget_review", true},
      {"bueno, o sea, presupuesto anual 2025", "sea_presupuesto_anual", true},
      {"** revisi\xC3\xB3n de presupuesto", "revision_presupuesto", true},
      {"meeting", "", false},
      // Only the first five words count, before stop words go.
      {"the title of the meeting about budget plans", "", false},
      {"budget q3", "budget_q3", true},
      {"\xC3\x85sa \xC3\x9F\xC3\xBF", "\xC3\xA5sa_\xC3\x9F\xC3\xBF", true},  // outside the accent table: kept
      {"n\xC2\xBA 3 caf\xC3\xA9", "n\xC2\xBA_3_cafe", true},
  };
  for (const auto& c : cases) {
    std::string slug = title_slug(c.title, 5);
    EXPECT_EQ(slug, c.slug) << c.title;
    EXPECT_EQ(is_meaningful_title(slug), c.meaningful) << c.title;
  }
  EXPECT_EQ(title_words("one two three four five six seven eight"), "one_two_three_four_five");
  EXPECT_EQ(title_slug("alpha beta gamma delta", 2), "alpha_beta");
  EXPECT_FALSE(is_meaningful_title("ab"));
  EXPECT_FALSE(is_meaningful_title("budget"));
  EXPECT_FALSE(is_meaningful_title("budget_meeting"));
  EXPECT_TRUE(is_meaningful_title("budget_q3"));
  EXPECT_FALSE(is_meaningful_title("___"));
}

TEST(Naming, KeywordFallback) {
  struct Case {
    const char* transcript;
    const char* slug;
  };
  const Case cases[] = {
      {"budget budget budget", "budget"},
      {"Presupuesto, presupuesto y marketing", "presupuesto_marketing"},
      {"Hablamos del presupuesto", "hablamos_presupuesto"},
      {"ok ok ok", ""},
      {"  hola  ", "hola"},
      {"", ""},
      {"Revisi\xC3\xB3n del c\xC3\xB3" "digo: el c\xC3\xB3" "digo de pagos falla; c\xC3\xB3" "digo nuevo para pagos y facturas, "
       "pagos pendientes, facturas pendientes",
       "codigo_pagos_facturas_pendientes"},
      // Words of other scripts are words too.
      {"\xE4\xBC\x9A\xE8\xAE\xAE\xE9\xA2\x84\xE7\xAE\x97", "\xE4\xBC\x9A\xE8\xAE\xAE\xE9\xA2\x84\xE7\xAE\x97"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_title_slug(c.transcript, 4), c.slug) << c.transcript;
  // Equal scores fall back to the order of the transcript.
  EXPECT_EQ(keyword_title_slug("alpha beta gamma delta epsilon", 2), "alpha_beta");
  EXPECT_EQ(keyword_title_slug("bad \xFF bytes here", 4), "bad_bytes_here");
}

TEST(Naming, KeywordFallbackSkipsStampsAndSpeakerLabels) {
  struct Case {
    const char* transcript;
    const char* slug;
  };
  const Case cases[] = {
      // A cloud transcript: a label line each time the speaker changes.
      {"[Speaker 0]\nGood morning, the launch plan.\n[Speaker 1]\nThe launch date moves.\n[Speaker 0]\nLaunch budget.",
       "launch_good_morning_plan"},
      // The transcript as the library writes it out, with stamps and speaker tags.
      {"[0:00] SP 0: Presupuesto anual\n[0:05] SP 1: presupuesto de marketing\n[1:02:03] SP 0: marketing",
       "presupuesto_marketing_anual"},
      {"[00:00:01.500 --> 00:00:03.000] Roadmap review", "roadmap_review"},
      // Brackets that are words stay words, and so does a speaker named in a sentence.
      {"[Roadmap] review with speaker 3", "roadmap_review_speaker"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_title_slug(c.transcript, 4), c.slug) << c.transcript;
}

}  // namespace
}  // namespace parlova
